// MPEG audio and ADTS streams: the format's row of the table, and the functions of mpeg_audio.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_mpeg_audio(ByteView b);
CarveHit carve_mpeg_audio(WindowReader& window, const CarveAt& at);
bool sniff_adts(ByteView b);

// A stream behind an ID3 tag is carved under these too.
inline constexpr ExtFacts kMpegAudioExts[] = {
    walked("mp3", FileKind::Audio, recarved_media<MediaKind::Id3, MediaKind::MpegAudio>),
    walked("mp2", FileKind::Audio, recarved_media<MediaKind::Id3, MediaKind::MpegAudio>),
    walked("mp1", FileKind::Audio, recarved_media<MediaKind::Id3, MediaKind::MpegAudio>),
    walked("aac", FileKind::Audio, recarved_media<MediaKind::Id3, MediaKind::Adts>)};
// Told by the eleven or twelve sync bits of a frame. ADTS streams are carved as "aac", which
// the MPEG audio row holds.
inline constexpr Format kMpegAudioFormat =
    format_row(media_class(MediaKind::MpegAudio), kMpegAudioExts, 4 * kGiB, kMediaBytes, 1,
               sniff_mpeg_audio, carve_mpeg_audio, {0, "\xFF\xE0\xFF"});
inline constexpr Format kAdtsFormat =
    format_row(media_class(MediaKind::Adts), {}, 4 * kGiB, kMediaBytes, 1, sniff_adts,
               carve_mpeg_audio, {0, "\xFF\xE0\xFF"});

}  // namespace tsn
