// PNG through libpng's classic API. libpng's error callback must not return, so it longjmps
// back to a setjmp placed in a function whose frame holds no C++ objects; warnings are
// dropped because the program keeps no log.
#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <vector>

#include <png.h>

#include "imaging/decoders_internal.h"

namespace tsn::imaging_internal {
namespace {

// Ancillary chunks (profiles, text) are not needed for pixels; a corrupt length in one of
// them must not turn into a large allocation.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;
constexpr png_uint_32 kMaxCachedChunks = 1000;

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  // What the header phase found, after the transforms below.
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  int depth = 0;
  png_size_t rowbytes = 0;
  // Rows libpng has delivered, counting every pass of an interlaced image.
  png_uint_32 rows_read = 0;
  // libpng asks for a whole data chunk before it inflates any of it, so a lenient decode
  // hands it zeros past the end of a file cut short; they fail the chunk, but only after the
  // rows the real bytes hold.
  bool pad_past_end = false;
};

void on_error(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t count) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  const std::size_t left = s->size - s->pos;
  if (count > left) {
    if (!s->pad_past_end) png_error(png, "read past the end");
    std::memcpy(out, s->data + s->pos, left);
    std::memset(out + left, 0, count - left);
    s->pos = s->size;
    return;
  }
  if (count == 0) return;
  std::memcpy(out, s->data + s->pos, count);
  s->pos += count;
}

void on_row(png_structp png, png_uint_32, int) {
  static_cast<PngState*>(png_get_io_ptr(png))->rows_read += 1;
}

bool info_phase(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_read_info(s->png, s->info);
  return true;
}

// The layout the transforms below give, known before libpng allocates its rows for them.
struct PngLayout {
  PixelLayout layout;
  SampleDepth depth;
};

PngLayout layout_after_transforms(png_structp png, png_infop info) {
  const int color = png_get_color_type(png, info);
  const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
  const bool colour = (color & PNG_COLOR_MASK_COLOR) != 0;
  const PixelLayout layout = colour ? (alpha ? PixelLayout::Rgba : PixelLayout::Rgb)
                                    : (alpha ? PixelLayout::GreyAlpha : PixelLayout::Grey);
  return {layout, png_get_bit_depth(png, info) == 16 ? SampleDepth::U16 : SampleDepth::U8};
}

