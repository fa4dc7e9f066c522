#include "engine/formats/jpeg.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/internal/pass_memory.h"

namespace tsn {
namespace {

// More length-bearing segments than any real JPEG has; beyond it the data is not a JPEG.
constexpr std::uint32_t kMaxSegments = 4096;

enum class ScanEnd { Marker, NotJpeg };

// Searches entropy-coded data from `pos` for the marker that ends it, a window at a time.
// Stuffed FF 00 and restart markers belong to the data. Most of a photo's bytes pass through
// here, so each window is searched to its end before the next is asked for. `marker` is where
// the marker is, or without one how far the data was found to hold none.
Result<ScanEnd> find_scan_end(WindowReader& window, std::uint64_t pos, std::uint64_t end,
                              std::uint64_t& marker) {
  marker = pos;
  while (pos < end) {
    marker = pos;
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
      marker = base + ff;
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
      if (next != 0x00 && (next < 0xD0 || next > 0xD7) && next != 0xFF) return ScanEnd::Marker;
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
  marker = std::max(marker, pos);
  return ScanEnd::NotJpeg;
}

// Whether a marker ends data, as the search above decides it, depends only on its two bytes,
// so data once searched need not be searched again: a later search that starts inside the
// stretch known to hold no marker goes on from the stretch's end.
Result<ScanEnd> find_scan_end_known(WindowReader& window, std::uint64_t pos, std::uint64_t end,
                                    std::uint64_t& marker, std::optional<MarkerFreeSpan>& known) {
  if (known && pos < known->from && known->from + 1 < end) {
    // First the data before the known stretch, up to the FF that may sit just before it.
    auto before = find_scan_end(window, pos, known->from + 1, marker);
    if (!before || before.value() == ScanEnd::Marker || marker < known->from) {
      if (before && before.value() == ScanEnd::Marker) known = MarkerFreeSpan{pos, marker, true};
      return before;
    }
    known->from = pos;
  }
  if (!known || pos < known->from || pos > known->to) {
    auto found = find_scan_end(window, pos, end, marker);
    if (found) known = MarkerFreeSpan{pos, marker, found.value() == ScanEnd::Marker};
    return found;
  }
  if (known->marker) {
    marker = known->to;
    return known->to + 1 < end ? ScanEnd::Marker : ScanEnd::NotJpeg;
  }
  auto found = find_scan_end(window, known->to, end, marker);
  if (found && marker >= known->to) {
    known->to = marker;
    known->marker = found.value() == ScanEnd::Marker;
  }
  return found;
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
MaybeMpf find_mpf(WindowReader& window, std::uint64_t start, std::uint64_t end, ChainMemo* memo) {
  std::uint64_t pos = start + 2;
  std::uint32_t segments = 0;
  std::optional<std::uint64_t> last;
  if (memo != nullptr) memo->begin(start);
  const auto none = [&]() -> MaybeMpf {
    if (memo != nullptr) memo->learn({pos, segments, 0}, end);
    return std::optional<MpfIndex>{};
  };
  while (segments < kMaxSegments && saturating_add(pos, 8) <= end) {
    if (memo != nullptr && ChainMemo::checkpoint(pos, last)) {
      last = pos;
      if (const ChainLink* link = memo->visit({pos, segments, 0}, end)) {
        if (segments + link->steps > kMaxSegments) return none();
        segments += link->steps;
        pos = link->to;
        continue;
      }
    }
    last = pos;
    auto head = peek_near<8>(window, pos);
    if (!head) return head.error();
    if (!head.value()) return none();
    const auto& h = *head.value();
    if (h[0] != 0xFF || h[1] < 0xC0 || h[1] == 0xDA || (h[1] >= 0xD0 && h[1] <= 0xD9)) {
      return none();
    }
    const std::uint16_t len = be16(h, 2);
    if (len < 2) return none();
    if (h[1] == 0xE2 && len > 6 && std::memcmp(h.data() + 4, "MPF", 4) == 0) {
      // From the window when it still holds the index, else straight: the window is wherever
      // the image walk left it.
      const std::uint64_t n = len - 6u;
      if (const auto held = window.held_at(pos + 8); held.size() >= n) {
        return std::optional<MpfIndex>{MpfIndex{pos + 8, Bytes(held.begin(), held.begin() + n)}};
      }
      auto bytes = window.source().read_vec(pos + 8, n);
      if (!bytes) {
        if (bytes.error().is_end_of_data()) return std::optional<MpfIndex>{};
        return bytes.error();
      }
      return std::optional<MpfIndex>{MpfIndex{pos + 8, std::move(bytes.value())}};
    }
    pos = saturating_add(pos, 2 + std::uint64_t{len});
    segments += 1;
  }
  return none();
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

JpegEnd jpeg_end(WindowReader& window, std::uint64_t start, std::uint64_t cap, PassMemory* memory) {
  const std::optional<std::uint64_t> not_jpeg;
  const std::uint64_t end = std::min(saturating_add(start, cap), window.source().size());
  if (saturating_add(start, 4) > end) return not_jpeg;
  ChainMemo* memo = memory != nullptr ? &memory->jpeg_markers : nullptr;
  if (memo != nullptr) memo->begin(start);
  std::uint64_t pos = start + 2;
  std::uint32_t segments = 0;
  std::uint32_t scans = 0;
  std::optional<std::uint64_t> last;
  // Wherever the walk gives up, what it stood at on the way learns where it went.
  const auto fail = [&]() -> JpegEnd {
    if (memo != nullptr) memo->learn({pos, segments, scans}, end);
    return not_jpeg;
  };
  while (pos + 2 <= end) {
    if (memo != nullptr && ChainMemo::checkpoint(pos, last)) {
      last = pos;
      if (const ChainLink* link = memo->visit({pos, segments, scans}, end)) {
        if (segments + link->steps > kMaxSegments) return fail();
        segments += link->steps;
        scans += link->scans;
        pos = link->to;
        continue;
      }
    }
    last = pos;
    // The marker and, when the source holds them, the two bytes of a segment's length.
    const bool with_length = saturating_add(pos, 4) <= window.source().size();
    std::array<std::uint8_t, 4> head{};
    if (with_length) {
      auto got = peek_near<4>(window, pos);
      if (!got) return got.error();
      if (got.value()) head = *got.value();
    } else {
      auto got = peek_near<2>(window, pos);
      if (!got) return got.error();
      if (!got.value()) return fail();
      std::memcpy(head.data(), got.value()->data(), 2);
    }
    if (head[0] != 0xFF) return fail();
    const std::uint8_t m = head[1];
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      pos += 2;
    } else if (m == 0xFF) {
      pos += 1;
    } else if (m == 0xD9) {
      if (scans == 0) return fail();
      return std::optional<std::uint64_t>{pos + 2 - start};
    } else if (m >= 0xC0) {
      if (segments >= kMaxSegments || !with_length) return fail();
      const std::uint16_t len = be16(head, 2);
      if (len < 2) return fail();
      const std::uint64_t next = saturating_add(pos, 2 + std::uint64_t{len});
      if (m != 0xDA) {
        segments += 1;
        pos = next;
        continue;
      }
      if (next >= end) return fail();
      std::uint64_t found = 0;
      auto scan = memory != nullptr
                      ? find_scan_end_known(window, next, end, found, memory->jpeg_scan)
                      : find_scan_end(window, next, end, found);
      if (!scan) return scan.error();
      if (scan.value() == ScanEnd::NotJpeg) return fail();
      segments += 1;
      scans += 1;
      pos = found;
    } else {
      return fail();
    }
  }
  return fail();
}

bool sniff_jpeg(ByteView b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return false;
  const std::uint8_t m = b[3];
  const bool app = m >= 0xE0 && m <= 0xEF;
  return app || m == 0xC0 || m == 0xC2 || m == 0xC4 || m == 0xDB || m == 0xFE;
}

// Cameras store further images (a large preview, another view) right after the photo's own end
// and list them in a multi-picture index; the file runs to the end of the last of them. The
// index is looked for only in a whole photo, so that the many false starts of a card cost no
// second walk.
CarveHit carve_jpeg(WindowReader& window, const CarveAt& at) {
  auto len = jpeg_end(window, at.start, at.cap, at.memory);
  if (!len) return len.error();
  if (!len.value()) return no_hit();
  auto index =
      find_mpf(window, at.start, std::min(saturating_add(at.start, at.cap), window.source().size()),
               at.memory != nullptr ? &at.memory->jpeg_segments : nullptr);
  if (!index) return index.error();
  if (!index.value()) return carved(*len.value(), "jpg");
  auto listed = listed_images_end(window, at, *index.value());
  if (!listed) return listed.error();
  return carved(std::max(*len.value(), listed.value().value_or(0)), "jpg");
}

}  // namespace tsn
