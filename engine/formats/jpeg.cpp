#include <algorithm>
#include <cstring>
#include <vector>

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

// More images than any camera lists in one file; a longer list is taken for damage.
constexpr std::uint64_t kMaxListedImages = 64;
// The tag of the index entry that lists each image's size and offset.
constexpr std::uint16_t kMpEntryTag = 0xB002;

// The multi-picture index of a file: its TIFF-structured bytes, and where they start on the
// source, which is where the offsets of its images are counted from.
struct MpfIndex {
  std::uint64_t tiff = 0;
  Bytes bytes;
};

using MaybeMpf = Result<std::optional<MpfIndex>>;

// The index sits in an APP2 segment among those before the first scan. Anything unexpected
// there means no index; the image walk decides whether this is a JPEG at all.
MaybeMpf find_mpf(WindowReader& window, std::uint64_t start, std::uint64_t end) {
  std::uint64_t pos = start + 2;
  for (std::uint32_t segments = 0; segments < kMaxSegments && saturating_add(pos, 8) <= end;
       ++segments) {
    auto head = peek_bytes<8>(window, pos);
    if (!head) return head.error();
    if (!head.value()) break;
    const auto& h = *head.value();
    if (h[0] != 0xFF || h[1] < 0xC0 || h[1] == 0xDA || (h[1] >= 0xD0 && h[1] <= 0xD9)) break;
    const std::uint16_t len = be16(h, 2);
    if (len < 2) break;
    if (h[1] == 0xE2 && len > 6 && std::memcmp(h.data() + 4, "MPF", 4) == 0) {
      auto bytes = read_range(window, pos + 8, len - 6u);
      if (!bytes) return bytes.error();
      if (!bytes.value()) break;
      return std::optional<MpfIndex>{MpfIndex{pos + 8, std::move(*bytes.value())}};
    }
    pos = saturating_add(pos, 2 + std::uint64_t{len});
  }
  return std::optional<MpfIndex>{};
}

struct Listed {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The images the index lists, in its order; nullopt when it is malformed. Every read stays
// inside the index's own bytes.
std::optional<std::vector<Listed>> listed_images(ByteView t) {
  if (t.size() < 8) return std::nullopt;
  const bool little = bytes_at(t, 0, "II\x2A\x00", 4);
  if (!little && !bytes_at(t, 0, "MM\x00\x2A", 4)) return std::nullopt;
  const auto u16 = [&](std::size_t at) { return little ? le16(t, at) : be16(t, at); };
  const auto u32 = [&](std::size_t at) { return little ? le32(t, at) : be32(t, at); };
  const std::uint64_t ifd = u32(4);
  if (ifd + 2 > t.size()) return std::nullopt;
  const std::uint64_t count = u16(ifd);
  if (ifd + 2 + 12 * count > t.size()) return std::nullopt;
  for (std::uint64_t e = ifd + 2; e < ifd + 2 + 12 * count; e += 12) {
    if (u16(e) != kMpEntryTag) continue;
    const std::uint64_t bytes = u32(e + 4);
    const std::uint64_t at = u32(e + 8);
    if (bytes == 0 || bytes % 16 != 0 || bytes / 16 > kMaxListedImages || at + bytes > t.size()) {
      return std::nullopt;
    }
    std::vector<Listed> images;
    for (std::uint64_t i = at; i < at + bytes; i += 16) images.push_back({u32(i + 8), u32(i + 4)});
    return images;
  }
  return std::nullopt;
}

// Where the furthest image the index lists ends, counted from start; nullopt unless every
// image after the first starts as a JPEG and ends inside the cap and the source.
JpegEnd listed_images_end(WindowReader& window, const CarveAt& at, const MpfIndex& index) {
  const std::optional<std::uint64_t> none;
  const auto images = listed_images(index.bytes);
  if (!images || images->front().offset != 0) return none;
  const std::uint64_t end = std::min(saturating_add(at.start, at.cap), window.source().size());
  std::uint64_t furthest = 0;
  // Every size and offset is checked before any image is read, so false entries cost no reads;
  // the starts are read apart from the window, which stays where the image walk left it.
  for (const Listed& image : std::span(*images).subspan(1)) {
    const std::uint64_t from = index.tiff + image.offset;
    if (image.size < 4 || from + image.size > end) return none;
    furthest = std::max(furthest, from + image.size - at.start);
  }
  for (const Listed& image : std::span(*images).subspan(1)) {
    std::array<std::uint8_t, 3> soi{};
    auto st = window.source().read_exact_at(index.tiff + image.offset, soi);
    if (!st) {
      if (st.error().is_end_of_data()) return none;
      return st.error();
    }
    if (soi[0] != 0xFF || soi[1] != 0xD8 || soi[2] != 0xFF) return none;
  }
  return std::optional<std::uint64_t>{furthest};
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

// Cameras store further images (a large preview, another view) right after the photo's own end
// and list them in a multi-picture index; the file runs to the end of the last of them. The
// index is looked for first, while the window still holds the photo's opening segments.
CarveHit carve_jpeg(WindowReader& window, const CarveAt& at) {
  auto index = find_mpf(window, at.start,
                        std::min(saturating_add(at.start, at.cap), window.source().size()));
  if (!index) return index.error();
  auto len = jpeg_end(window, at.start, at.cap);
  if (!len) return len.error();
  if (!len.value()) return no_hit();
  if (!index.value()) return carved(*len.value(), "jpg");
  auto listed = listed_images_end(window, at, *index.value());
  if (!listed) return listed.error();
  return carved(std::max(*len.value(), listed.value().value_or(0)), "jpg");
}

}  // namespace tsn
