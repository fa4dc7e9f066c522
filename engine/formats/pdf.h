// PDF documents: the format's row of the table, and the functions of pdf.cpp
// it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_pdf(ByteView b);
CarveHit carve_pdf(WindowReader& window, const CarveAt& at);
std::optional<Condition> check_pdf_file(ByteView bytes);

inline constexpr Magic kPdfMagic[] = {{0x25, 0x50, 0x44, 0x46}};
inline constexpr ExtFacts kPdfExts[] = {
    checked("pdf", FileKind::Document, check_pdf_file, kPdfMagic)};
inline constexpr Format kPdfFormat =
    format_row(document_class(DocKind::Pdf), kPdfExts, 2 * kGiB, kDocumentBytes, 7, sniff_pdf,
               carve_pdf, {0, "%PP"});

}  // namespace tsn
