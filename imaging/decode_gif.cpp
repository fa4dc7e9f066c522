// GIF through giflib's record-by-record reader. The whole-file reader would keep every frame
// of an animation in memory; here frames are decoded one line at a time into one canvas.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <gif_lib.h>

#include "imaging/decoders_internal.h"

namespace tsn::imaging_internal {
namespace {

struct GifInput {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

int on_read(GifFileType* gif, GifByteType* out, int count) {
  auto* in = static_cast<GifInput*>(gif->UserData);
  if (count <= 0 || in->pos >= in->size) return 0;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count), in->size - in->pos);
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

struct GifHandle {
  GifFileType* gif;
  ~GifHandle() {
    int err = 0;
    if (gif) DGifCloseFile(gif, &err);
  }
};

// Rows of an interlaced frame arrive in four passes.
std::vector<int> row_order(int height, bool interlaced) {
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(height));
  if (!interlaced) {
    for (int y = 0; y < height; ++y) order.push_back(y);
    return order;
  }
  constexpr int kStart[] = {0, 4, 2, 1};
  constexpr int kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = kStart[pass]; y < height; y += kStep[pass]) order.push_back(y);
  }
  return order;
}

// Reads one extension record, noting the transparent colour of the next frame.
bool read_extension(GifFileType* gif, int* transparent) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) != GIF_OK) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
    GraphicsControlBlock gcb;
    if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
      *transparent = gcb.TransparentColor;
    }
  }
  while (block) {
    if (DGifGetExtensionNext(gif, &block) != GIF_OK) return false;
  }
  return true;
}

// The fewest bytes that paint a picture of this size: an LZW code is at least three bits and
// stands for at most 4,096 pixels.
std::uint64_t fewest_gif_bytes(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint64_t kMostPixelsPerByte = 4096 * 8 / 3;
  return std::uint64_t{width} * height / kMostPixelsPerByte;
}

}  // namespace

