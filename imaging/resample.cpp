#include "imaging/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace tsn {
namespace {

constexpr double kPi = 3.14159265358979323846;

double sinc(double x) {
  if (x == 0) return 1;
  x *= kPi;
  return std::sin(x) / x;
}

double filter_weight(ResampleFilter filter, double x) {
  x = std::fabs(x);
  if (filter == ResampleFilter::Triangle) return x < 1 ? 1 - x : 0;
  return x < 3 ? sinc(x) * sinc(x / 3) : 0;
}

double filter_support(ResampleFilter filter) {
  return filter == ResampleFilter::Triangle ? 1.0 : 3.0;
}

// What one axis reads: target sample i is the weighted sum of `taps` consecutive source
// samples from first[i], weights at weights[i * taps]. Every target gets the same number of
// taps, short ones padded with zero weights, so the inner loops have one fixed length.
struct Axis {
  std::uint32_t taps = 1;
  std::vector<std::uint32_t> first;
  std::vector<float> weights;
};

Axis identity_axis(std::uint32_t size) {
  Axis axis;
  axis.first.resize(size);
  for (std::uint32_t i = 0; i < size; ++i) axis.first[i] = i;
  axis.weights.assign(size, 1.0f);
  return axis;
}

Axis make_axis(std::uint32_t src, std::uint32_t dst, ResampleFilter filter) {
  // At the same size every filter here is 1 at its centre and 0 at whole steps from it;
  // computing it would only add rounding noise and time.
  if (src == dst) return identity_axis(dst);
  const double ratio = static_cast<double>(dst) / src;
  // Shrinking widens the filter so that every source sample is still read.
  const double stretch = ratio < 1 ? 1 / ratio : 1;
  const double support = filter_support(filter) * stretch;
  const auto last = static_cast<std::int64_t>(src) - 1;

  // Weights over the source samples each target reads, samples past an edge counted on the
  // edge sample; kept in double until normalised.
  std::vector<std::uint32_t> lo(dst), count(dst);
  std::vector<std::vector<double>> raw(dst);
  std::uint32_t taps = 1;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double centre = (i + 0.5) / ratio - 0.5;
    const auto from = static_cast<std::int64_t>(std::floor(centre - support));
    const auto to = static_cast<std::int64_t>(std::ceil(centre + support));
    const std::int64_t a = std::clamp<std::int64_t>(from, 0, last);
    const std::int64_t b = std::clamp<std::int64_t>(to, 0, last);
    std::vector<double> w(static_cast<std::size_t>(b - a + 1), 0.0);
    for (std::int64_t j = from; j <= to; ++j) {
      w[static_cast<std::size_t>(std::clamp(j, a, b) - a)] +=
          filter_weight(filter, (static_cast<double>(j) - centre) / stretch);
    }
    std::size_t begin = 0, end = w.size();
    while (end > begin + 1 && w[end - 1] == 0) --end;
    while (begin + 1 < end && w[begin] == 0) ++begin;
    double sum = 0;
    for (std::size_t k = begin; k < end; ++k) sum += w[k];
    if (sum == 0) sum = 1;
    raw[i].reserve(end - begin);
    for (std::size_t k = begin; k < end; ++k) raw[i].push_back(w[k] / sum);
    lo[i] = static_cast<std::uint32_t>(a + static_cast<std::int64_t>(begin));
    count[i] = static_cast<std::uint32_t>(end - begin);
    taps = std::max(taps, count[i]);
  }

  Axis axis;
  axis.taps = taps;
  axis.first.resize(dst);
  axis.weights.assign(std::size_t{dst} * taps, 0.0f);
  for (std::uint32_t i = 0; i < dst; ++i) {
    // A run that would pass the far edge starts earlier; its weights move along with it.
    const std::uint32_t first = std::min(lo[i], src - taps);
    axis.first[i] = first;
    float* w = axis.weights.data() + std::size_t{i} * taps + (lo[i] - first);
    for (std::uint32_t k = 0; k < count[i]; ++k) w[k] = static_cast<float>(raw[i][k]);
  }
  return axis;
}

void load_row(const Image& src, std::uint32_t y, float* out) {
  const std::size_t n = std::size_t{src.width} * src.channels();
  const std::uint8_t* row = src.pixels.data() + std::size_t{y} * src.row_bytes();
  if (src.depth == SampleDepth::U8) {
    for (std::size_t i = 0; i < n; ++i) out[i] = row[i];
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t v;
    std::memcpy(&v, row + 2 * i, 2);
    out[i] = v;
  }
}

template <unsigned Ch>
void across_fixed(const Axis& axis, const float* in, float* out) {
  const std::uint32_t taps = axis.taps;
  const std::size_t count = axis.first.size();
  for (std::size_t x = 0; x < count; ++x) {
    const float* w = axis.weights.data() + x * taps;
    const float* p = in + std::size_t{axis.first[x]} * Ch;
    float acc[Ch] = {};
    for (std::uint32_t k = 0; k < taps; ++k) {
      for (unsigned c = 0; c < Ch; ++c) acc[c] += w[k] * p[k * Ch + c];
    }
    for (unsigned c = 0; c < Ch; ++c) out[x * Ch + c] = acc[c];
  }
}

