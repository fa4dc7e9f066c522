// libjpeg reports errors through a handler that must not return; it longjmps to a setjmp in
// a function whose frame holds only plain pointers and integers.
#include "imaging/jpeg_encode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

extern "C" {
#include <jpeglib.h>
}

namespace tsn {
namespace {

struct EncodeState {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  std::jmp_buf jump;
  unsigned char* buffer;  // malloc'd by libjpeg's memory destination
  unsigned long size;
};

void on_error_exit(j_common_ptr cinfo) {
  // cinfo is the first member of the standard-layout EncodeState.
  std::longjmp(reinterpret_cast<EncodeState*>(cinfo)->jump, 1);
}

void on_output_message(j_common_ptr) {}

bool encode_phase(EncodeState* s, const std::uint8_t* rgb, std::uint32_t width,
                  std::uint32_t height, int quality, bool full_chroma) {
  if (setjmp(s->jump)) return false;
  jpeg_create_compress(&s->cinfo);
  jpeg_mem_dest(&s->cinfo, &s->buffer, &s->size);
  s->cinfo.image_width = width;
  s->cinfo.image_height = height;
  s->cinfo.input_components = 3;
  s->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&s->cinfo);
  jpeg_set_quality(&s->cinfo, quality, TRUE);
  s->cinfo.optimize_coding = FALSE;
  if (full_chroma) {
    s->cinfo.comp_info[0].h_samp_factor = 1;
    s->cinfo.comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(&s->cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (s->cinfo.next_scanline < height) {
    // libjpeg's row type is not const, but it only reads input rows.
    JSAMPROW row = const_cast<std::uint8_t*>(rgb) + std::size_t{s->cinfo.next_scanline} * stride;
    jpeg_write_scanlines(&s->cinfo, &row, 1);
  }
  jpeg_finish_compress(&s->cinfo);
  return true;
}

struct EncodeHandle {
  EncodeState* s;
  ~EncodeHandle() {
    jpeg_destroy_compress(&s->cinfo);
    std::free(s->buffer);
  }
};

}  // namespace

ImageResult<std::vector<std::uint8_t>> encode_jpeg(const Image& image,
                                                   const JpegEncodeOptions& options) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxJpegSide ||
      image.height > kMaxJpegSide) {
    return ImageError{ImageErrorKind::Invalid,
                      "A JPEG image must be 1 to 65,500 pixels wide and high."};
  }
  if (image.pixels.size() != image.row_bytes() * image.height) {
    return ImageError{ImageErrorKind::Invalid, "The image has no pixels."};
  }
  Image converted;
  const Image* rgb = &image;
  if (!image.is_rgb8()) {
    auto made = to_rgb8(image);
    if (!made) return made.error();
    converted = std::move(made).value();
    rgb = &converted;
  }
  auto state = std::make_unique<EncodeState>();
  EncodeState* s = state.get();
  s->cinfo.err = jpeg_std_error(&s->err);
  s->err.error_exit = on_error_exit;
  s->err.output_message = on_output_message;
  EncodeHandle handle{s};
  if (!encode_phase(s, rgb->pixels.data(), rgb->width, rgb->height,
                    std::clamp(options.quality, 1, 100), options.full_chroma)) {
    return ImageError{ImageErrorKind::Invalid, "The JPEG encoder refused the image."};
  }
  try {
    return std::vector<std::uint8_t>(s->buffer, s->buffer + s->size);
  } catch (const std::bad_alloc&) {
    return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory for the JPEG file."};
  }
}

}  // namespace tsn
