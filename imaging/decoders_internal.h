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
  // Where the decode's share of the budget is kept: in the caller's frame, so that it is
  // given back only once the adapter has returned and its library's memory is gone.
  DecodeBudget::Reservation* held = nullptr;
};

struct DecodeOutput {
  ImageInfo info;
  Image image;  // empty when only the header was asked for
};

// The bytes of a picture of this size and layout; saturates rather than wraps.
std::uint64_t image_bytes(std::uint32_t width, std::uint32_t height, PixelLayout layout,
                          SampleDepth depth);

// Waits for the request's budget to hold the bytes, an estimate of the picture and of its
// library's working memory together, and keeps the share in request.held. Called after the
// limits pass and before the picture's buffer is allocated.
void reserve(const DecodeRequest& request, std::uint64_t bytes);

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
