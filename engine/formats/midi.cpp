#include "engine/formats/midi.h"

#include <algorithm>

namespace tsn {
namespace {

constexpr std::uint64_t kHeaderBytes = 14;
// Chunks of other kinds may sit between the tracks, but not without end.
constexpr std::uint32_t kMaxChunks = 65536;

bool is_id_char(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

bool sniff_midi(ByteView b) {
  return bytes_at(b, 0, "MThd", 4) && be32(b, 4) == 6 && be16(b, 8) <= 2 && le16(b, 10) != 0;
}

// The header counts the tracks, so the file ends with the last of them; anything after it is
// not the file's, even chunks that look like more.
CarveHit carve_midi(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  auto header = peek_bytes<kHeaderBytes>(window, at.start);
  if (!header) return header.error();
  if (!header.value()) return no_hit();
  const std::uint16_t tracks_wanted = be16(*header.value(), 10);
  std::uint64_t pos = at.start + kHeaderBytes;
  std::uint32_t tracks = 0;
  for (std::uint32_t chunk = 0; chunk < kMaxChunks; ++chunk) {
    if (tracks == tracks_wanted) return carved(pos - at.start, "mid");
    auto chunk_header = peek_bytes<8>(window, pos);
    if (!chunk_header) return chunk_header.error();
    if (!chunk_header.value()) return no_hit();
    const auto& c = *chunk_header.value();
    if (!std::all_of(c.begin(), c.begin() + 4, is_id_char)) return no_hit();
    const std::uint64_t next = saturating_add(pos + 8, be32(c, 4));
    if (next > limit) return no_hit();
    if (bytes_at(c, 0, "MTrk", 4)) ++tracks;
    pos = next;
  }
  return no_hit();
}

}  // namespace tsn
