#include "engine/internal/formats.h"

namespace tsn {

bool sniff_pdf(ByteView b) {
  return bytes_at(b, 0, "%PDF-1.", 7) || bytes_at(b, 0, "%PDF-2.", 7);
}

CarveHit carve_pdf(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
