// PNG files for enhanced copies of photos recovered as PNG.
#pragma once

#include "imaging/image.h"

namespace tsn {

// A PNG of the image in its own layout and depth (8- or 16-bit grey, grey with alpha, RGB or
// RGBA): the header, the image data and the end chunk only, at a fast deflate level with a
// filter chosen per row.
ImageResult<void> encode_png(const Image& image, const ByteSink& sink);

}  // namespace tsn
