#include "engine/internal/formats.h"

namespace tsn {

bool sniff_id3(ByteView b) {
  return bytes_at(b, 0, "ID3", 3) && b[3] >= 2 && b[3] <= 4 && b[4] != 0xFF && b[6] < 0x80 &&
         b[7] < 0x80 && b[8] < 0x80 && b[9] < 0x80;
}

CarveHit carve_id3(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
