// SQLite databases: the format's row of the table, and the functions of sqlite.cpp
// it names.
#pragma once

#include "engine/internal/documents.h"
#include "engine/internal/formats.h"

namespace tsn {

bool sniff_sqlite(ByteView b);
CarveHit carve_sqlite(WindowReader& window, const CarveAt& at);

inline constexpr ExtFacts kSqliteExts[] = {
    walked("sqlite", FileKind::Document, recarved_document<DocKind::Sqlite>)};
inline constexpr Format kSqliteFormat =
    format_row(document_class(DocKind::Sqlite), kSqliteExts, 64 * kGiB, kDocumentBytes, 16,
               sniff_sqlite, carve_sqlite, {0, "SQQ"});

}  // namespace tsn
