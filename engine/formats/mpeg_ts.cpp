#include "engine/internal/formats.h"

namespace tsn {
namespace {

// A transport packet that starts a payload unit on one of the table PIDs.
bool packet_at(ByteView b, std::size_t i) {
  return b[i] == 0x47 && b[i + 1] >= 0x40 && b[i + 1] <= 0x7F &&
         (((b[i + 1] & 0x1F) << 8) | b[i + 2]) < 32 && (b[i + 3] & 0x30) != 0;
}

}  // namespace

// Packets of 188 bytes, or of 192 behind a 4-byte timestamp.
bool sniff_mpeg_ts(ByteView b) {
  return packet_at(b, 0) || packet_at(b, 4);
}

CarveHit carve_mpeg_ts(WindowReader&, const CarveAt&) {
  return no_hit();
}

}  // namespace tsn