// Fixed channel counts let the compiler keep each pixel's sums in registers.
void across(const Axis& axis, unsigned channels, const float* in, float* out) {
  switch (channels) {
    case 1:
      return across_fixed<1>(axis, in, out);
    case 2:
      return across_fixed<2>(axis, in, out);
    case 3:
      return across_fixed<3>(axis, in, out);
    default:
      return across_fixed<4>(axis, in, out);
  }
}

void store_row(const float* acc, std::size_t n, SampleDepth depth, std::uint8_t* out) {
  if (depth == SampleDepth::U8) {
    for (std::size_t i = 0; i < n; ++i) {
      float v = acc[i] + 0.5f;
      v = v < 0.0f ? 0.0f : v;
      v = v > 255.0f ? 255.0f : v;
      out[i] = static_cast<std::uint8_t>(static_cast<int>(v));
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    float v = acc[i] + 0.5f;
    v = v < 0.0f ? 0.0f : v;
    v = v > 65535.0f ? 65535.0f : v;
    const auto s = static_cast<std::uint16_t>(static_cast<int>(v));
    std::memcpy(out + 2 * i, &s, 2);
  }
}

// Rows on their way through the downward pass, as many as it reads at once, each made once.
// Consecutive targets read runs that overlap or move forward, so a row still in its slot is
// never made again, and a shrink skips the rows no target reads.
class RowRing {
 public:
  RowRing(std::uint32_t rows, std::size_t length)
      : length_(length), rows_(std::size_t{rows} * length), held_(rows, -1) {}

  template <class Make>
  const float* row(std::uint32_t sy, const Make& make) {
    const std::size_t slot = sy % held_.size();
    float* r = rows_.data() + slot * length_;
    if (held_[slot] != sy) {
      held_[slot] = sy;
      make(sy, r);
    }
    return r;
  }

 private:
  std::size_t length_;
  std::vector<float> rows_;
  std::vector<std::int64_t> held_;
};

// Target row y of the downward pass: whole rows weighted and summed, which vectorises.
template <class Make>
void down(const Axis& ay, std::uint32_t y, RowRing& ring, const Make& make, float* acc,
          std::size_t length) {
  const std::uint32_t first = ay.first[y];
  const float* w = ay.weights.data() + std::size_t{y} * ay.taps;
  {
    const float* r = ring.row(first, make);
    const float wk = w[0];
    for (std::size_t i = 0; i < length; ++i) acc[i] = wk * r[i];
  }
  for (std::uint32_t k = 1; k < ay.taps; ++k) {
    const float* r = ring.row(first + k, make);
    const float wk = w[k];
    for (std::size_t i = 0; i < length; ++i) acc[i] += wk * r[i];
  }
}

// The pass across reads scattered samples and costs several times what the pass down does
// for each sum, so it goes on whichever side of the pass down has fewer samples: after it
// when shrinking the height, before it when enlarging.
bool across_first(const Axis& ax, const Axis& ay, const Image& src, const Image& out) {
  constexpr double kAcrossCost = 3;
  const double across = static_cast<double>(out.width) * ax.taps * kAcrossCost;
  const double down_before = static_cast<double>(out.height) * src.width * ay.taps;
  const double down_after = static_cast<double>(out.height) * out.width * ay.taps;
  return across * src.height + down_after <= down_before + across * out.height;
}

void resample_into(const Image& src, Image& out, ResampleFilter filter) {
  const unsigned ch = src.channels();
  const Axis ax = make_axis(src.width, out.width, filter);
  const Axis ay = make_axis(src.height, out.height, filter);
  const std::size_t in_len = std::size_t{src.width} * ch;
  const std::size_t out_len = std::size_t{out.width} * ch;
  auto out_row = [&](std::uint32_t y) {
    return out.pixels.data() + std::size_t{y} * out.row_bytes();
  };

  if (across_first(ax, ay, src, out)) {
    std::vector<float> line(in_len);
    std::vector<float> acc(out_len);
    RowRing ring(ay.taps, out_len);
    const auto make = [&](std::uint32_t sy, float* r) {
      load_row(src, sy, line.data());
      across(ax, ch, line.data(), r);
    };
    for (std::uint32_t y = 0; y < out.height; ++y) {
      down(ay, y, ring, make, acc.data(), out_len);
      store_row(acc.data(), out_len, out.depth, out_row(y));
    }
    return;
  }
  std::vector<float> acc(in_len);
  std::vector<float> line(out_len);
  RowRing ring(ay.taps, in_len);
  const auto make = [&](std::uint32_t sy, float* r) { load_row(src, sy, r); };
  for (std::uint32_t y = 0; y < out.height; ++y) {
    down(ay, y, ring, make, acc.data(), in_len);
    across(ax, ch, acc.data(), line.data());
    store_row(line.data(), out_len, out.depth, out_row(y));
  }
}

}  // namespace

ImageResult<Image> resample(const Image& source, std::uint32_t width, std::uint32_t height,
                            ResampleFilter filter) {
  if (width == 0 || height == 0 || source.width == 0 || source.height == 0 ||
      source.pixels.size() != source.row_bytes() * source.height) {
    return ImageError{ImageErrorKind::Invalid, "There is no image to resample."};
  }
  auto made = Image::blank(width, height, source.layout, source.depth);
  if (!made) return made.error();
  Image out = std::move(made).value();
  try {
    resample_into(source, out, filter);
  } catch (const std::bad_alloc&) {
    return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory to resample the image."};
  }
  return out;
}

}  // namespace tsn
