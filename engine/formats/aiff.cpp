#include "engine/internal/formats.h"

namespace tsn {

bool sniff_aiff(ByteView b) {
  return bytes_at(b, 0, "FORM", 4) && (bytes_at(b, 8, "AIFF", 4) || bytes_at(b, 8, "AIFC", 4)) &&
         be32(b, 4) > 11;
}

CarveHit carve_aiff(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
