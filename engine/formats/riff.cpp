#include "engine/internal/formats.h"

namespace tsn {

bool sniff_riff(ByteView b) {
  if (!bytes_at(b, 0, "RIFF", 4)) return false;
  if (!bytes_at(b, 8, "WAVE", 4) && !bytes_at(b, 8, "AVI ", 4) && !bytes_at(b, 8, "WEBP", 4)) {
    return false;
  }
  return le32(b, 4) > 11;
}

CarveHit carve_riff(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
