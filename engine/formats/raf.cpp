#include "engine/formats/raf.h"

#include <algorithm>

namespace tsn {
namespace {

// The fixed header, and where in it the three regions are named: the embedded JPEG, the
// metadata container and the raw data, each as a big-endian offset and length.
constexpr std::uint64_t kHeaderSize = 108;
constexpr std::size_t kRegionFields[] = {84, 92, 100};
// A JPEG shorter than its start-of-image marker and one more marker is not a preview.
constexpr std::uint32_t kMinJpeg = 4;

}  // namespace

bool sniff_raf(ByteView b) {
  return bytes_at(b, 0, "FUJIFILMCCD-RAW ", 16);
}

// The header names every region of the file, so the file ends where the furthest one does;
// the embedded JPEG must be where the header says.
CarveHit carve_raf(WindowReader& window, const CarveAt& at) {
  auto head = read_range_vec(window, at.start, kHeaderSize);
  if (!head) return head.error();
  if (!head.value()) return no_hit();
  const Bytes& h = *head.value();
  const std::uint32_t jpeg_offset = be32(h, kRegionFields[0]);
  if (jpeg_offset < kHeaderSize || be32(h, kRegionFields[0] + 4) < kMinJpeg) return no_hit();
  std::uint64_t end = kHeaderSize;
  for (std::size_t field : kRegionFields) {
    const std::uint64_t offset = be32(h, field);
    const std::uint64_t length = be32(h, field + 4);
    if (length == 0) continue;
    if (offset < kHeaderSize || offset + length > at.cap) return no_hit();
    end = std::max(end, offset + length);
  }
  if (saturating_add(at.start, end) > window.source().size()) return no_hit();
  auto marker = peek_bytes<3>(window, at.start + jpeg_offset);
  if (!marker) return marker.error();
  const std::uint8_t soi[3] = {0xFF, 0xD8, 0xFF};
  if (!marker.value() || !bytes_at(*marker.value(), 0, soi, 3)) return no_hit();
  return carved(end, "raf");
}

}  // namespace tsn
