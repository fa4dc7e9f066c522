#include "engine/internal/formats.h"

namespace tsn {

bool sniff_flv(ByteView b) {
  return bytes_at(b, 0, "FLV\x01", 4) && (b[4] & ~0x05) == 0 && be32(b, 5) == 9 && be32(b, 9) == 0;
}

CarveHit carve_flv(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
