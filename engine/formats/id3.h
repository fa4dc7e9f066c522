// Sound behind an ID3 tag, carved under the extension of the stream it leads to: the format's row
// of the table, and the functions of id3.cpp it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_id3(ByteView b);
CarveHit carve_id3(WindowReader& window, const CarveAt& at);

inline constexpr Format kId3Format = format_row(media_class(MediaKind::Id3), {}, 4 * kGiB,
                                                kMediaBytes, 4, sniff_id3, carve_id3, {0, "IDD"});

}  // namespace tsn
