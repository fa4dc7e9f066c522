// FLAC sound: the format's row of the table, and the functions of flac.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_flac(ByteView b);
CarveHit carve_flac(WindowReader& window, const CarveAt& at);
std::optional<Condition> check_flac(ByteView bytes);

inline constexpr ExtFacts kFlacExts[] = {checked("flac", FileKind::Audio, check_flac)};
// The stream walk bounds itself.
inline constexpr Format kFlacFormat =
    format_row(media_class(MediaKind::Flac), kFlacExts, kNoCap, kMediaBytes, 8, sniff_flac,
               carve_flac, {0, "fLL"});

}  // namespace tsn
