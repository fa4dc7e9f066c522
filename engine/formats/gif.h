// GIF pictures: the format's row of the table, and the functions of gif.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_gif(ByteView b);
CarveHit carve_gif(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kGifExts[] = {decoded("gif", ImageFormat::Gif)};
inline constexpr Format kGifFormat = format_row(media_class(MediaKind::Gif), kGifExts, 400 * kMiB,
                                                kMediaBytes, 6, sniff_gif, carve_gif, {0, "GII"});

}  // namespace tsn