ImageResult<DecodeOutput> decode_gif(const DecodeRequest& request) {
  GifInput input{request.bytes.data(), request.bytes.size(), 0};
  int err = 0;
  GifHandle handle{DGifOpen(&input, on_read, &err)};
  GifFileType* gif = handle.gif;
  if (!gif) return invalid("Not a GIF file.");

  DecodeOutput out;
  // The logical screen's own refusal when it is too large to paint here. Its size is only a
  // claim of the header, which a few bytes can make: what the file's bytes must hold is its
  // frames, so they are still decoded, unpainted, and damage to any of them is damage.
  std::optional<ImageError> screen_too_large;
  bool have_canvas = false;
  bool first_done = false;
  int transparent = NO_TRANSPARENT_COLOR;
  bool reached_trailer = false;
  std::vector<GifPixelType> line;
  auto make_canvas = [&](std::uint32_t w, std::uint32_t h) -> ImageResult<ImageInfo> {
    out.info = ImageInfo{w, h};
    have_canvas = true;
    if (request.header_only) return out.info;
    auto fits = check_limits(w, h, PixelLayout::Rgba, SampleDepth::U8, request.options.limits);
    if (!fits && fits.error().kind == ImageErrorKind::TooLarge) {
      screen_too_large = fits.error();
      return out.info;
    }
    if (!fits) return fits.error();
    // Beside the canvas: one line of a frame, the order of its rows, and giflib's decoder.
    constexpr std::uint64_t kLzw = 64 << 10;
    reserve(request, image_bytes(w, h, PixelLayout::Rgba, SampleDepth::U8) +
                         std::uint64_t{w} * sizeof(GifPixelType) + std::uint64_t{h} * sizeof(int) +
                         kLzw);
    auto blank = Image::blank(w, h, PixelLayout::Rgba, SampleDepth::U8);
    if (!blank) return blank.error();
    out.image = std::move(blank).value();
    return out.info;
  };
  if (gif->SWidth > 0 && gif->SHeight > 0) {
    auto made = make_canvas(static_cast<std::uint32_t>(gif->SWidth),
                            static_cast<std::uint32_t>(gif->SHeight));
    if (!made) return made.error();
    if (request.header_only) return out;
  }

  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) != GIF_OK) break;
    if (record == TERMINATE_RECORD_TYPE) {
      if (!first_done) return invalid("The GIF holds no picture.");
      reached_trailer = true;
      break;
    }
    if (record == EXTENSION_RECORD_TYPE) {
      if (!read_extension(gif, &transparent)) break;
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) break;
    if (DGifGetImageDesc(gif) != GIF_OK) break;
    const GifImageDesc desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0) break;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!have_canvas) {
      // A screen of zero size: the first frame sets the picture's size.
      auto made = make_canvas(static_cast<std::uint32_t>(desc.Left + desc.Width),
                              static_cast<std::uint32_t>(desc.Top + desc.Height));
      if (!made) return made.error();
      if (request.header_only) return out;
    }
    if (!map || !map->Colors || map->ColorCount <= 0) return invalid("The GIF has no colours.");
    if (screen_too_large) {
      // Unpainted, a frame costs a line of memory, and time only for the pixels its bytes
      // can hold; one claiming more than they could is damage.
      const auto w = static_cast<std::uint32_t>(desc.Width);
      const auto h = static_cast<std::uint32_t>(desc.Height);
      auto fits =
          check_declared(request, w, h, PixelLayout::Rgba, SampleDepth::U8, fewest_gif_bytes(w, h));
      if (!fits) return fits.error();
    }
    line.resize(static_cast<std::size_t>(desc.Width));
    const bool paint = !first_done;
    bool lines_ok = true;
    int lines_read = 0;
    for (int y : row_order(desc.Height, desc.Interlace)) {
      if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) {
        lines_ok = false;
        break;
      }
      ++lines_read;
      const std::int64_t cy = std::int64_t{desc.Top} + y;
      if (!paint || cy >= out.image.height) continue;
      std::uint8_t* row =
          out.image.pixels.data() + static_cast<std::size_t>(cy) * out.image.row_bytes();
      for (int x = 0; x < desc.Width; ++x) {
        const std::int64_t cx = std::int64_t{desc.Left} + x;
        if (cx >= out.image.width) break;
        const int index = line[static_cast<std::size_t>(x)];
        if (index == transparent) continue;
        std::uint8_t* p = row + static_cast<std::size_t>(cx) * 4;
        if (index < map->ColorCount) {
          p[0] = map->Colors[index].Red;
          p[1] = map->Colors[index].Green;
          p[2] = map->Colors[index].Blue;
        }
        p[3] = 255;
      }
    }
    // giflib keeps a record of every frame it has seen; an animation of millions of tiny
    // frames would pile them up, and nothing here needs them.
    GifFreeSavedImages(gif);
    gif->ImageCount = 0;  // giflib leaves the count of the list it just freed
    if (!lines_ok) {
      // The lines of a first frame before its damage are still a picture to a lenient reader.
      if (paint && lines_read > 0 && !request.options.strict) first_done = true;
      break;
    }
    first_done = true;
    transparent = NO_TRANSPARENT_COLOR;
    if (!request.options.strict) break;
  }
  // A lenient decode needs only its first frame; a strict one also every later frame and the
  // trailer, so a file cut short after its first frame is refused.
  if (!first_done || (request.options.strict && !reached_trailer)) {
    return invalid("The GIF data is damaged.");
  }
  if (screen_too_large) return *screen_too_large;
  const std::size_t count = std::size_t{out.image.width} * out.image.height;
  bool opaque = true;
  for (std::size_t i = 0; i < count && opaque; ++i) opaque = out.image.pixels[4 * i + 3] == 255;
  if (opaque) {
    for (std::size_t i = 0; i < count; ++i) {
      std::memmove(out.image.pixels.data() + 3 * i, out.image.pixels.data() + 4 * i, 3);
    }
    out.image.layout = PixelLayout::Rgb;
    out.image.pixels.resize(count * 3);
  }
  return out;
}

}  // namespace tsn::imaging_internal
