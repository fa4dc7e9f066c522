#include "engine/internal/formats.h"

namespace tsn {

bool sniff_rar5(ByteView b) {
  return bytes_at(b, 0, "Rar!\x1A\x07\x01\x00", 8);
}

bool sniff_rar4(ByteView b) {
  return bytes_at(b, 0, "Rar!\x1A\x07\x00", 7);
}

CarveHit carve_rar4(WindowReader&, const CarveAt&) {
  return no_hit();
}

CarveHit carve_rar5(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
