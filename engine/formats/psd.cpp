#include "engine/internal/formats.h"

namespace tsn {

bool sniff_psd(ByteView b) {
  if (!bytes_at(b, 0, "8BPS", 4) || b.size() < 26) return false;
  const std::uint16_t version = be16(b, 4);
  if (version != 1 && version != 2) return false;
  for (std::size_t i = 6; i < 12; ++i) {
    if (b[i] != 0) return false;
  }
  const std::uint16_t channels = be16(b, 12);
  const std::uint16_t depth = be16(b, 22);
  return channels >= 1 && channels <= 56 &&
         (depth == 1 || depth == 8 || depth == 16 || depth == 32) && be16(b, 24) <= 9 &&
         be32(b, 14) != 0 && be32(b, 18) != 0;
}

CarveHit carve_psd(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
