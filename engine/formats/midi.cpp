#include "engine/internal/formats.h"

namespace tsn {

bool sniff_midi(ByteView b) {
  return bytes_at(b, 0, "MThd", 4) && be32(b, 4) == 6 && be16(b, 8) <= 2 && le16(b, 10) != 0;
}

CarveHit carve_midi(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
