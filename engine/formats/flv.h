// Flash video: the format's row of the table, and the functions of flv.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_flv(ByteView b);
CarveHit carve_flv(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kFlvExts[] = {
    walked("flv", FileKind::Video, recarved_media<MediaKind::Flv>)};
inline constexpr Format kFlvFormat = format_row(media_class(MediaKind::Flv), kFlvExts, 64 * kGiB,
                                                kMediaBytes, 12, sniff_flv, carve_flv, {0, "FLL"});

}  // namespace tsn