// png_read_update_info allocates libpng's rows, so it runs only once the picture's size has
// passed the limits and its share of the budget is held.
bool update_phase(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  const int color = png_get_color_type(s->png, s->info);
  const int bits = png_get_bit_depth(s->png, s->info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s->png);
  if (color == PNG_COLOR_TYPE_GRAY && bits < 8) png_set_expand_gray_1_2_4_to_8(s->png);
  if (png_get_valid(s->png, s->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(s->png);
  if (bits == 16 && std::endian::native == std::endian::little) png_set_swap(s->png);
  png_set_interlace_handling(s->png);
  png_read_update_info(s->png, s->info);
  s->width = png_get_image_width(s->png, s->info);
  s->height = png_get_image_height(s->png, s->info);
  s->channels = png_get_channels(s->png, s->info);
  s->depth = png_get_bit_depth(s->png, s->info);
  s->rowbytes = png_get_rowbytes(s->png, s->info);
  return true;
}

// The header as the file states it, read before libpng is given the file: the size must be
// judged before libpng works with it.
struct Ihdr {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  unsigned bits = 0;
  unsigned color = 0;
};

std::optional<Ihdr> read_ihdr(std::span<const std::uint8_t> b) {
  constexpr std::size_t kIhdrEnd = 8 + 8 + 13;
  if (b.size() < kIhdrEnd || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
  return Ihdr{be32(b, 16), be32(b, 20), b[24], b[25]};
}

PixelLayout stated_layout(const Ihdr& h) {
  switch (h.color) {
    case PNG_COLOR_TYPE_GRAY:
      return PixelLayout::Grey;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return PixelLayout::GreyAlpha;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return PixelLayout::Rgba;
    default:
      return PixelLayout::Rgb;
  }
}

// The fewest bytes any PNG of this header holds: its filtered rows, through deflate, which
// writes at most 1032 bytes for each byte it is given.
std::uint64_t fewest_png_bytes(const Ihdr& h) {
  constexpr std::uint64_t kDeflateMostRatio = 1032;
  unsigned samples = 1;
  if (h.color == PNG_COLOR_TYPE_RGB) samples = 3;
  if (h.color == PNG_COLOR_TYPE_GRAY_ALPHA) samples = 2;
  if (h.color == PNG_COLOR_TYPE_RGB_ALPHA) samples = 4;
  const std::uint64_t row = (std::uint64_t{h.width} * samples * h.bits + 7) / 8 + 1;
  // Near 2^31 a side, 16-bit RGBA rows add up past 2^64 bytes: a count that wrapped would
  // take such a header for one a few bytes can hold.
  return saturating_mul(row, h.height) / kDeflateMostRatio;
}

bool pixels_phase(PngState* s, png_bytepp rows, bool read_end) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_read_image(s->png, rows);
  if (read_end) png_read_end(s->png, nullptr);
  return true;
}

struct PngHandle {
  PngState* s;
  ~PngHandle() { png_destroy_read_struct(&s->png, s->info ? &s->info : nullptr, nullptr); }
};

}  // namespace

ImageResult<DecodeOutput> decode_png(const DecodeRequest& request) {
  PngState state;
  state.data = request.bytes.data();
  state.size = request.bytes.size();
  if (state.size < 8 || png_sig_cmp(state.data, 0, 8) != 0) return invalid("Not a PNG file.");
  const std::optional<Ihdr> ihdr = read_ihdr(request.bytes);
  if (!ihdr) return invalid("The PNG header cannot be read.");
  const DecodeLimits& limits = request.options.limits;
  if (!request.header_only) {
    // Judged at the layout the header names; a transparent colour, which may add alpha, is
    // judged with the rest below.
    auto fits = check_declared(request, ihdr->width, ihdr->height, stated_layout(*ihdr),
                               ihdr->bits == 16 ? SampleDepth::U16 : SampleDepth::U8,
                               fewest_png_bytes(*ihdr));
    if (!fits) return fits.error();
  }
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (!state.png) return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory."};
  PngHandle handle{&state};
  state.info = png_create_info_struct(state.png);
  if (!state.info) return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory."};
  png_set_read_fn(state.png, &state, on_read);
  // No side can pass the pixel limit; libpng's own default (a million) would call a wide
  // picture corrupt instead of too large.
  const auto side =
      static_cast<png_uint_32>(std::min<std::uint64_t>(limits.max_pixels, 0x7fffffff));
  png_set_user_limits(state.png, side, side);
  png_set_chunk_malloc_max(state.png, kMaxChunkBytes);
  png_set_chunk_cache_max(state.png, kMaxCachedChunks);
  png_set_read_status_fn(state.png, on_row);

  if (!info_phase(&state)) return invalid("The PNG header cannot be read.");
  DecodeOutput out;
  out.info = ImageInfo{png_get_image_width(state.png, state.info),
                       png_get_image_height(state.png, state.info)};
  if (request.header_only) return out;

  const PngLayout shape = layout_after_transforms(state.png, state.info);
  auto fits = check_limits(out.info.width, out.info.height, shape.layout, shape.depth, limits);
  if (!fits) return fits.error();
  // Beside the picture: the row pointers, libpng's previous and current rows, and zlib.
  constexpr std::uint64_t kInflate = 256 << 10;
  const std::uint64_t row = image_bytes(out.info.width, 1, shape.layout, shape.depth);
  reserve(request, image_bytes(out.info.width, out.info.height, shape.layout, shape.depth) +
                       std::uint64_t{out.info.height} * sizeof(png_bytep) + 2 * (row + 1) +
                       kInflate);
  if (!update_phase(&state)) return invalid("The PNG header cannot be read.");
  if (state.width != out.info.width || state.height != out.info.height ||
      state.channels != static_cast<int>(channel_count(shape.layout)) ||
      state.depth != (shape.depth == SampleDepth::U16 ? 16 : 8)) {
    return ImageError{ImageErrorKind::Unsupported, "Unsupported PNG pixel layout."};
  }
  auto blank = Image::blank(state.width, state.height, shape.layout, shape.depth);
  if (!blank) return blank.error();
  out.image = std::move(blank).value();
  if (state.rowbytes != out.image.row_bytes()) return invalid("The PNG rows do not add up.");
  std::vector<png_bytep> rows(state.height);
  for (png_uint_32 y = 0; y < state.height; ++y) {
    rows[y] = out.image.pixels.data() + std::size_t{y} * out.image.row_bytes();
  }
  // The rows before the damage are kept by a lenient decode; the rest stay black.
  state.pad_past_end = !request.options.strict;
  if (!pixels_phase(&state, rows.data(), request.options.strict) &&
      (request.options.strict || state.rows_read == 0)) {
    return invalid("The PNG data is damaged.");
  }
  return out;
}

}  // namespace tsn::imaging_internal
