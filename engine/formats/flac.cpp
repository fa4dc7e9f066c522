#include "engine/internal/formats.h"

namespace tsn {

bool sniff_flac(ByteView b) {
  return bytes_at(b, 0, "fLaC", 4) && (b[4] & 0x7F) == 0 && b[5] == 0 && b[6] == 0 && b[7] == 0x22;
}

CarveHit carve_flac(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
