#include "engine/internal/formats.h"

namespace tsn {

bool sniff_ogg(ByteView b) {
  // The first page of a stream: beginning-of-stream set, nothing above the known flags.
  return bytes_at(b, 0, "OggS", 4) && b[4] == 0 && (b[5] & ~0x05) == 0x02;
}

CarveHit carve_ogg(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
