#include "engine/formats/png.h"

#include <algorithm>

namespace tsn {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool is_ascii_letter(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool sniff_png(ByteView b) {
  return bytes_at(b, 0, kPngSignature, sizeof kPngSignature);
}

// Chunk by chunk to IEND; CRCs are left to verification, which decodes the image anyway.
CarveHit png_walk(WindowReader& window, std::uint64_t start, std::uint64_t cap) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(start, cap));
  if (saturating_add(start, 20) > limit) return no_hit();
  std::uint64_t q = start + 8;
  for (;;) {
    auto header = peek_bytes<8>(window, q);
    if (!header) return header.error();
    if (!header.value()) return no_hit();
    const auto& h = *header.value();
    if (!std::all_of(h.begin() + 4, h.end(), is_ascii_letter)) return no_hit();
    const std::uint32_t length = be32(h, 0);
    if (length > cap) return no_hit();
    // q lies inside the source and length is a u32, so this cannot overflow.
    const std::uint64_t next = q + length + 12;
    if (h[4] == 'I' && h[5] == 'E' && h[6] == 'N' && h[7] == 'D') {
      if (next <= limit) return carved(next - start, "png");
      return no_hit();
    }
    if (next + 12 > limit) return no_hit();
    q = next;
  }
}

CarveHit carve_png(WindowReader& window, const CarveAt& at) {
  return png_walk(window, at.start, at.cap);
}

}  // namespace tsn
