// MIDI files: the format's row of the table, and the functions of midi.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_midi(ByteView b);
CarveHit carve_midi(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kMidiExts[] = {
    walked("mid", FileKind::Audio, recarved_media<MediaKind::Midi>),
    walked("midi", FileKind::Audio, recarved_media<MediaKind::Midi>)};
inline constexpr Format kMidiFormat =
    format_row(media_class(MediaKind::Midi), kMidiExts, 400 * kMiB, kMediaBytes, 8, sniff_midi,
               carve_midi, {0, "MTT"});

}  // namespace tsn
