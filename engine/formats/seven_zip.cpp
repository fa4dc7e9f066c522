#include "engine/internal/formats.h"

namespace tsn {

bool sniff_7z(ByteView b) {
  static constexpr std::uint8_t kMagic[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  return b.size() >= 7 && bytes_at(b, 0, kMagic, 6) && b[6] == 0;
}

CarveHit carve_7z(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
