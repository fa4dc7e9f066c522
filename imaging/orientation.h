// Turning decoded photos upright by their EXIF orientation.
#pragma once

#include <cstdint>
#include <span>

#include "imaging/image.h"

namespace tsn {

// The EXIF orientation (1 to 8) still to be applied to what decode_from_memory gives for this
// file: 1 when the file names none or a value outside 1 to 8. Every decoder gives the rows as
// stored, so for a TIFF this is its own orientation field.
std::uint8_t pending_orientation(std::span<const std::uint8_t> file, ImageFormat format);

// The image turned and mirrored as the orientation asks (1 or an unknown value: a copy).
// Orientations 5 to 8 swap width and height.
ImageResult<Image> apply_orientation(const Image& image, std::uint8_t orientation);

}  // namespace tsn
