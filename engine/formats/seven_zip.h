// 7z archives: the format's row of the table, and the functions of seven_zip.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_7z(ByteView b);
CarveHit carve_7z(WindowReader& window, const CarveAt& at);
std::optional<Condition> check_seven_zip(ByteView bytes);

inline constexpr ExtFacts k7zExts[] = {checked("7z", FileKind::Archive, check_seven_zip)};
// The archive check bounds itself.
inline constexpr Format k7zFormat = format_row(document_class(DocKind::SevenZip), k7zExts, kNoCap,
                                               kDocumentBytes, 7, sniff_7z, carve_7z, {0, "7zz"});

}  // namespace tsn
