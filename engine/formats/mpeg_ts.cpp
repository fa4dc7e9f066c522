#include "engine/formats/mpeg_ts.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace tsn {
namespace {

constexpr std::uint8_t kSync = 0x47;

// A transport packet that starts a payload unit on one of the table PIDs.
bool packet_at(ByteView b, std::size_t i) {
  return b[i] == kSync && b[i + 1] >= 0x40 && b[i + 1] <= 0x7F &&
         (((b[i + 1] & 0x1F) << 8) | b[i + 2]) < 32 && (b[i + 3] & 0x30) != 0;
}

struct PacketForm {
  std::uint64_t size;
  // Where the sync byte sits in each packet: behind the 4-byte timestamp of 192-byte packets.
  std::uint64_t sync;
  std::string_view ext;
};

constexpr PacketForm kPlain{188, 0, "ts"};
constexpr PacketForm kStamped{192, 4, "mts"};

// Noise and payload bytes are the sync value one time in 256, so a single sync byte proves
// nothing in the deep pass.
constexpr std::uint64_t kMinPackets = 64;

Result<bool> sync_at(WindowReader& window, std::uint64_t offset) {
  auto byte = window.byte_at(offset);
  if (!byte) return byte.error();
  return byte.value() == kSync;
}

// The packet size, proven by the sync byte of a second packet; a found file's own bytes may
// hold a single packet, so there its first sync byte is enough.
Result<std::optional<PacketForm>> packet_form(WindowReader& window, std::uint64_t start,
                                              bool verify) {
  std::optional<PacketForm> none;
  for (const PacketForm& form : {kStamped, kPlain}) {
    auto first = sync_at(window, saturating_add(start, form.sync));
    if (!first) return first.error();
    if (!first.value()) continue;
    auto second = sync_at(window, saturating_add(start, form.size + form.sync));
    if (!second) return second.error();
    if (second.value()) return std::optional{form};
  }
  if (!verify) return none;
  for (const PacketForm& form : {kPlain, kStamped}) {
    auto first = sync_at(window, saturating_add(start, form.sync));
    if (!first) return first.error();
    if (first.value()) return std::optional{form};
  }
  return none;
}

}  // namespace

// Packets of 188 bytes, or of 192 behind a 4-byte timestamp.
bool sniff_mpeg_ts(ByteView b) {
  return packet_at(b, 0) || packet_at(b, 4);
}

// Packets follow one another with nothing between, so the stream ends at the first packet
// without its sync byte; a file is always a whole number of packets.
CarveHit carve_mpeg_ts(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  auto form = packet_form(window, at.start, at.verify);
  if (!form) return form.error();
  if (!form.value()) return no_hit();
  const PacketForm& f = *form.value();
  if (saturating_add(at.start, f.size) > limit) return no_hit();
  std::uint64_t pos = at.start;
  std::uint64_t packets = 0;
  // pos + f.size stays within the limit, which lies inside the source: no overflow.
  while (pos + f.size <= limit) {
    auto sync = sync_at(window, pos + f.sync);
    if (!sync) return sync.error();
    if (!sync.value()) break;
    ++packets;
    pos += f.size;
  }
  if (packets < (at.verify ? 1 : kMinPackets)) return no_hit();
  return carved(pos - at.start, f.ext);
}

}  // namespace tsn
