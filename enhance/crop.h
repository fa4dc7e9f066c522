// Cutting the flat band that a photo cut short ends in.
#pragma once

#include <optional>

#include "imaging/image.h"

namespace tsn {

// The photo's top rows when its bottom is a band of more than 16 rows of one flat colour
// (each channel of the 8-bit RGB reading within 3 of the bottom-right pixel): the rows above
// the band, cut down to a multiple of 16, in the image's own layout and depth. None when there
// is no such band, when fewer than 16 rows survive, or when the copy cannot be had.
std::optional<Image> crop_image(const Image& image);

}  // namespace tsn
