// WebP through libwebp. An animated file is shown by its first frame, placed on its canvas;
// libwebp reports errors as status codes, so nothing here jumps.
#include <cstring>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "imaging/decoders_internal.h"

namespace tsn::imaging_internal {
namespace {

constexpr std::uint64_t kDecoderState = 1 << 20;

// What libwebp works in beside the picture. A lossless bitstream is decoded into a whole
// picture of 32-bit pixels of its own; a lossy one needs a few rows of macroblocks, and a
// plane for its alpha channel, itself coded losslessly a byte a pixel.
std::uint64_t still_working_bytes(const WebPBitstreamFeatures& features) {
  const auto width = static_cast<std::uint64_t>(features.width);
  const std::uint64_t pixels = width * static_cast<std::uint64_t>(features.height);
  if (features.format == 2) return kDecoderState + 4 * pixels;
  return kDecoderState + width * 64 + (features.has_alpha ? 2 * pixels : 0);
}

// The fewest bytes of a still of this size. A lossy one codes every 16 x 16 macroblock's
// modes with fixed odds that cost well over an eighth of a bit; a lossless one can code a
// flat picture in next to nothing, so sets no floor.
std::uint64_t fewest_still_bytes(const WebPBitstreamFeatures& features) {
  constexpr int kLossy = 1;
  if (features.format != kLossy) return 0;
  const std::uint64_t across = (static_cast<std::uint64_t>(features.width) + 15) / 16;
  const std::uint64_t down = (static_cast<std::uint64_t>(features.height) + 15) / 16;
  return across * down / 64;
}

// Decodes one still bitstream into an image of the given layout whose size the caller chose.
bool decode_still_into(const std::uint8_t* data, std::size_t size, Image& image) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  config.output.colorspace = image.layout == PixelLayout::Rgba ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.width = static_cast<int>(image.width);
  config.output.height = static_cast<int>(image.height);
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image.row_bytes());
  config.output.u.RGBA.size = image.pixels.size();
  const VP8StatusCode status = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);
  return status == VP8_STATUS_OK;
}

// A still bitstream cut short, through the incremental decoder, which tells how many rows
// it finished; false when it finished none.
bool decode_still_rows_into(const std::uint8_t* data, std::size_t size, Image& image) {
  WebPDecBuffer buffer;
  if (!WebPInitDecBuffer(&buffer)) return false;
  buffer.colorspace = image.layout == PixelLayout::Rgba ? MODE_RGBA : MODE_RGB;
  buffer.is_external_memory = 1;
  buffer.width = static_cast<int>(image.width);
  buffer.height = static_cast<int>(image.height);
  buffer.u.RGBA.rgba = image.pixels.data();
  buffer.u.RGBA.stride = static_cast<int>(image.row_bytes());
  buffer.u.RGBA.size = image.pixels.size();
  WebPIDecoder* idec = WebPINewDecoder(&buffer);
  if (!idec) return false;
  int rows = 0;
  const VP8StatusCode status = WebPIUpdate(idec, data, size);
  if (status == VP8_STATUS_OK || status == VP8_STATUS_SUSPENDED) {
    WebPIDecGetRGB(idec, &rows, nullptr, nullptr, nullptr);
  }
  WebPIDelete(idec);
  WebPFreeDecBuffer(&buffer);
  return rows > 0;
}

struct DemuxHandle {
  WebPDemuxer* demux;
  ~DemuxHandle() { WebPDemuxDelete(demux); }
};

struct IteratorHandle {
  WebPIterator iter{};
  ~IteratorHandle() { WebPDemuxReleaseIterator(&iter); }
};

