#include "engine/internal/formats.h"

namespace tsn {

bool sniff_asf(ByteView b) {
  static constexpr std::uint8_t kHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66,
                                                     0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA,
                                                     0x00, 0x62, 0xCE, 0x6C};
  return bytes_at(b, 0, kHeaderObject, 16);
}

CarveHit carve_asf(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
