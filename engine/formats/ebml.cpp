#include "engine/internal/formats.h"

namespace tsn {

bool sniff_ebml(ByteView b) {
  return bytes_at(b, 0, "\x1A\x45\xDF\xA3", 4);
}

CarveHit carve_ebml(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
