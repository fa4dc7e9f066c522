// ZIP archives and the documents built on them: the format's row of the table, and the functions of
// zip.cpp it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_zip(ByteView b);
CarveHit carve_zip(WindowReader& window, const CarveAt& at);
std::optional<Condition> check_zip_file(ByteView bytes);
// For names that other programs' files go by too: only a file that opens as a ZIP is judged.
std::optional<Condition> check_zip_after_signature(ByteView bytes);

inline constexpr Magic kZipMagic[] = {{0x50, 0x4B, 0x03, 0x04}};
inline constexpr ExtFacts kZipExts[] = {
    checked("zip", FileKind::Archive, check_zip_file, kZipMagic),
    checked("docx", FileKind::Document, check_zip_file, kZipMagic),
    checked("xlsx", FileKind::Document, check_zip_file, kZipMagic),
    checked("pptx", FileKind::Document, check_zip_file, kZipMagic),
    checked("pages", FileKind::Document, check_zip_after_signature, kZipMagic),
    checked("numbers", FileKind::Document, check_zip_after_signature, kZipMagic),
    checked("key", FileKind::Document, check_zip_after_signature, kZipMagic),
    checked("vsdx", FileKind::Document, check_zip_file),
    checked("odt", FileKind::Document, check_zip_file),
    checked("ods", FileKind::Document, check_zip_file),
    checked("odp", FileKind::Document, check_zip_file),
    checked("odg", FileKind::Document, check_zip_file),
    checked("epub", FileKind::Document, check_zip_file),
    checked("apk", FileKind::Archive, check_zip_file),
    checked("jar", FileKind::Archive, check_zip_file)};
inline constexpr Format kZipFormat =
    format_row(document_class(DocKind::Zip), kZipExts, 64 * kGiB, kDocumentBytes, 4, sniff_zip,
               carve_zip, {0, "PKK"});

}  // namespace tsn
