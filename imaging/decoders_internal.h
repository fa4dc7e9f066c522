// What the format adapters share with the dispatcher in decode.cpp. Not for other modules.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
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

using ::tsn::le16;
using ::tsn::le32;

}  // namespace tsn::imaging_internal
