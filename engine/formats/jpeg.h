// JPEG photos: the format's row of the table, and the functions of jpeg.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_jpeg(ByteView b);
CarveHit carve_jpeg(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kJpegExts[] = {decoded("jpg", ImageFormat::Jpeg),
                                         decoded("jpeg", ImageFormat::Jpeg)};
inline constexpr Format kJpegFormat = format_row({SniffClass::Jpeg}, kJpegExts, kPhotoCap, 4, 4,
                                                 sniff_jpeg, carve_jpeg, {0, "\xFF\xD8\xD8"});

}  // namespace tsn
