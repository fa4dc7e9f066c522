// AIFF sound: the format's row of the table, and the functions of aiff.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_aiff(ByteView b);
CarveHit carve_aiff(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kAiffExts[] = {
    walked("aif", FileKind::Audio, recarved_media<MediaKind::Aiff>),
    walked("aiff", FileKind::Audio, recarved_media<MediaKind::Aiff>),
    walked("aifc", FileKind::Audio, recarved_media<MediaKind::Aiff>)};
// Bounded by its 32-bit size field alone.
inline constexpr Format kAiffFormat =
    format_row(media_class(MediaKind::Aiff), kAiffExts, kNoCap, kMediaBytes, 8, sniff_aiff,
               carve_aiff, {0, "FOO"});

}  // namespace tsn
