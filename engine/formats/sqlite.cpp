#include "engine/internal/formats.h"

namespace tsn {

bool sniff_sqlite(ByteView b) {
  // The magic text ends in its own NUL, so all 16 bytes are compared.
  if (!bytes_at(b, 0, "SQLite format 3", 16) || b.size() < 18) return false;
  const std::uint32_t page = be16(b, 16);
  const bool page_ok = page == 1 || (page >= 512 && page <= 32768 && (page & (page - 1)) == 0);
  if (!page_ok || b.size() < 24) return false;
  return b[21] == 64 && b[22] == 32 && b[23] == 32;
}

CarveHit carve_sqlite(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
