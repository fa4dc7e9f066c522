// RIFF files: WAVE sound, AVI films and WebP pictures: the format's row of the table, and the
// functions of riff.cpp it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_riff(ByteView b);
CarveHit carve_riff(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kRiffExts[] = {
    walked("wav", FileKind::Audio, recarved_media<MediaKind::Riff>),
    walked("avi", FileKind::Video, recarved_media<MediaKind::Riff>),
    decoded("webp", ImageFormat::WebP)};
// The largest of its forms: AVI with its continuation parts.
inline constexpr Format kRiffFormat =
    format_row(media_class(MediaKind::Riff), kRiffExts, 64 * kGiB, kMediaBytes, 8, sniff_riff,
               carve_riff, {0, "RII"});

}  // namespace tsn
