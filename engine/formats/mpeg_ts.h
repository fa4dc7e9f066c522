// MPEG transport streams: the format's row of the table, and the functions of mpeg_ts.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_mpeg_ts(ByteView b);
CarveHit carve_mpeg_ts(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kMpegTsExts[] = {
    walked("ts", FileKind::Video, recarved_media<MediaKind::MpegTs>),
    walked("mts", FileKind::Video, recarved_media<MediaKind::MpegTs>),
    walked("m2ts", FileKind::Video, recarved_media<MediaKind::MpegTs>)};
// A packet may stand behind a 4-byte timestamp.
inline constexpr Format kMpegTsFormat =
    format_row(media_class(MediaKind::MpegTs), kMpegTsExts, 64 * kGiB, kMediaBytes, 1,
               sniff_mpeg_ts, carve_mpeg_ts, {0, "G\x40\x7F"}, {4, "\x47\x40\x7F"});

}  // namespace tsn
