#include "enhance/sharpen.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "enhance/data_url.h"
#include "imaging/resample.h"

namespace tsn {
namespace {

constexpr std::uint32_t kMaxEnlargedSide = 8192;
// Wider than the largest kernel's reach (5 px), so that a tile sharpens exactly as it would
// within the whole image.
constexpr std::uint32_t kMargin = 8;
constexpr std::uint32_t kTilePreviewBox = 170;

// Columns and rows of tiles: one per pixel along a side too short for the whole grid.
std::pair<std::uint32_t, std::uint32_t> grid_size(std::uint32_t width, std::uint32_t height) {
  return {std::min(std::max(width, 1u), kTileCols), std::min(std::max(height, 1u), kTileRows)};
}

// The blur's sigma at the photo's own size, and the least difference sharpened (exclusive).
std::pair<float, int> strength_mask(Strength strength) {
  switch (strength) {
    case Strength::Gentle:
      return {0.8f, 4};
    case Strength::Standard:
      return {1.1f, 3};
    case Strength::Strong:
      return {1.6f, 1};
  }
  return {1.1f, 3};
}

// The largest kernel has 11 weights.
constexpr std::uint32_t kMaxKernel = 11;

// out[i] = the sum over k of w[k] x rows[k][i], summed in the order of k. One pass over the
// rows with the weights fixed at compile time keeps every sum in a register and vectorises;
// the rows are never the output.
template <std::uint32_t N>
void weighted_sum_fixed(const float* const* rows, const float* w, float* out, std::size_t len) {
  const float* r[N];
  float wk[N];
  for (std::uint32_t k = 0; k < N; ++k) {
    r[k] = rows[k];
    wk[k] = w[k];
  }
#pragma GCC ivdep
  for (std::size_t i = 0; i < len; ++i) {
    float a = wk[0] * r[0][i];
    for (std::uint32_t k = 1; k < N; ++k) a += wk[k] * r[k][i];
    out[i] = a;
  }
}

void weighted_sum(std::uint32_t n, const float* const* rows, const float* w, float* out,
                  std::size_t len) {
  switch (n) {
    case 3:
      return weighted_sum_fixed<3>(rows, w, out, len);
    case 5:
      return weighted_sum_fixed<5>(rows, w, out, len);
    case 7:
      return weighted_sum_fixed<7>(rows, w, out, len);
    case 9:
      return weighted_sum_fixed<9>(rows, w, out, len);
    default:
      return weighted_sum_fixed<kMaxKernel>(rows, w, out, len);
  }
}

// Scratch rows reused from tile to tile: a tile's blur never touches the whole image.
struct Scratch {
  std::vector<float> padded;       // one source row, its ends repeated past the region's edges
  std::vector<float> ring;         // rows blurred across, as many as the kernel reads down
  std::vector<std::int64_t> held;  // the source row in each slot of the ring, -1 for none
  std::vector<float> acc;          // one row of the blur
};

// Source row y of the region blurred across, for the tile's columns only; past the region's
// left and right edges the edge pixel repeats.
void blur_across(const Image& work, std::uint32_t y, const TileBounds& tile,
                 const TileBounds& region, const std::vector<float>& kernel,
                 std::vector<float>& padded, float* out) {
  const auto r = static_cast<std::int64_t>(kernel.size() / 2);
  const std::size_t width = tile.x1 - tile.x0;
  const std::uint8_t* row = work.pixels.data() + std::size_t{y} * work.row_bytes();
  // Only the few pixels at each end can fall outside the region; the rest is one run.
  const std::int64_t from = std::int64_t{tile.x0} - r, to = std::int64_t{tile.x1} + r;
  const std::int64_t inside_from = std::max<std::int64_t>(from, region.x0);
  const std::int64_t inside_to = std::min<std::int64_t>(to, region.x1);
  float* p = padded.data();
  auto put = [&](std::int64_t sx) {
    *p++ = row[3 * sx];
    *p++ = row[3 * sx + 1];
    *p++ = row[3 * sx + 2];
  };
  for (std::int64_t x = from; x < inside_from; ++x) put(region.x0);
  const std::uint8_t* run = row + 3 * inside_from;
  const std::size_t run_len = static_cast<std::size_t>(3 * (inside_to - inside_from));
  for (std::size_t i = 0; i < run_len; ++i) p[i] = run[i];
  p += run_len;
  for (std::int64_t x = inside_to; x < to; ++x) put(std::int64_t{region.x1} - 1);
  // Weight k reads the pixel k places along: the padded row shifted by k pixels.
  const float* shifted[kMaxKernel];
  for (std::size_t k = 0; k < kernel.size(); ++k) shifted[k] = padded.data() + 3 * k;
  weighted_sum(static_cast<std::uint32_t>(kernel.size()), shifted, kernel.data(), out, width * 3);
}

// One row of the tile: the blur rounded to 8 bits with halves away from zero, then each
// sample pushed away from it when they differ by more than the threshold.
void sharpen_row(const float* blur, const std::uint8_t* orig, std::size_t n, int threshold,
                 std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const int whole = static_cast<int>(blur[i]);
    const int b = whole + (blur[i] - static_cast<float>(whole) >= 0.5f ? 1 : 0);
    const int o = orig[i];
    const int d = b > o ? b - o : o - b;
    int v = 2 * o - b;
    v = v < 0 ? 0 : (v > 255 ? 255 : v);
    out[i] = static_cast<std::uint8_t>(d > threshold ? v : o);
  }
}

void sharpen_tile(const Image& work, const TileBounds& tile, const TileBounds& region,
                  const UnsharpMask& mask, Scratch& s, Image& out) {
  const std::uint32_t n = static_cast<std::uint32_t>(mask.kernel.size());
  const auto r = static_cast<std::int64_t>(n / 2);
  const std::size_t len = std::size_t{tile.x1 - tile.x0} * 3;
  s.padded.resize(len + 6 * static_cast<std::size_t>(r));
  s.ring.resize(std::size_t{n} * len);
  s.held.assign(n, -1);
  s.acc.resize(len);
  float* acc = s.acc.data();
  for (std::uint32_t y = tile.y0; y < tile.y1; ++y) {
    const float* rows[kMaxKernel];
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::int64_t sy =
          std::clamp<std::int64_t>(std::int64_t{y} - r + k, region.y0, std::int64_t{region.y1} - 1);
      float* slot = s.ring.data() + static_cast<std::size_t>(sy % n) * len;
      if (s.held[static_cast<std::size_t>(sy % n)] != sy) {
        s.held[static_cast<std::size_t>(sy % n)] = sy;
        blur_across(work, static_cast<std::uint32_t>(sy), tile, region, mask.kernel, s.padded,
                    slot);
      }
      rows[k] = slot;
    }
    weighted_sum(n, rows, mask.kernel.data(), acc, len);
    const std::size_t at = std::size_t{y} * work.row_bytes() + std::size_t{tile.x0} * 3;
    sharpen_row(acc, work.pixels.data() + at, len, mask.threshold, out.pixels.data() + at);
  }
}

