// Automatic levels: each colour channel stretched on its own.
#pragma once

#include "imaging/image.h"

namespace tsn {

// The image as 8-bit RGB with each channel's darkest value (0.5 % of the pixels ignored) moved
// to 0 and its brightest to 255, at a gain of at most 3. Fails only when memory runs out.
ImageResult<Image> auto_levels(const Image& image);

}  // namespace tsn
