#include "engine/carve.h"

namespace tsn {

// Documents and media are sniffed already, so a scan reports where they would be carved;
// their walks arrive with their own formats and replace this file.
CarveHit carve_document(WindowReader&, std::uint64_t, DocKind) {
  return no_hit();
}

CarveHit carve_media_file(WindowReader&, std::uint64_t, MediaKind, bool) {
  return no_hit();
}

}  // namespace tsn