std::optional<std::string> tile_preview(const Image& out, const TileBounds& tile) {
  auto made = Image::blank(tile.x1 - tile.x0, tile.y1 - tile.y0, PixelLayout::Rgb, SampleDepth::U8);
  if (!made) return std::nullopt;
  Image part = std::move(made).value();
  for (std::uint32_t y = tile.y0; y < tile.y1; ++y) {
    std::memcpy(part.pixels.data() + std::size_t{y - tile.y0} * part.row_bytes(),
                out.pixels.data() + std::size_t{y} * out.row_bytes() + std::size_t{tile.x0} * 3,
                part.row_bytes());
  }
  return fitted_data_url(part, kTilePreviewBox);
}

// The picture the mask runs on: enlarged through Lanczos-3 when asked, always 8-bit RGB.
// Borrows the caller's image when it already is that.
ImageResult<const Image*> working_image(const Image& image, std::uint32_t factor, Image& held) {
  const Image* from = &image;
  if (factor > 1 && image.width > 0 && image.height > 0) {
    auto big =
        resample(image, image.width * factor, image.height * factor, ResampleFilter::Lanczos3);
    if (!big) return big.error();
    held = std::move(big).value();
    from = &held;
  }
  if (from->is_rgb8()) return from;
  auto rgb = to_rgb8(*from);
  if (!rgb) return rgb.error();
  held = std::move(rgb).value();
  return &held;
}

}  // namespace

