// Reading back what a preview's data URL carries, for tests that look at the picture in it.
#pragma once

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::fixtures {

inline constexpr std::string_view kJpegDataUrlPrefix = "data:image/jpeg;base64,";

// The JPEG file a data URL carries; empty when the text is not one.
inline std::vector<std::uint8_t> jpeg_of(const std::string& url) {
  if (!url.starts_with(kJpegDataUrlPrefix)) return {};
  const std::string_view text = std::string_view(url).substr(kJpegDataUrlPrefix.size());
  std::vector<std::uint8_t> bytes(text.size());
  std::size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace tsn::fixtures
