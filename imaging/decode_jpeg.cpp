// JPEG through libjpeg-turbo. libjpeg reports errors by calling a handler that must not
// return, so the handler longjmps; every setjmp below sits in a function whose frame holds
// only plain pointers and integers, and all C++ objects live in the caller's frame.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

#include "imaging/decoders_internal.h"

namespace tsn::imaging_internal {
namespace {

// A corrupt progressive file can hold thousands of tiny scans that each cost a full pass;
// no encoder writes anywhere near this many.
constexpr int kMaxScans = 500;

struct JpegState {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  bool strict;
};

JpegState* state_of(j_common_ptr cinfo) {
  // cinfo is the first member of the standard-layout JpegState.
  return reinterpret_cast<JpegState*>(cinfo);
}

void on_error_exit(j_common_ptr cinfo) {
  std::longjmp(state_of(cinfo)->jump, 1);
}

void on_output_message(j_common_ptr) {}

void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  JpegState* s = state_of(cinfo);
  ++s->err.num_warnings;
  if (s->strict) std::longjmp(s->jump, 1);
}

void on_progress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) std::longjmp(state_of(cinfo)->jump, 1);
}

// Both phases answer false after any libjpeg error. The state must have been zeroed.
bool read_header_phase(JpegState* s, const unsigned char* data, unsigned long size,
                       long memory_cap) {
  if (setjmp(s->jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  s->cinfo.mem->max_memory_to_use = memory_cap;
  s->cinfo.progress = &s->progress;
  jpeg_mem_src(&s->cinfo, data, size);
  jpeg_read_header(&s->cinfo, TRUE);
  switch (s->cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      s->cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      s->cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      s->cinfo.out_color_space = JCS_RGB;
      break;
  }
  jpeg_calc_output_dimensions(&s->cinfo);
  return true;
}

bool scale_phase(JpegState* s, unsigned eighths) {
  if (setjmp(s->jump)) return false;
  s->cinfo.scale_num = eighths;
  s->cinfo.scale_denom = 8;
  jpeg_calc_output_dimensions(&s->cinfo);
  return true;
}

bool read_pixels_phase(JpegState* s, unsigned char* out, std::size_t row_bytes) {
  if (setjmp(s->jump)) return false;
  jpeg_start_decompress(&s->cinfo);
  while (s->cinfo.output_scanline < s->cinfo.output_height) {
    JSAMPROW row = out + std::size_t{s->cinfo.output_scanline} * row_bytes;
    if (jpeg_read_scanlines(&s->cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&s->cinfo);
  return true;
}

// Adobe writers store CMYK inverted; a plain CMYK file stores ink amounts. Converted in place
// from four samples a pixel to three, which never overtakes the read position.
void cmyk_to_rgb(std::uint8_t* p, std::size_t count, bool inverted) {
  for (std::size_t i = 0; i < count; ++i) {
    unsigned c = p[4 * i], m = p[4 * i + 1], y = p[4 * i + 2], k = p[4 * i + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    p[3 * i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    p[3 * i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    p[3 * i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

std::uint32_t scaled_side(std::uint32_t side, unsigned eighths) {
  return static_cast<std::uint32_t>((std::uint64_t{side} * eighths + 7) / 8);
}

// The smallest DCT scale, in eighths, whose longer side reaches `side` pixels.
unsigned smallest_scale(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  for (unsigned n = 1; n < 8; ++n) {
    if (std::max(scaled_side(width, n), scaled_side(height, n)) >= side) return n;
  }
  return 8;
}

// The DCT scale, in eighths, for a JPEG over the limits; nullopt when not even 1/8 fits.
std::optional<unsigned> oversize_scale(std::uint32_t width, std::uint32_t height,
                                       PixelLayout layout, const DecodeOptions& options) {
  std::optional<unsigned> largest;
  for (unsigned n = 1; n < 8; ++n) {
    const std::uint32_t w = scaled_side(width, n), h = scaled_side(height, n);
    if (!check_limits(w, h, layout, SampleDepth::U8, options.limits)) break;
    if (std::max(w, h) >= options.oversize_jpeg_side) return n;
    largest = n;
  }
  return largest;
}

// The fewest bytes a scan of this frame takes: Huffman codes are at least a bit long, and
// every block of the first component needs at least one. Arithmetic coding sets no such floor.
std::uint64_t fewest_jpeg_bytes(const jpeg_decompress_struct& cinfo) {
  if (cinfo.arith_code || cinfo.num_components < 1) return 0;
  const jpeg_component_info& first = cinfo.comp_info[0];
  return std::uint64_t{first.width_in_blocks} * first.height_in_blocks / 8;
}

// Running out of the memory cap is no sign of damage, whatever else fails in libjpeg.
ImageError pixels_error(const JpegState* s) {
  const int code = s->err.msg_code;
  if (code == JERR_OUT_OF_MEMORY || code == JERR_NO_BACKING_STORE) {
    return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory for the image."};
  }
  return invalid("The JPEG data is damaged.");
}

// What libjpeg works in beside the picture. A file of several scans keeps every coefficient
// of the whole image, at full size whatever the scale, two bytes each; one scan of all
// components needs only a few rows of blocks, taken here as four 16-row groups at full width.
std::uint64_t working_bytes(const jpeg_decompress_struct& cinfo) {
  constexpr std::uint64_t kTables = 1 << 20;
  const bool multi_scan = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
  if (!multi_scan) {
    return kTables + std::uint64_t{cinfo.image_width} * cinfo.num_components * 16 * 4;
  }
  std::uint64_t blocks = 0;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& comp = cinfo.comp_info[c];
    const auto round_up = [](std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; };
    blocks += round_up(comp.width_in_blocks, std::max(comp.h_samp_factor, 1)) *
              round_up(comp.height_in_blocks, std::max(comp.v_samp_factor, 1));
  }
  return kTables + blocks * DCTSIZE2 * sizeof(JCOEF);
}

// The rows from `from` down in the flat grey libjpeg itself gives the blocks past the end of a
// file cut short, so that both kinds of damage end in the same band.
void fill_flat_grey(Image& image, std::uint32_t from) {
  if (from >= image.height) return;
  constexpr std::uint8_t kFlatGrey = 128;
  std::memset(image.pixels.data() + std::size_t{from} * image.row_bytes(), kFlatGrey,
              std::size_t{image.height - from} * image.row_bytes());
}

struct JpegHandle {
  JpegState* s;
  ~JpegHandle() { jpeg_destroy_decompress(&s->cinfo); }
};

}  // namespace

ImageResult<DecodeOutput> decode_jpeg(const DecodeRequest& request) {
  if (request.bytes.empty()) return invalid("The JPEG file is empty.");
  if (request.bytes.size() > std::numeric_limits<unsigned long>::max()) {
    return invalid("The JPEG file is too large.");
  }
  // Kept off the stack: the state is about 1 KiB and verification runs on small stacks.
  auto state = std::make_unique<JpegState>();
  JpegState* s = state.get();
  s->strict = request.options.strict;
  s->cinfo.err = jpeg_std_error(&s->err);
  s->err.error_exit = on_error_exit;
  s->err.output_message = on_output_message;
  s->err.emit_message = on_emit_message;
  s->progress.progress_monitor = on_progress;
  // Progressive files keep every coefficient in memory: twice the pixel budget covers the
  // largest image the caps let through, and libjpeg fails cleanly beyond it.
  const std::uint64_t cap = request.options.limits.max_bytes;
  const long memory_cap = cap >= static_cast<std::uint64_t>(LONG_MAX / 2)
                              ? LONG_MAX
                              : static_cast<long>(cap * 2 + (64 << 20));
  JpegHandle handle{s};  // destroys the decompressor whatever happens below

  if (!read_header_phase(s, request.bytes.data(), static_cast<unsigned long>(request.bytes.size()),
                         memory_cap)) {
    return invalid("The JPEG header cannot be read.");
  }
  DecodeOutput out;
  out.info = ImageInfo{s->cinfo.output_width, s->cinfo.output_height};
  if (request.header_only) return out;

  const bool cmyk = s->cinfo.out_color_space == JCS_CMYK;
  const PixelLayout decoded_layout = s->cinfo.out_color_space == JCS_GRAYSCALE ? PixelLayout::Grey
                                     : cmyk                                    ? PixelLayout::Rgba
                                                                               : PixelLayout::Rgb;
  // Judged at the size the frame declares, whatever scale it is decoded at: a check decodes
  // every block at an eighth, and a header claiming more blocks than its scan could hold
  // would cost that time for nothing.
  auto declared = check_declared(request, out.info.width, out.info.height, decoded_layout,
                                 SampleDepth::U8, fewest_jpeg_bytes(s->cinfo));
  if (!declared && declared.error().kind == ImageErrorKind::Invalid) return declared.error();
  if (request.options.scaled_jpeg_side > 0) {
    const unsigned eighths =
        smallest_scale(out.info.width, out.info.height, request.options.scaled_jpeg_side);
    if (eighths < 8 && !scale_phase(s, eighths)) return invalid("The JPEG header cannot be read.");
  }
  auto fits = check_limits(s->cinfo.output_width, s->cinfo.output_height, decoded_layout,
                           SampleDepth::U8, request.options.limits);
  if (!fits && fits.error().kind == ImageErrorKind::TooLarge &&
      request.options.oversize_jpeg_side > 0) {
    auto eighths = oversize_scale(out.info.width, out.info.height, decoded_layout, request.options);
    if (!eighths) return fits.error();
    if (!scale_phase(s, *eighths)) return invalid("The JPEG header cannot be read.");
    fits = check_limits(s->cinfo.output_width, s->cinfo.output_height, decoded_layout,
                        SampleDepth::U8, request.options.limits);
  }
  if (!fits) return fits.error();
  // CMYK is brought down to RGB in a second, smaller buffer while the first still exists.
  const std::uint64_t picture =
      image_bytes(s->cinfo.output_width, s->cinfo.output_height, decoded_layout, SampleDepth::U8);
  reserve(request, picture + (cmyk ? picture / 4 * 3 : 0) + working_bytes(s->cinfo));
  auto blank =
      Image::blank(s->cinfo.output_width, s->cinfo.output_height, decoded_layout, SampleDepth::U8);
  if (!blank) return blank.error();
  out.image = std::move(blank).value();
  std::uint32_t rows = s->cinfo.output_height;
  if (!read_pixels_phase(s, out.image.pixels.data(), out.image.row_bytes())) {
    // Bytes that came back from other data often stop libjpeg outright (a marker it does not
    // know), after it has given every row above them: a lenient decode keeps those rows, as
    // it keeps them above the end of a file cut short.
    rows = s->cinfo.output_scanline;
    const ImageError error = pixels_error(s);
    if (request.options.strict || rows == 0 || error.kind != ImageErrorKind::Invalid) return error;
  }
  if (cmyk) {
    const std::size_t count = std::size_t{out.image.width} * out.image.height;
    cmyk_to_rgb(out.image.pixels.data(), count, s->cinfo.saw_Adobe_marker);
    out.image.layout = PixelLayout::Rgb;
    out.image.pixels.resize(count * 3);
    out.image.pixels.shrink_to_fit();
  }
  fill_flat_grey(out.image, rows);
  return out;
}

}  // namespace tsn::imaging_internal
