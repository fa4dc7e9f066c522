#include "engine/internal/formats.h"

namespace tsn {

bool sniff_cfb(ByteView b) {
  static constexpr std::uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (!bytes_at(b, 0, kMagic, 8) || b.size() < 32) return false;
  const std::uint16_t major = le16(b, 26);
  const std::uint16_t shift = le16(b, 30);
  const bool sectors_fit = (major == 3 && shift == 9) || (major == 4 && shift == 12);
  return sectors_fit && le16(b, 28) == 0xFFFE;
}

CarveHit carve_cfb(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
