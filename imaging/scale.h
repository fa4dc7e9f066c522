// Resizing for previews: the fast area-averaging method of a thumbnail maker, not a filter.
#pragma once

#include <cstdint>

#include "imaging/image.h"

namespace tsn {

// An image of exactly width x height with the source's layout and depth. Along an axis that
// shrinks, each target pixel is the mean of the source pixels its area covers, each weighted
// by how much of it lies under the target pixel; along an axis that grows, each target pixel
// blends the two nearest source pixels. Alpha is averaged like any channel, never applied.
ImageResult<Image> resize_area(const Image& source, std::uint32_t width, std::uint32_t height);

}  // namespace tsn
