// PNG through libpng's classic write API. libpng's error callback must not return, so it
// longjmps back to a setjmp placed in a function whose frame holds only plain data; warnings
// are dropped because the program keeps no log.
#include "imaging/png_encode.h"

#include <bit>
#include <csetjmp>
#include <cstddef>

#include <png.h>
#include <zlib.h>

namespace tsn {
namespace {

// The format's own limit on a side; libpng's default cap on writing is far lower.
constexpr png_uint_32 kMaxPngSide = 0x7fffffff;

struct PngWriteState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const ByteSink* sink = nullptr;
  bool sink_failed = false;
};

void on_error(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* s = static_cast<PngWriteState*>(png_get_io_ptr(png));
  bool taken = false;
  // An exception must not unwind through libpng's C frames; it counts as a refusal.
  try {
    taken = (*s->sink)(std::span<const std::uint8_t>(data, length));
  } catch (...) {
    taken = false;
  }
  if (!taken) {
    s->sink_failed = true;
    png_error(png, "write failed");
  }
}

// Without a flush callback of its own libpng would take the sink for a stdio stream.
void on_flush(png_structp) {}

int color_type(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::Grey:
      return PNG_COLOR_TYPE_GRAY;
    case PixelLayout::GreyAlpha:
      return PNG_COLOR_TYPE_GRAY_ALPHA;
    case PixelLayout::Rgb:
      return PNG_COLOR_TYPE_RGB;
    case PixelLayout::Rgba:
      return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return PNG_COLOR_TYPE_RGB;
}

bool encode_phase(PngWriteState* s, const std::uint8_t* pixels, std::size_t row_bytes,
                  std::uint32_t width, std::uint32_t height, int color, int bits) {
  if (setjmp(png_jmpbuf(s->png))) return false;
  png_set_write_fn(s->png, s, on_write, on_flush);
  png_set_user_limits(s->png, kMaxPngSide, kMaxPngSide);
  png_set_compression_level(s->png, Z_BEST_SPEED);
  png_set_filter(s->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(s->png, s->info, width, height, bits, color, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(s->png, s->info);
  // Samples are held in the machine's order and the format stores them big-endian.
  if (bits == 16 && std::endian::native == std::endian::little) png_set_swap(s->png);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(s->png, pixels + y * row_bytes);
  png_write_end(s->png, nullptr);
  return true;
}

struct PngWriteHandle {
  PngWriteState* s;
  ~PngWriteHandle() { png_destroy_write_struct(&s->png, &s->info); }
};

}  // namespace

ImageResult<void> encode_png(const Image& image, const ByteSink& sink) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxPngSide ||
      image.height > kMaxPngSide) {
    return ImageError{ImageErrorKind::Invalid, "A PNG image must be at least 1 pixel each way."};
  }
  if (image.pixels.size() != image.row_bytes() * image.height) {
    return ImageError{ImageErrorKind::Invalid, "The image has no pixels."};
  }
  PngWriteState state;
  state.sink = &sink;
  state.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
  if (!state.png) return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory."};
  PngWriteHandle handle{&state};
  state.info = png_create_info_struct(state.png);
  if (!state.info) return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory."};
  const int bits = image.depth == SampleDepth::U16 ? 16 : 8;
  if (!encode_phase(&state, image.pixels.data(), image.row_bytes(), image.width, image.height,
                    color_type(image.layout), bits)) {
    if (state.sink_failed) return ImageError{ImageErrorKind::Invalid, "write failed"};
    return ImageError{ImageErrorKind::Invalid, "The PNG encoder refused the image."};
  }
  return {};
}

}  // namespace tsn
