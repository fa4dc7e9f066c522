// ASF films and sound: the format's row of the table, and the functions of asf.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_asf(ByteView b);
CarveHit carve_asf(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kAsfExts[] = {
    walked("wmv", FileKind::Video, recarved_media<MediaKind::Asf>),
    walked("wma", FileKind::Audio, recarved_media<MediaKind::Asf>),
    walked("asf", FileKind::Video, recarved_media<MediaKind::Asf>)};
inline constexpr Format kAsfFormat =
    format_row(media_class(MediaKind::Asf), kAsfExts, 64 * kGiB, kMediaBytes, 16, sniff_asf,
               carve_asf, {0, "0\x26\x26"});

}  // namespace tsn
