// TIFF pictures and the camera RAW formats built on them: the format's row of the table, and the
// functions of tiff.cpp it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_tiff(ByteView b);
CarveHit carve_tiff(WindowReader& window, const CarveAt& at);

// TIFF in either byte order and the two variants camera makers write.
inline constexpr Magic kRawMagic[] = {{0x49, 0x49, 0x2A, 0x00},
                                      {0x4D, 0x4D, 0x00, 0x2A},
                                      {0x49, 0x49, 0x52, 0x4F},
                                      {0x49, 0x49, 0x55, 0x00}};
// ORF files also come in the other byte order; without it they would all be damaged.
inline constexpr Magic kOrfMagic[] = {{0x49, 0x49, 0x2A, 0x00},
                                      {0x4D, 0x4D, 0x00, 0x2A},
                                      {0x49, 0x49, 0x52, 0x4F},
                                      {0x49, 0x49, 0x55, 0x00},
                                      {0x49, 0x49, 0x52, 0x53}};
inline constexpr ExtFacts kTiffExts[] = {decoded("tif", ImageFormat::Tiff),
                                         decoded("tiff", ImageFormat::Tiff),
                                         raw("cr2", kRawMagic),
                                         raw("nef", kRawMagic),
                                         raw("arw", kRawMagic),
                                         raw("dng", kRawMagic),
                                         raw("orf", kOrfMagic),
                                         raw("rw2", kRawMagic),
                                         raw("pef", kRawMagic),
                                         raw("srw", kRawMagic),
                                         raw("nrw"),
                                         raw("srf"),
                                         raw("sr2")};
inline constexpr Format kTiffFormat =
    format_row(media_class(MediaKind::Tiff), kTiffExts, kTiffCap, kMediaBytes, 4, sniff_tiff,
               carve_tiff, {0, "IIIMMM"});

}  // namespace tsn
