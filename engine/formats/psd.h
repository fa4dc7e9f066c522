// Photoshop images: the format's row of the table, and the functions of psd.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"
#include "engine/internal/media.h"

namespace tsn {

bool sniff_psd(ByteView b);
CarveHit carve_psd(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kPsdExts[] = {
    walked("psd", FileKind::Photo, recarved_media<MediaKind::Psd>),
    walked("psb", FileKind::Photo, recarved_media<MediaKind::Psd>)};
inline constexpr Format kPsdFormat = format_row(media_class(MediaKind::Psd), kPsdExts, 4 * kGiB,
                                                kMediaBytes, 10, sniff_psd, carve_psd, {0, "8BB"});

}  // namespace tsn
