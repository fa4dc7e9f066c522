#include "engine/internal/formats.h"

namespace tsn {

bool sniff_cab(ByteView b) {
  if (!bytes_at(b, 0, "MSCF\0\0\0\0", 8) || b.size() < 26) return false;
  return b[24] == 3 && b[25] == 1;
}

CarveHit carve_cab(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
