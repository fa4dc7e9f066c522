// Sharpening and enlargement, worked through a grid of tiles so that each finished tile can be
// shown while the rest is under way.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "enhance/settings.h"
#include "imaging/image.h"

namespace tsn {

// The grid the work goes through, and that every progress event names.
inline constexpr std::uint32_t kTileCols = 6;
inline constexpr std::uint32_t kTileRows = 4;

// The enlargement given for a scale asked for: 4 or 2 while the longer side stays within
// 8192 px, else 1.
std::uint32_t upscale_factor(std::uint32_t scale, std::uint32_t width, std::uint32_t height);

// The thresholded unsharp mask for a strength at an enlargement: the blur's sigma, the least
// difference from the blur (exclusive) that is sharpened, and the Gaussian kernel, normalised.
struct UnsharpMask {
  float sigma = 0;
  int threshold = 0;
  std::vector<float> kernel;
};

UnsharpMask unsharp_mask(Strength strength, std::uint32_t factor);

// The pixels of tile (col, row), ends excluded, of the grid over a width x height picture:
// 6 x 4 tiles, or one per pixel along a shorter side. Empty only for a side of 0.
struct TileBounds {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

TileBounds tile_bounds(std::uint32_t col, std::uint32_t row, std::uint32_t width,
                       std::uint32_t height);

// Called after each finished tile: its column and row, the tiles finished so far, and its
// preview (none when the encoder refused it).
using TileCallback =
    std::function<void(std::uint32_t col, std::uint32_t row, std::uint32_t tiles_done,
                       std::optional<std::string> data_url)>;

// The image enlarged by upscale_factor through Lanczos-3 and sharpened with a thresholded
// unsharp mask, as 8-bit RGB, in a grid of at most 6 x 4 tiles. The stop flag is looked at
// before each tile: a stop gives none and drops the work. Fails only when memory runs out.
ImageResult<std::optional<Image>> sharpen_in_tiles(const Image& image, std::uint32_t scale,
                                                   Strength strength, const std::atomic<bool>& stop,
                                                   const TileCallback& on_tile);

}  // namespace tsn
