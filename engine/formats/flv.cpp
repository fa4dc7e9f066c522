#include "engine/formats/flv.h"

#include <algorithm>

namespace tsn {
namespace {

// The 9-byte header and the previous-tag-size field before the first tag, which is 0.
constexpr std::uint64_t kFirstTag = 13;
constexpr std::uint64_t kTagHeader = 11;

bool is_tag_header(ByteView h) {
  const std::uint8_t type = h[0] & 0x1F;
  // Bit 5 marks a filtered (encrypted) tag, which is walked like any other.
  if ((h[0] & 0xC0) != 0 || (type != 8 && type != 9 && type != 18)) return false;
  return h[8] == 0 && h[9] == 0 && h[10] == 0;
}

}  // namespace

bool sniff_flv(ByteView b) {
  return bytes_at(b, 0, "FLV\x01", 4) && (b[4] & ~0x05) == 0 && be32(b, 5) == 9 && be32(b, 9) == 0;
}

// Each tag is followed by its own size, so a tag proves itself by the back-pointer after it;
// the file ends after the last tag whose back-pointer holds. Nothing states the file's length.
CarveHit carve_flv(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  std::uint64_t pos = saturating_add(at.start, kFirstTag);
  std::uint64_t tags = 0;
  for (;;) {
    auto header = peek_bytes<kTagHeader>(window, pos);
    if (!header) return header.error();
    if (!header.value() || !is_tag_header(*header.value())) break;
    // The data size: the 24 bits after the type byte.
    const std::uint32_t data = be32(*header.value(), 0) & 0xFFFFFF;
    // pos lies inside the source and data is below 2^24, so these cannot overflow.
    const std::uint64_t back_pointer = pos + kTagHeader + data;
    const std::uint64_t tag_end = back_pointer + 4;
    if (tag_end > limit) break;
    auto size = peek_bytes<4>(window, back_pointer);
    if (!size) return size.error();
    if (!size.value() || be32(*size.value(), 0) != data + kTagHeader) break;
    ++tags;
    pos = tag_end;
  }
  if (tags < (at.verify ? 1u : 2u)) return no_hit();
  return carved(pos - at.start, "flv");
}

}  // namespace tsn
