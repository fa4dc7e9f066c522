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

// What the header phase of a decode may allocate before the picture's size is judged: a few
// tables, and at most one ancillary chunk or directory of the file.
inline constexpr std::uint64_t kHeaderBytes = std::uint64_t{8} << 20;

// check_limits, and over them the file's own bytes weighed too: a picture no encoder could
// have written in so few bytes is damaged (Invalid), one they could hold is only too large
// here (TooLarge). `fewest_bytes` is the least any file of the declared picture can hold, by
// the format's best compression; 0 where the format sets no such floor.
ImageResult<ImageInfo> check_declared(const DecodeRequest& request, std::uint32_t width,
                                      std::uint32_t height, PixelLayout layout, SampleDepth depth,
                                      std::uint64_t fewest_bytes);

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
