#include <algorithm>
#include <cstring>

#include "engine/internal/formats.h"

namespace tsn {
namespace {

// More length-bearing segments than any real JPEG has; beyond it the data is not a JPEG.
constexpr std::uint32_t kMaxSegments = 4096;

enum class ScanEnd { Marker, NotJpeg };

// Searches entropy-coded data from `pos` for the marker that ends it, a window at a time.
// Stuffed FF 00 and restart markers belong to the data. Most of a photo's bytes pass through
// here, so each window is searched to its end before the next is asked for.
Result<ScanEnd> find_scan_end(WindowReader& window, std::uint64_t pos, std::uint64_t end,
                              std::uint64_t& marker) {
  while (pos < end) {
    auto w = window.window_at(pos);
    if (!w) return w.error();
    if (w.value().empty()) return ScanEnd::NotJpeg;
    const std::uint64_t base = pos;
    const std::span<const std::uint8_t> bytes =
        w.value().first(std::min<std::uint64_t>(w.value().size(), end - pos));
    std::size_t i = 0;
    for (;;) {
      const void* hit = std::memchr(bytes.data() + i, 0xFF, bytes.size() - i);
      if (hit == nullptr) {
        pos = base + bytes.size();
        break;
      }
      const std::size_t ff = static_cast<const std::uint8_t*>(hit) - bytes.data();
      if (base + ff + 1 >= end) return ScanEnd::NotJpeg;
      std::uint8_t next;
      if (ff + 1 < bytes.size()) {
        next = bytes[ff + 1];
      } else {
        // The FF is the window's last byte; the byte after it starts the next window.
        auto b = window.byte_at(base + ff + 1);
        if (!b) return b.error();
        if (!b.value()) return ScanEnd::NotJpeg;
        next = *b.value();
      }
      if (next != 0x00 && (next < 0xD0 || next > 0xD7) && next != 0xFF) {
        marker = base + ff;
        return ScanEnd::Marker;
      }
      // Stuffing and restart markers are skipped whole; after FF FF the second FF may
      // begin the marker.
      i = next == 0xFF ? ff + 1 : ff + 2;
      if (i >= bytes.size()) {
        // The window may have moved for the byte after the FF; go on from the source offset.
        pos = base + i;
        break;
      }
    }
  }
  return ScanEnd::NotJpeg;
}

}  // namespace

JpegEnd jpeg_end(WindowReader& window, std::uint64_t start, std::uint64_t cap) {
  const std::optional<std::uint64_t> not_jpeg;
  const std::uint64_t end = std::min(saturating_add(start, cap), window.source().size());
  if (saturating_add(start, 4) > end) return not_jpeg;
  std::uint64_t pos = start + 2;
  bool scan_seen = false;
  std::uint32_t segments = 0;
  while (pos + 2 <= end) {
    auto marker = peek_bytes<2>(window, pos);
    if (!marker) return marker.error();
    if (!marker.value() || (*marker.value())[0] != 0xFF) return not_jpeg;
    const std::uint8_t m = (*marker.value())[1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
    } else if (m == 0xFF) {
      pos += 1;
    } else if (m == 0xD9) {
      if (!scan_seen) return not_jpeg;
      return std::optional<std::uint64_t>{pos + 2 - start};
    } else if (m >= 0xC0) {
      if (++segments > kMaxSegments) return not_jpeg;
      auto len_bytes = peek_bytes<2>(window, saturating_add(pos, 2));
      if (!len_bytes) return len_bytes.error();
      if (!len_bytes.value()) return not_jpeg;
      const std::uint16_t len = be16(*len_bytes.value(), 0);
      if (len < 2) return not_jpeg;
      const std::uint64_t next = saturating_add(pos, 2 + std::uint64_t{len});
      if (m != 0xDA) {
        pos = next;
        continue;
      }
      if (next >= end) return not_jpeg;
      std::uint64_t found = 0;
      auto scan = find_scan_end(window, next, end, found);
      if (!scan) return scan.error();
      if (scan.value() == ScanEnd::NotJpeg) return not_jpeg;
      pos = found;
      scan_seen = true;
    } else {
      return not_jpeg;
    }
  }
  return not_jpeg;
}

bool sniff_jpeg(ByteView b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return false;
  const std::uint8_t m = b[3];
  const bool app = m >= 0xE0 && m <= 0xEF;
  return app || m == 0xC0 || m == 0xC2 || m == 0xC4 || m == 0xDB || m == 0xFE;
}

CarveHit carve_jpeg(WindowReader& window, const CarveAt& at) {
  auto len = jpeg_end(window, at.start, at.cap);
  if (!len) return len.error();
  if (!len.value()) return no_hit();
  return carved(*len.value(), "jpg");
}

}  // namespace tsn
