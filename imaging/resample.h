// Resampling through a filter: Lanczos-3 for enlarging photos, the triangle (bilinear) filter
// for the small pictures that enhancement sends to the interface.
#pragma once

#include <cstdint>

#include "imaging/image.h"

namespace tsn {

enum class ResampleFilter : std::uint8_t { Triangle, Lanczos3 };

// An image of exactly width x height with the source's layout and depth, each axis resampled
// on its own through the filter (widened by the ratio when the axis shrinks). Samples are
// rounded to the nearest value and clamped to their range; alpha is filtered like any channel.
// Fails on a side of 0 or when the buffers cannot be had.
ImageResult<Image> resample(const Image& source, std::uint32_t width, std::uint32_t height,
                            ResampleFilter filter);

}  // namespace tsn
