// libjpeg reports errors through a handler that must not return; it longjmps to a setjmp in
// a function whose frame holds only plain pointers and integers.
#include "imaging/jpeg_encode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>

extern "C" {
#include <jpeglib.h>
}

namespace tsn {
namespace {

// How much of the file is held before it goes to the sink.
constexpr std::size_t kOutputChunk = 8192;

struct EncodeState {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_destination_mgr dest;
  std::jmp_buf jump;
  const ByteSink* sink;
  bool sink_failed;
  JOCTET chunk[kOutputChunk];
};

void on_error_exit(j_common_ptr cinfo) {
  // cinfo is the first member of the standard-layout EncodeState.
  std::longjmp(reinterpret_cast<EncodeState*>(cinfo)->jump, 1);
}

void on_output_message(j_common_ptr) {}

EncodeState* state_of(j_compress_ptr cinfo) {
  return reinterpret_cast<EncodeState*>(cinfo);
}

// Hands the first count bytes of the chunk to the sink, or ends the encode when it refuses.
void pass_on(j_compress_ptr cinfo, std::size_t count) {
  EncodeState* s = state_of(cinfo);
  bool taken = false;
  // An exception must not unwind through libjpeg's C frames; it counts as a refusal.
  try {
    taken = (*s->sink)(std::span<const std::uint8_t>(s->chunk, count));
  } catch (...) {
    taken = false;
  }
  if (!taken) {
    s->sink_failed = true;
    on_error_exit(reinterpret_cast<j_common_ptr>(cinfo));
  }
}

void on_init_destination(j_compress_ptr cinfo) {
  cinfo->dest->next_output_byte = state_of(cinfo)->chunk;
  cinfo->dest->free_in_buffer = kOutputChunk;
}

// libjpeg calls this only with the chunk full, whatever free_in_buffer says by then.
boolean on_empty_output_buffer(j_compress_ptr cinfo) {
  pass_on(cinfo, kOutputChunk);
  on_init_destination(cinfo);
  return TRUE;
}

void on_term_destination(j_compress_ptr cinfo) {
  const std::size_t used = kOutputChunk - cinfo->dest->free_in_buffer;
  if (used > 0) pass_on(cinfo, used);
}

bool encode_phase(EncodeState* s, const std::uint8_t* rgb, std::uint32_t width,
                  std::uint32_t height, int quality, bool full_chroma) {
  if (setjmp(s->jump)) return false;
  jpeg_create_compress(&s->cinfo);
  s->dest.init_destination = on_init_destination;
  s->dest.empty_output_buffer = on_empty_output_buffer;
  s->dest.term_destination = on_term_destination;
  s->cinfo.dest = &s->dest;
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
  ~EncodeHandle() { jpeg_destroy_compress(&s->cinfo); }
};

}  // namespace

ImageResult<void> encode_jpeg_to(const Image& image, const JpegEncodeOptions& options,
                                 const ByteSink& sink) {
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
  std::unique_ptr<EncodeState> state(new (std::nothrow) EncodeState{});
  if (!state) return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory."};
  EncodeState* s = state.get();
  s->cinfo.err = jpeg_std_error(&s->err);
  s->err.error_exit = on_error_exit;
  s->err.output_message = on_output_message;
  s->sink = &sink;
  EncodeHandle handle{s};
  if (!encode_phase(s, rgb->pixels.data(), rgb->width, rgb->height,
                    std::clamp(options.quality, 1, 100), options.full_chroma)) {
    if (s->sink_failed) return ImageError{ImageErrorKind::Invalid, "write failed"};
    return ImageError{ImageErrorKind::Invalid, "The JPEG encoder refused the image."};
  }
  return {};
}

ImageResult<std::vector<std::uint8_t>> encode_jpeg(const Image& image,
                                                   const JpegEncodeOptions& options) {
  std::vector<std::uint8_t> file;
  bool out_of_memory = false;
  auto made = encode_jpeg_to(image, options, [&](std::span<const std::uint8_t> bytes) {
    try {
      file.insert(file.end(), bytes.begin(), bytes.end());
      return true;
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
      return false;
    }
  });
  if (out_of_memory) {
    return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory for the JPEG file."};
  }
  if (!made) return made.error();
  return file;
}

}  // namespace tsn
