#include "enhance/levels.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tsn {
namespace {

using Histogram = std::array<std::uint64_t, 256>;
using Table = std::array<std::uint8_t, 256>;

// A narrow channel is stretched by at most 255 / 85, a gain of 3: more would turn the noise
// of a dim or hazy photo into blotches.
constexpr float kMinRange = 85.0f;
// The share of pixels at each end that may be clipped, so a few hot or dead pixels do not hold
// the stretch back.
constexpr float kClipShare = 0.005f;

Table level_table(const Histogram& counts, std::uint64_t clip) {
  int low = 0;
  std::uint64_t seen = 0;
  for (int v = 0; v < 256; ++v) {
    seen += counts[v];
    if (seen > clip) {
      low = v;
      break;
    }
  }
  int high = 255;
  seen = 0;
  for (int v = 255; v >= 0; --v) {
    seen += counts[v];
    if (seen > clip) {
      high = v;
      break;
    }
  }
  const float range = std::max(static_cast<float>(std::max(high, low) - low), kMinRange);
  Table table{};
  for (int v = 0; v < 256; ++v) {
    const float level = std::round(static_cast<float>(v - low) * 255.0f / range);
    table[v] = static_cast<std::uint8_t>(std::clamp(level, 0.0f, 255.0f));
  }
  return table;
}

}  // namespace

ImageResult<Image> auto_levels(const Image& image) {
  auto converted = to_rgb8(image);
  if (!converted) return converted.error();
  Image out = std::move(converted).value();

  std::array<Histogram, 3> counts{};
  const std::size_t samples = out.pixels.size();
  std::uint8_t* p = out.pixels.data();
  for (std::size_t i = 0; i < samples; i += 3) {
    ++counts[0][p[i]];
    ++counts[1][p[i + 1]];
    ++counts[2][p[i + 2]];
  }

  const std::uint64_t pixels = std::max<std::uint64_t>(std::uint64_t{out.width} * out.height, 1);
  const auto clip = static_cast<std::uint64_t>(static_cast<float>(pixels) * kClipShare);
  const std::array<Table, 3> tables{level_table(counts[0], clip), level_table(counts[1], clip),
                                    level_table(counts[2], clip)};
  for (std::size_t i = 0; i < samples; i += 3) {
    p[i] = tables[0][p[i]];
    p[i + 1] = tables[1][p[i + 1]];
    p[i + 2] = tables[2][p[i + 2]];
  }
  return out;
}

}  // namespace tsn
