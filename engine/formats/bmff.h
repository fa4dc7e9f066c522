// ISO base media files: HEIF photos, camera RAW of the newer kind, and films: the format's row of
// the table, and the functions of bmff.cpp it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_bmff(ByteView b);
CarveHit carve_bmff(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kBmffExts[] = {boxed("heic", FileKind::Photo, ImageToolUse::Verdict),
                                         boxed("heif", FileKind::Photo, ImageToolUse::Verdict),
                                         boxed("avif", FileKind::Photo, ImageToolUse::Verdict),
                                         boxed("cr3", FileKind::Photo, ImageToolUse::Preview),
                                         boxed("mp4", FileKind::Video),
                                         boxed("mov", FileKind::Video),
                                         boxed("m4v", FileKind::Video),
                                         boxed("3gp", FileKind::Video),
                                         boxed("insv", FileKind::Video),
                                         boxed("lrv", FileKind::Video)};
// The box type "ftyp" follows the 4-byte box size.
inline constexpr Format kBmffFormat =
    format_row({SniffClass::Bmff}, kBmffExts, kBmffCap, 12, 4, sniff_bmff, carve_bmff, {4, "ftt"});

}  // namespace tsn
