#include "engine/internal/formats.h"

namespace tsn {

bool sniff_mpeg_ps(ByteView b) {
  if (!bytes_at(b, 0, "\0\0\x01\xBA", 4)) return false;
  return (b[4] & 0xC4) == 0x44 || (b[4] & 0xF1) == 0x21;
}

CarveHit carve_mpeg_ps(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
