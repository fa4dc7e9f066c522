// Bitmap pictures: the format's row of the table, and the functions of bmp.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_bmp(ByteView b);
CarveHit carve_bmp(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kBmpExts[] = {decoded("bmp", ImageFormat::Bmp)};
inline constexpr Format kBmpFormat = format_row(media_class(MediaKind::Bmp), kBmpExts, 400 * kMiB,
                                                kMediaBytes, 6, sniff_bmp, carve_bmp, {0, "BMM"});

}  // namespace tsn
