/*
 * Resizes an image to an exact size, by area averaging on an axis that shrinks and by linear
 * interpolation between pixel centres on one that grows or keeps its size. make_taps builds, for
 * each axis on its own, the run of source pixels each target pixel reads and their weights.
 * resize_area applies the horizontal taps to each source row it needs, then sums those rows with
 * the vertical taps. Rows are made in order and kept in a queue only while later target rows still
 * read them. Results are rounded to the nearest value and clamped to the sample range.
 */
#include "imaging/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

namespace tsn {
namespace {

// The source pixels one target pixel reads along one axis, with their weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> offset;  // into weights
  std::vector<float> weights;
};

Taps make_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    t.offset[i] = static_cast<std::uint32_t>(t.weights.size());
    // When shrinking, target i covers the source span from i*scale to (i+1)*scale, and each source
    // pixel is weighted by its overlap divided by scale, so the weights sum to 1. With src 5 and
    // dst 2 (scale 2.5), target 0 reads pixels 0 to 2 at 0.4, 0.4, 0.2 and target 1 reads pixels 2
    // to 4 at 0.2, 0.4, 0.4.
    if (dst < src) {
      const double a = i * scale, b = (i + 1) * scale;
      const auto lo = static_cast<std::uint32_t>(std::floor(a));
      // Clamped to src so that rounding in b never takes the run past the last pixel.
      const auto hi = std::min(src, static_cast<std::uint32_t>(std::ceil(b)));
      t.first[i] = lo;
      for (std::uint32_t j = lo; j < hi; ++j) {
        const double cover = std::min<double>(j + 1, b) - std::max<double>(j, a);
        t.weights.push_back(static_cast<float>(std::max(cover, 0.0) / scale));
      }
      t.count[i] = hi - lo;
    } else {
      // Pixel centres line up: target centre i + 0.5 maps to source centre j + 0.5.
      const double c = std::clamp((i + 0.5) * scale - 0.5, 0.0, static_cast<double>(src - 1));
      const auto j = static_cast<std::uint32_t>(c);
      const double f = c - j;
      t.first[i] = j;
      // With src 2 and dst 4, target 1 has c 0.25 and reads pixels 0 and 1 at 0.75 and 0.25.
      // Targets 0 and 3 clamp onto an edge pixel and read it alone, as every target does at equal
      // size.
      if (j + 1 < src && f > 0) {
        t.weights.push_back(static_cast<float>(1 - f));
        t.weights.push_back(static_cast<float>(f));
        t.count[i] = 2;
      } else {
        t.weights.push_back(1.0f);
        t.count[i] = 1;
      }
    }
  }
  return t;
}

float read_sample(const Image& img, const std::uint8_t* p) {
  if (img.depth == SampleDepth::U8) return *p;
  // memcpy reads the 16-bit sample in machine order, whatever its alignment.
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

ImageResult<Image> resize_area(const Image& src, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || src.width == 0 || src.height == 0 ||
      src.pixels.size() != src.row_bytes() * src.height) {
    return ImageError{ImageErrorKind::Invalid, "There is no image to resize."};
  }
  auto made = Image::blank(width, height, src.layout, src.depth);
  if (!made) return made.error();
  Image out = std::move(made).value();
  const unsigned ch = src.channels();
  const unsigned bps = src.bytes_per_sample();
  const float top = src.depth == SampleDepth::U8 ? 255.0f : 65535.0f;
  const Taps hx = make_taps(src.width, width);
  const Taps vy = make_taps(src.height, height);
  const std::size_t row_len = std::size_t{width} * ch;

  // Source rows resampled across, kept while later target rows still read them; rows are
  // visited in order, so each source row is resampled once.
  std::deque<std::vector<float>> rows;
  // Source row index of rows.front().
  std::uint32_t rows_first = 0;
  auto resample_row = [&](std::uint32_t sy) {
    std::vector<float> row(row_len, 0.0f);
    const std::uint8_t* line = src.pixels.data() + std::size_t{sy} * src.row_bytes();
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* w = hx.weights.data() + hx.offset[x];
      float* acc = row.data() + std::size_t{x} * ch;
      for (std::uint32_t k = 0; k < hx.count[x]; ++k) {
        const std::uint8_t* p = line + (std::size_t{hx.first[x]} + k) * ch * bps;
        for (unsigned c = 0; c < ch; ++c) acc[c] += w[k] * read_sample(src, p + c * bps);
      }
    }
    return row;
  };

  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t first = vy.first[y], count = vy.count[y];
    // A target's first row never decreases, so rows before it are read by no later target.
    while (!rows.empty() && rows_first < first) {
      rows.pop_front();
      ++rows_first;
    }
    if (rows.empty()) rows_first = first;
    // Compared in 64 bits so that first + count cannot wrap.
    while (rows_first + rows.size() < std::uint64_t{first} + count) {
      rows.push_back(resample_row(rows_first + static_cast<std::uint32_t>(rows.size())));
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = vy.weights.data() + vy.offset[y];
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::vector<float>& r = rows[first - rows_first + k];
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += w[k] * r[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * out.row_bytes();
    for (std::size_t i = 0; i < row_len; ++i) {
      // Adding 0.5, then clamping and truncating, rounds to the nearest value.
      const float v = std::clamp(acc[i] + 0.5f, 0.0f, top);
      if (bps == 1) {
        dst[i] = static_cast<std::uint8_t>(v);
      } else {
        const auto s = static_cast<std::uint16_t>(v);
        std::memcpy(dst + 2 * i, &s, 2);
      }
    }
  }
  return out;
}

}  // namespace tsn
