// Compound files: the older office documents, messages and installers: the format's row of the
// table, and the functions of cfb.cpp it names.
#pragma once

#include "engine/internal/formats.h"

namespace tsn {

bool sniff_cfb(ByteView b);
CarveHit carve_cfb(WindowReader& window, const CarveAt& at);
std::optional<Condition> check_compound(ByteView bytes);

// "ole" names a compound file of no known application: a document of some program.
inline constexpr ExtFacts kCfbExts[] = {checked("doc", FileKind::Document, check_compound),
                                        checked("xls", FileKind::Document, check_compound),
                                        checked("ppt", FileKind::Document, check_compound),
                                        checked("msg", FileKind::Document, check_compound),
                                        checked("vsd", FileKind::Document, check_compound),
                                        checked("pub", FileKind::Document, check_compound),
                                        checked("msi", FileKind::Archive, check_compound),
                                        checked("ole", FileKind::Document, check_compound)};
inline constexpr Format kCfbFormat =
    format_row(document_class(DocKind::Cfb), kCfbExts, 16 * kGiB, kDocumentBytes, 8, sniff_cfb,
               carve_cfb, {0, "\xD0\xCF\xCF"});

}  // namespace tsn
