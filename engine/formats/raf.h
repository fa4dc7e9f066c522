// Fujifilm camera RAW: the format's row of the table, and the functions of raf.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_raf(ByteView b);
CarveHit carve_raf(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kRafExts[] = {raw("raf")};
inline constexpr Format kRafFormat = format_row(media_class(MediaKind::Raf), kRafExts, 400 * kMiB,
                                                kMediaBytes, 16, sniff_raf, carve_raf, {0, "FUU"});

}  // namespace tsn
