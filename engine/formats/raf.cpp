#include "engine/internal/formats.h"

namespace tsn {

bool sniff_raf(ByteView b) {
  return bytes_at(b, 0, "FUJIFILMCCD-RAW ", 16);
}

CarveHit carve_raf(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
