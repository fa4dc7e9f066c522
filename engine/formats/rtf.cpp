#include "engine/internal/formats.h"

namespace tsn {

bool sniff_rtf(ByteView b) {
  return bytes_at(b, 0, "{\\rtf1", 6);
}

CarveHit carve_rtf(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
