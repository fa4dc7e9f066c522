// PNG through libpng's classic API. libpng's error callback must not return, so it longjmps
// back to a setjmp placed in a function whose frame holds no C++ objects; warnings are
// dropped because the program keeps no log.
#include <bit>
#include <csetjmp>
#include <cstring>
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

bool header_phase(PngState* s) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_read_info(s->png, s->info);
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
  state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
  if (!state.png) return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory."};
  PngHandle handle{&state};
  state.info = png_create_info_struct(state.png);
  if (!state.info) return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory."};
  png_set_read_fn(state.png, &state, on_read);
  // The real bound is ours (check_limits); libpng's own default would call a wide image
  // corrupt instead of too large.
  png_set_user_limits(state.png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(state.png, kMaxChunkBytes);
  png_set_chunk_cache_max(state.png, kMaxCachedChunks);
  png_set_read_status_fn(state.png, on_row);

  if (!header_phase(&state)) return invalid("The PNG header cannot be read.");
  DecodeOutput out;
  out.info = ImageInfo{state.width, state.height};
  if (request.header_only) return out;

  PixelLayout layout;
  switch (state.channels) {
    case 1:
      layout = PixelLayout::Grey;
      break;
    case 2:
      layout = PixelLayout::GreyAlpha;
      break;
    case 3:
      layout = PixelLayout::Rgb;
      break;
    case 4:
      layout = PixelLayout::Rgba;
      break;
    default:
      return ImageError{ImageErrorKind::Unsupported, "Unsupported PNG pixel layout."};
  }
  const SampleDepth depth = state.depth == 16 ? SampleDepth::U16 : SampleDepth::U8;
  if (state.depth != 8 && state.depth != 16) {
    return ImageError{ImageErrorKind::Unsupported, "Unsupported PNG sample depth."};
  }
  auto fits = check_limits(state.width, state.height, layout, depth, request.options.limits);
  if (!fits) return fits.error();
  // Beside the picture: the row pointers, libpng's previous and current rows, and zlib.
  constexpr std::uint64_t kInflate = 256 << 10;
  reserve(request, image_bytes(state.width, state.height, layout, depth) +
                       std::uint64_t{state.height} * sizeof(png_bytep) +
                       2 * (std::uint64_t{state.rowbytes} + 1) + kInflate);
  auto blank = Image::blank(state.width, state.height, layout, depth);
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
