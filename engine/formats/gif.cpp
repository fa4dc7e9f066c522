#include "engine/internal/formats.h"

namespace tsn {

bool sniff_gif(ByteView b) {
  if (!bytes_at(b, 0, "GIF87a", 6) && !bytes_at(b, 0, "GIF89a", 6)) return false;
  return le16(b, 6) != 0 && le16(b, 8) != 0;
}

CarveHit carve_gif(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
