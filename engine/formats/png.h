// PNG pictures: the format's row of the table, and the functions of png.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_png(ByteView b);
CarveHit carve_png(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kPngExts[] = {decoded("png", ImageFormat::Png)};
inline constexpr Format kPngFormat =
    format_row({SniffClass::Png}, kPngExts, kPhotoCap, 8, 8, sniff_png, carve_png, {0, "\x89PP"});

}  // namespace tsn
