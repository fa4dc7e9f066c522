#include "engine/formats/gif.h"

#include <algorithm>

namespace tsn {
namespace {

// Bytes of a colour table whose size code is the low three bits of a packed field.
std::uint64_t colour_table_bytes(std::uint8_t packed) {
  return (packed & 0x80) != 0 ? 3ull << ((packed & 7) + 1) : 0;
}

enum class Step { Ok, Lost };

// Past a chain of data sub-blocks to the byte after its terminator. Each length byte is read
// through the window, so a large image costs one refill per megabyte.
Result<Step> skip_sub_blocks(WindowReader& window, std::uint64_t& pos, std::uint64_t limit) {
  for (;;) {
    if (pos >= limit) return Step::Lost;
    auto n = window.byte_at(pos);
    if (!n) return n.error();
    if (!n.value()) return Step::Lost;
    pos = saturating_add(pos, std::uint64_t{*n.value()} + 1);
    if (*n.value() == 0) break;
  }
  return pos >= limit ? Step::Lost : Step::Ok;
}

// Past an image descriptor, its local colour table and its compressed data.
Result<Step> skip_image(WindowReader& window, std::uint64_t& pos, std::uint64_t limit) {
  auto descriptor = peek_bytes<10>(window, pos);
  if (!descriptor) return descriptor.error();
  if (!descriptor.value()) return Step::Lost;
  pos = saturating_add(pos + 10, colour_table_bytes((*descriptor.value())[9]));
  if (pos >= limit) return Step::Lost;
  auto code_size = window.byte_at(pos);
  if (!code_size) return code_size.error();
  if (!code_size.value() || *code_size.value() < 1 || *code_size.value() > 12) return Step::Lost;
  pos += 1;
  return skip_sub_blocks(window, pos, limit);
}

}  // namespace

bool sniff_gif(ByteView b) {
  if (!bytes_at(b, 0, "GIF87a", 6) && !bytes_at(b, 0, "GIF89a", 6)) return false;
  return le16(b, 6) != 0 && le16(b, 8) != 0;
}

// A GIF states no length: it is walked block by block to its trailer, and only a file with at
// least one image counts.
CarveHit carve_gif(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  auto screen = peek_bytes<7>(window, saturating_add(at.start, 6));
  if (!screen) return screen.error();
  if (!screen.value()) return no_hit();
  std::uint64_t pos = saturating_add(at.start + 13, colour_table_bytes((*screen.value())[4]));
  std::uint64_t images = 0;
  while (pos < limit) {
    auto block = window.byte_at(pos);
    if (!block) return block.error();
    if (!block.value()) return no_hit();
    Result<Step> step = Step::Lost;
    switch (*block.value()) {
      case 0x21:
        pos += 2;
        step = skip_sub_blocks(window, pos, limit);
        break;
      case 0x2C:
        step = skip_image(window, pos, limit);
        ++images;
        break;
      case 0x3B:
        if (images == 0) return no_hit();
        return carved(pos - at.start + 1, "gif");
      default:
        return no_hit();
    }
    if (!step) return step.error();
    if (step.value() == Step::Lost) return no_hit();
  }
  return no_hit();
}

}  // namespace tsn
