#include "engine/formats/aiff.h"

#include <algorithm>
#include <optional>

namespace tsn {
namespace {

// The form's header and its first chunk's header; what the chunks hold, the form's structure
// does not account for.
constexpr std::uint64_t kFormHeaders = 20;
// More chunks than any writer puts in a sound; each costs a header.
constexpr int kMaxChunks = 4096;

bool is_chunk_char(std::uint8_t c) {
  return c >= 0x20 && c <= 0x7E;
}

// How far the form's chunks, from 12 to `to` counted from the start, vouch for its bytes. The
// header where a chunk ends proves its size, and the form's end proves a last chunk that
// reaches it, but not a sound's data: a recorder writes that size before the samples and
// fixes it only once it is done, so a recording cut off by power loss is vouched for only up
// to its samples, and what it declared past them may hold the files written after it.
Result<std::uint64_t> vouched_chunks(WindowReader& window, std::uint64_t start, std::uint64_t to) {
  std::uint64_t unproven = 12;
  bool sized_ahead = false;
  std::uint64_t pos = 12;
  for (int chunks = 0; pos + 8 <= to && chunks < kMaxChunks; ++chunks) {
    auto header = peek_bytes<8>(window, start + pos);
    if (!header) return header.error();
    if (!header.value()) break;
    const auto& h = *header.value();
    if (!std::all_of(h.begin(), h.begin() + 4, is_chunk_char)) break;
    const std::uint32_t size = be32(h, 4);
    const std::uint64_t end = pos + 8 + std::uint64_t{size};
    // This header proves the chunk before it; nothing proves its own size.
    if (end > to) return pos + 8;
    unproven = pos + 8;
    sized_ahead = bytes_at(h, 0, "SSND", 4);
    pos = end + (size & 1);
  }
  return pos + 8 > to && !sized_ahead ? to : unproven;
}

}  // namespace

// The header-sized form rules that RIFF shares (riff.cpp).
std::optional<std::uint64_t> sized_form_length(ByteView header, bool big_endian,
                                               std::uint64_t room);

bool sniff_aiff(ByteView b) {
  return bytes_at(b, 0, "FORM", 4) && (bytes_at(b, 8, "AIFF", 4) || bytes_at(b, 8, "AIFC", 4)) &&
         be32(b, 4) > 11;
}

// Compressed or not, the form is the same container and the files go by one name.
CarveHit carve_aiff(WindowReader& window, const CarveAt& at) {
  auto header = peek_bytes<20>(window, at.start);
  if (!header) return header.error();
  if (!header.value()) return no_hit();
  const ByteView h = *header.value();
  auto length = sized_form_length(h, true, window.source().size() - at.start);
  if (!length || *length > at.cap) return no_hit();
  auto vouched = vouched_chunks(window, at.start, std::min(*length, 8 + std::uint64_t{be32(h, 4)}));
  if (!vouched) return vouched.error();
  return vouching(Carved{*length, "aif", std::nullopt, kFormHeaders}, vouched.value());
}

}  // namespace tsn