// Enlarged pictures are softer, so they get a wider blur.
UnsharpMask unsharp_mask(Strength strength, std::uint32_t factor) {
  UnsharpMask mask;
  const auto [sigma, threshold] = strength_mask(strength);
  mask.sigma = (factor > 1 ? 0.3f : 0.0f) + sigma;
  mask.threshold = threshold;
  const float span = std::max(2.0f * ((mask.sigma - 0.8f) / 0.3f + 1.0f) + 1.0f, 3.0f);
  const std::uint32_t n = static_cast<std::uint32_t>(span) | 1u;
  mask.kernel.resize(n);
  float sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float t = (static_cast<float>(i) - static_cast<float>(n / 2)) / mask.sigma;
    mask.kernel[i] = std::exp(-0.5f * t * t);
    sum += mask.kernel[i];
  }
  for (float& w : mask.kernel) w /= sum;
  return mask;
}

TileBounds tile_bounds(std::uint32_t col, std::uint32_t row, std::uint32_t width,
                       std::uint32_t height) {
  const auto [cols, rows] = grid_size(width, height);
  return {col * width / cols, row * height / rows, (col + 1) * width / cols,
          (row + 1) * height / rows};
}

std::uint32_t upscale_factor(std::uint32_t scale, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t s = std::clamp<std::uint32_t>(scale, 1, 4);
  const std::uint64_t m = std::max({width, height, std::uint32_t{1}});
  if (s >= 4 && 4 * m <= kMaxEnlargedSide) return 4;
  if (s >= 2 && 2 * m <= kMaxEnlargedSide) return 2;
  return 1;
}

ImageResult<std::optional<Image>> sharpen_in_tiles(const Image& image, std::uint32_t scale,
                                                   Strength strength, const std::atomic<bool>& stop,
                                                   const TileCallback& on_tile) {
  const std::uint32_t factor = upscale_factor(scale, image.width, image.height);
  try {
    Image held;
    auto from = working_image(image, factor, held);
    if (!from) return from.error();
    const Image& work = *from.value();
    const UnsharpMask mask = unsharp_mask(strength, factor);
    const std::uint32_t width = image.width * factor, height = image.height * factor;
    auto made = Image::blank(width, height, PixelLayout::Rgb, SampleDepth::U8);
    if (!made) return made.error();
    Image out = std::move(made).value();

    const auto [cols, rows] = grid_size(width, height);
    Scratch scratch;
    std::uint32_t done = 0;
    for (std::uint32_t row = 0; row < rows; ++row) {
      for (std::uint32_t col = 0; col < cols; ++col) {
        if (stop.load()) return std::optional<Image>{};
        const TileBounds tile = tile_bounds(col, row, width, height);
        if (tile.x0 == tile.x1 || tile.y0 == tile.y1) continue;
        const TileBounds region{
            tile.x0 > kMargin ? tile.x0 - kMargin : 0, tile.y0 > kMargin ? tile.y0 - kMargin : 0,
            std::min(tile.x1 + kMargin, width), std::min(tile.y1 + kMargin, height)};
        sharpen_tile(work, tile, region, mask, scratch, out);
        std::optional<std::string> url = tile_preview(out, tile);
        ++done;
        on_tile(col, row, done, std::move(url));
      }
    }
    return std::optional<Image>{std::move(out)};
  } catch (const std::bad_alloc&) {
    return ImageError{ImageErrorKind::OutOfMemory, "Not enough memory to sharpen the image."};
  }
}

}  // namespace tsn
