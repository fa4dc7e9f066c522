// RAR archives of both generations: the format's row of the table, and the functions of rar.cpp
// it names.
#pragma once

#include "engine/internal/documents.h"
#include "engine/internal/formats.h"

namespace tsn {

bool sniff_rar4(ByteView b);
CarveHit carve_rar4(WindowReader& window, const CarveAt& at);
bool sniff_rar5(ByteView b);
CarveHit carve_rar5(WindowReader& window, const CarveAt& at);

// Both generations are carved as "rar"; the row of the older holds it.
inline constexpr ExtFacts kRarExts[] = {
    walked("rar", FileKind::Archive, recarved_document<DocKind::Rar5, DocKind::Rar4>)};
inline constexpr Format kRar5Format =
    format_row(document_class(DocKind::Rar5), {}, 64 * kGiB, kDocumentBytes, 8, sniff_rar5,
               carve_rar5, {0, "Raa"});
inline constexpr Format kRar4Format =
    format_row(document_class(DocKind::Rar4), kRarExts, 64 * kGiB, kDocumentBytes, 7, sniff_rar4,
               carve_rar4, {0, "Raa"});

}  // namespace tsn
