// Rich text documents: the format's row of the table, and the functions of rtf.cpp
// it names.
#pragma once

#include "engine/internal/documents.h"
#include "engine/internal/formats.h"

namespace tsn {

bool sniff_rtf(ByteView b);
CarveHit carve_rtf(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kRtfExts[] = {
    walked("rtf", FileKind::Document, recarved_document<DocKind::Rtf>)};
inline constexpr Format kRtfFormat =
    format_row(document_class(DocKind::Rtf), kRtfExts, 256 * kMiB, kDocumentBytes, 6, sniff_rtf,
               carve_rtf, {0, "{\\\\"});

}  // namespace tsn
