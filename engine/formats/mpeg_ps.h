// MPEG program streams: the format's row of the table, and the functions of mpeg_ps.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_mpeg_ps(ByteView b);
CarveHit carve_mpeg_ps(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kMpegPsExts[] = {
    walked("mpg", FileKind::Video, recarved_media<MediaKind::MpegPs>),
    walked("mpeg", FileKind::Video, recarved_media<MediaKind::MpegPs>),
    walked("vob", FileKind::Video, recarved_media<MediaKind::MpegPs>)};
// The pack header is told by its 01 BA.
inline constexpr Format kMpegPsFormat =
    format_row(media_class(MediaKind::MpegPs), kMpegPsExts, 64 * kGiB, kMediaBytes, 4,
               sniff_mpeg_ps, carve_mpeg_ps, {2, "\x01\xBA\xBA"});

}  // namespace tsn
