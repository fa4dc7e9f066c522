#include "engine/internal/formats.h"

namespace tsn {

bool sniff_bmp(ByteView b) {
  if (!bytes_at(b, 0, "BM", 2) || b.size() < 30) return false;
  const std::uint32_t header = le32(b, 14);
  if (header != 12 && header != 40 && header != 52 && header != 56 && header != 64 &&
      header != 108 && header != 124) {
    return false;
  }
  if (le32(b, 6) != 0) return false;
  const std::uint32_t data_offset = le32(b, 10);
  if (data_offset >= le32(b, 2) || data_offset < header + 14) return false;
  const std::size_t at_planes = header == 12 ? 22 : 26;
  const std::uint16_t planes = le16(b, at_planes);
  const std::uint16_t bits = le16(b, at_planes + 2);
  const bool bits_ok =
      bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  return planes == 1 && bits_ok;
}

CarveHit carve_bmp(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
