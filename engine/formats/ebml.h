// Matroska and WebM: the format's row of the table, and the functions of ebml.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_ebml(ByteView b);
CarveHit carve_ebml(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kEbmlExts[] = {
    walked("mkv", FileKind::Video, recarved_media<MediaKind::Ebml>),
    walked("webm", FileKind::Video, recarved_media<MediaKind::Ebml>),
    walked("mka", FileKind::Audio, recarved_media<MediaKind::Ebml>)};
inline constexpr Format kEbmlFormat =
    format_row(media_class(MediaKind::Ebml), kEbmlExts, 64 * kGiB, kMediaBytes, 4, sniff_ebml,
               carve_ebml, {0, "\x1A\x45\x45"});

}  // namespace tsn
