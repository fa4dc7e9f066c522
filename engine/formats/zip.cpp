#include "engine/internal/formats.h"

namespace tsn {

// A local file header whose version and method a real archiver writes.
bool sniff_zip(ByteView b) {
  if (!bytes_at(b, 0, "PK\x03\x04", 4) || b.size() < 10 || le16(b, 4) >= 64) return false;
  const std::uint16_t method = le16(b, 8);
  return method <= 10 || method == 12 || method == 14 || method == 18 || method == 19 ||
         (method >= 93 && method <= 99);
}

CarveHit carve_zip(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