ImageResult<DecodeOutput> decode_animated(const DecodeRequest& request, DecodeOutput out) {
  WebPData whole{request.bytes.data(), request.bytes.size()};
  // WebPDemux refuses a file cut short, which is what a damaged animation usually is.
  DemuxHandle demux{WebPDemux(&whole)};
  if (!demux.demux) return invalid("The WebP animation is damaged.");
  const std::uint32_t cw = WebPDemuxGetI(demux.demux, WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t ch = WebPDemuxGetI(demux.demux, WEBP_FF_CANVAS_HEIGHT);
  auto fits = check_limits(cw, ch, PixelLayout::Rgba, SampleDepth::U8, request.options.limits);
  if (!fits) return fits.error();
  // Beside the canvas: one frame's buffer, and what a lossless frame is decoded in, each at
  // most the canvas in 32-bit pixels.
  const std::uint64_t canvas_bytes = image_bytes(cw, ch, PixelLayout::Rgba, SampleDepth::U8);
  reserve(request, 3 * canvas_bytes + kDecoderState);
  auto canvas = Image::blank(cw, ch, PixelLayout::Rgba, SampleDepth::U8);
  if (!canvas) return canvas.error();
  out.image = std::move(canvas).value();

  IteratorHandle it;
  if (!WebPDemuxGetFrame(demux.demux, 1, &it.iter)) return invalid("The WebP animation is empty.");
  Image frame;
  bool first = true;
  do {
    const WebPIterator& f = it.iter;
    if (f.width <= 0 || f.height <= 0 || f.x_offset < 0 || f.y_offset < 0 ||
        std::uint64_t(f.x_offset) + f.width > cw || std::uint64_t(f.y_offset) + f.height > ch) {
      return invalid("A WebP frame lies outside its canvas.");
    }
    // A later frame is decoded only to prove it whole; one buffer serves them all.
    if (frame.width != std::uint32_t(f.width) || frame.height != std::uint32_t(f.height)) {
      auto made =
          Image::blank(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height),
                       PixelLayout::Rgba, SampleDepth::U8);
      if (!made) return made.error();
      frame = std::move(made).value();
    }
    if (!decode_still_into(f.fragment.bytes, f.fragment.size, frame)) {
      return invalid("A WebP frame is damaged.");
    }
    if (first) {
      // The canvas starts transparent, so the first frame's blend mode changes nothing.
      for (int y = 0; y < f.height; ++y) {
        std::memcpy(out.image.pixels.data() +
                        (std::size_t(f.y_offset) + y) * out.image.row_bytes() +
                        std::size_t(f.x_offset) * 4,
                    frame.pixels.data() + std::size_t(y) * frame.row_bytes(), frame.row_bytes());
      }
      first = false;
      if (!request.options.strict) break;
    }
  } while (WebPDemuxNextFrame(&it.iter));
  return out;
}

}  // namespace

ImageResult<DecodeOutput> decode_webp(const DecodeRequest& request) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(request.bytes.data(), request.bytes.size(), &features) != VP8_STATUS_OK ||
      features.width <= 0 || features.height <= 0) {
    return invalid("Not a WebP file.");
  }
  DecodeOutput out;
  out.info = ImageInfo{static_cast<std::uint32_t>(features.width),
                       static_cast<std::uint32_t>(features.height)};
  if (request.header_only) return out;
  if (features.has_animation) return decode_animated(request, std::move(out));

  const PixelLayout layout = features.has_alpha ? PixelLayout::Rgba : PixelLayout::Rgb;
  auto fits = check_declared(request, out.info.width, out.info.height, layout, SampleDepth::U8,
                             fewest_still_bytes(features));
  if (!fits) return fits.error();
  reserve(request, image_bytes(out.info.width, out.info.height, layout, SampleDepth::U8) +
                       still_working_bytes(features));
  auto blank = Image::blank(out.info.width, out.info.height, layout, SampleDepth::U8);
  if (!blank) return blank.error();
  out.image = std::move(blank).value();
  if (!decode_still_into(request.bytes.data(), request.bytes.size(), out.image) &&
      (request.options.strict ||
       !decode_still_rows_into(request.bytes.data(), request.bytes.size(), out.image))) {
    return invalid("The WebP data is damaged.");
  }
  return out;
}

}  // namespace tsn::imaging_internal
