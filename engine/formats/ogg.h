// Ogg streams: the format's row of the table, and the functions of ogg.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_ogg(ByteView b);
CarveHit carve_ogg(WindowReader& window, const CarveAt& at);
std::optional<Condition> check_ogg(ByteView bytes);

inline constexpr ExtFacts kOggExts[] = {
    checked("ogg", FileKind::Audio, check_ogg), checked("oga", FileKind::Audio, check_ogg),
    checked("ogv", FileKind::Video, check_ogg), checked("opus", FileKind::Audio, check_ogg),
    checked("spx", FileKind::Audio, check_ogg)};
inline constexpr Format kOggFormat = format_row(media_class(MediaKind::Ogg), kOggExts, 64 * kGiB,
                                                kMediaBytes, 5, sniff_ogg, carve_ogg, {0, "Ogg"});

}  // namespace tsn
