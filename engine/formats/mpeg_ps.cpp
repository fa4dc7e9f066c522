#include "engine/formats/mpeg_ps.h"

#include <algorithm>
#include <optional>

namespace tsn {
namespace {

constexpr std::uint8_t kPack = 0xBA;
constexpr std::uint8_t kEndCode = 0xB9;
constexpr std::uint8_t kSystemHeader = 0xBB;

// Private stream 1 and the audio and video streams: what makes the packs a movie rather than
// padding around nothing.
bool is_elementary(std::uint8_t id) {
  return id == 0xBD || (id >= 0xC0 && id <= 0xEF);
}

struct Unit {
  // 0 for a pack header of neither version.
  std::uint64_t length = 0;
  bool pack = false;
  bool elementary = false;
  // The end code: nothing after it is the stream's.
  bool last = false;
};

// The unit that starts at pos, or nullopt where the stream stops.
Result<std::optional<Unit>> unit_at(WindowReader& window, std::uint64_t pos) {
  std::optional<Unit> none;
  auto prefix = peek_u32(window, pos);
  if (!prefix) return prefix.error();
  if (!prefix.value() || (*prefix.value() & 0x00FFFFFF) != 0x010000) return none;
  const auto id = static_cast<std::uint8_t>(*prefix.value() >> 24);
  if (id == kEndCode) return std::optional{Unit{.length = 4, .last = true}};
  if (id == kPack) {
    auto header = peek_bytes<14>(window, pos);
    if (!header) return header.error();
    if (!header.value()) return none;
    const auto& h = *header.value();
    Unit pack{.pack = true};
    // Stuffing bytes follow an MPEG-2 pack header; an MPEG-1 one has a fixed size.
    if ((h[4] & 0xC0) == 0x40) {
      pack.length = 14 + (h[13] & 7);
    } else if ((h[4] & 0xF0) == 0x20) {
      pack.length = 12;
    }
    return std::optional{pack};
  }
  if (id < kSystemHeader) return none;
  auto header = peek_bytes<6>(window, pos);
  if (!header) return header.error();
  if (!header.value()) return none;
  return std::optional{
      Unit{.length = 6 + std::uint64_t{be16(*header.value(), 4)}, .elementary = is_elementary(id)}};
}

}  // namespace

bool sniff_mpeg_ps(ByteView b) {
  if (!bytes_at(b, 0, "\0\0\x01\xBA", 4)) return false;
  return (b[4] & 0xC4) == 0x44 || (b[4] & 0xF1) == 0x21;
}

// Packs, system headers and packets each state their own length, so the walk steps from start
// code to start code until one is missing, the end code is reached or the next unit would pass
// the limit. Packs and headers alone, with no stream packet among them, are not a movie.
CarveHit carve_mpeg_ps(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  std::uint64_t pos = at.start;
  std::uint64_t packs = 0;
  bool elementary = false;
  for (;;) {
    auto unit = unit_at(window, pos);
    if (!unit) return unit.error();
    if (!unit.value()) break;
    const Unit& u = *unit.value();
    if (u.pack) ++packs;
    // A pack of neither version counts as seen but ends the stream before it.
    if (u.length == 0) break;
    elementary = elementary || u.elementary;
    // pos lies inside the source and a unit is at most 65,541 bytes: no overflow.
    if (pos + u.length > limit) break;
    pos += u.length;
    if (u.last) break;
  }
  if (!elementary || packs < (at.verify ? 1u : 2u)) return no_hit();
  return carved(pos - at.start, "mpg");
}

}  // namespace tsn
