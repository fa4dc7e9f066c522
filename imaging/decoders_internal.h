// What the format adapters share with the dispatcher in decode.cpp. Not for other modules.
#pragma once

#include <cstdint>
#include <span>

#include "imaging/decode.h"

namespace tsn::imaging_internal {

struct DecodeRequest {
  std::span<const std::uint8_t> bytes;
  DecodeOptions options;
  bool header_only = false;  // stop once the size is known
};

struct DecodeOutput {
  ImageInfo info;
  Image image;  // empty when only the header was asked for
};

ImageResult<DecodeOutput> decode_jpeg(const DecodeRequest& request);
ImageResult<DecodeOutput> decode_png(const DecodeRequest& request);
ImageResult<DecodeOutput> decode_gif(const DecodeRequest& request);
ImageResult<DecodeOutput> decode_webp(const DecodeRequest& request);
ImageResult<DecodeOutput> decode_tiff(const DecodeRequest& request);
ImageResult<DecodeOutput> decode_bmp(const DecodeRequest& request);

inline ImageError invalid(std::string text) {
  return ImageError{ImageErrorKind::Invalid, std::move(text)};
}

// Reads of fixed-width integers that never run past the end of the span they are given.
inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace tsn::imaging_internal
