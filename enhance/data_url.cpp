#include "enhance/data_url.h"

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include "imaging/jpeg_encode.h"
#include "imaging/resample.h"

namespace tsn {
namespace {

// Large enough to judge a photo on screen, small enough that a few of them in one event do not
// hold up the interface.
constexpr std::uint32_t kPreviewSide = 1000;
constexpr JpegEncodeOptions kPreviewJpeg{.quality = 80, .full_chroma = true};

}  // namespace

std::string jpeg_bytes_data_url(std::span<const std::uint8_t> jpeg) {
  static constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  const std::size_t encoded =
      sodium_base64_ENCODED_LEN(jpeg.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(kPrefix.size() + encoded, '\0');
  std::copy(kPrefix.begin(), kPrefix.end(), out.begin());
  sodium_bin2base64(out.data() + kPrefix.size(), encoded, jpeg.data(), jpeg.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> jpeg_data_url(const Image& image) {
  auto jpeg = encode_jpeg(image, kPreviewJpeg);
  if (!jpeg) return std::nullopt;
  return jpeg_bytes_data_url(jpeg.value());
}

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t box) {
  if (width <= box && height <= box) return {width, height};
  const double ratio =
      std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  auto side = [ratio](std::uint32_t length) {
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(length * ratio)), 1);
  };
  return {side(width), side(height)};
}

std::optional<std::string> preview_data_url(const Image& image) {
  return fitted_data_url(image, kPreviewSide);
}

std::optional<std::string> fitted_data_url(const Image& image, std::uint32_t box) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  const auto [width, height] = fit_within(image.width, image.height, box);
  if (width == image.width && height == image.height) return jpeg_data_url(image);
  // Shrunk in the image's own layout and depth; the encoder then takes the 8-bit RGB reading,
  // alpha dropped as stored.
  auto small = resample(image, width, height, ResampleFilter::Triangle);
  if (!small) return std::nullopt;
  return jpeg_data_url(small.value());
}

}  // namespace tsn
