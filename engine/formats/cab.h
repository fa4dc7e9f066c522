// Cabinet archives: the format's row of the table, and the functions of cab.cpp
// it names.
#pragma once

#include "engine/internal/documents.h"
#include "engine/internal/formats.h"

namespace tsn {

bool sniff_cab(ByteView b);
CarveHit carve_cab(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kCabExts[] = {
    walked("cab", FileKind::Archive, recarved_document<DocKind::Cab>)};
// A cabinet states its own size, which must fit in the source.
inline constexpr Format kCabFormat =
    format_row(document_class(DocKind::Cab), kCabExts, kNoCap, kDocumentBytes, 8, sniff_cab,
               carve_cab, {0, "MSS"});

}  // namespace tsn
