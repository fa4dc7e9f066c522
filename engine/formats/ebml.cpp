#include "engine/formats/ebml.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string_view>

namespace tsn {
namespace {

constexpr std::uint32_t kEbmlId = 0x1A45DFA3;
constexpr std::uint32_t kDocTypeId = 0x4282;
constexpr std::uint32_t kSegmentId = 0x18538067;
constexpr std::uint32_t kClusterId = 0x1F43B675;
constexpr std::uint32_t kTracksId = 0x1654AE6B;
constexpr std::uint32_t kVoidId = 0xEC;
constexpr std::uint32_t kCrc32Id = 0xBF;

constexpr std::uint32_t kSegmentChildren[] = {
    0x114D9B74,  // SeekHead
    0x1549A966,  // Info
    kTracksId,   // Tracks
    kClusterId,  // Cluster
    0x1C53BB6B,  // Cues
    0x1043A770,  // Chapters
    0x1254C367,  // Tags
    0x1941A469,  // Attachments
    kCrc32Id,    // CRC-32
    kVoidId,     // Void
};

// What a Cluster whose size was never written down may hold; anything else, the next Cluster
// among them, is where it ends.
constexpr std::uint32_t kClusterChildren[] = {
    0xA0,      // BlockGroup
    0xA3,      // SimpleBlock
    0xA7,      // Position
    0xAB,      // PrevSize
    0xAF,      // EncryptedBlock
    0xE7,      // Timestamp
    0x5854,    // SilentTracks
    kCrc32Id,  // CRC-32
    kVoidId,   // Void
};

// The EBML header only names the document type; a larger one is not a header.
constexpr std::uint64_t kMaxHeaderBody = 4096;
// Elements walked in one file: a live recording of small blocks stays far below it.
constexpr std::uint64_t kMaxElements = 50'000'000;
// An element header is at most a 4-byte ID and an 8-byte size.
constexpr std::size_t kMaxElementHeader = 12;

struct EbmlHeader {
  std::uint64_t length = 0;
  std::uint32_t id = 0;
  // Absent when the writer did not know it, as a live recording streams its Segment.
  std::optional<std::uint64_t> size;

  std::uint64_t end(std::uint64_t pos) const {
    return saturating_add(saturating_add(pos, length), size.value_or(0));
  }
};

template <std::size_t N>
bool listed(const std::uint32_t (&ids)[N], std::uint32_t id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

// An element header at the start of bytes, which may hold more than it.
std::optional<EbmlHeader> parse_element_header(ByteView b) {
  if (b.empty() || b[0] < 0x10) return std::nullopt;
  const std::size_t id_length = static_cast<std::size_t>(std::countl_zero(b[0])) + 1;
  if (b.size() < id_length + 1) return std::nullopt;
  EbmlHeader h;
  for (std::size_t i = 0; i < id_length; ++i) h.id = (h.id << 8) | b[i];
  const std::uint8_t first = b[id_length];
  if (first == 0) return std::nullopt;
  const std::size_t size_length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
  if (b.size() < id_length + size_length) return std::nullopt;
  std::uint64_t size = size_length == 8 ? 0 : first & (0xFFu >> size_length);
  for (std::size_t i = 1; i < size_length; ++i) size = (size << 8) | b[id_length + i];
  h.length = id_length + size_length;
  const std::uint64_t all_ones = (std::uint64_t{1} << (7 * size_length)) - 1;
  if (size != all_ones) h.size = size;
  return h;
}

using MaybeHeader = Result<std::optional<EbmlHeader>>;

// The element header at pos on the source. Near the end of the window the rest of its bytes
// come from the source, so a header is never lost to where a window happens to end.
MaybeHeader ebml_element_header(WindowReader& window, std::uint64_t pos) {
  const std::uint64_t size = window.source().size();
  if (pos >= size) return std::optional<EbmlHeader>{};
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(kMaxElementHeader, size - pos));
  std::array<std::uint8_t, kMaxElementHeader> buf{};
  auto w = window.window_at(pos);
  if (!w) return w.error();
  std::size_t have = std::min(want, w.value().size());
  if (have > 0) std::memcpy(buf.data(), w.value().data(), have);
  if (have < want) {
    auto rest = read_range_vec(window, pos + have, want - have);
    if (!rest) return rest.error();
    if (rest.value()) {
      std::memcpy(buf.data() + have, rest.value()->data(), want - have);
      have = want;
    }
  }
  return parse_element_header(ByteView(buf).first(have));
}

// The extension the document type of the EBML header at start names; nullopt for any other
// document. Error only for a read error.
Result<std::optional<std::string_view>> ebml_doc_ext(WindowReader& window, std::uint64_t start,
                                                     const EbmlHeader& header) {
  using Ext = std::optional<std::string_view>;
  if (!header.size || *header.size > kMaxHeaderBody) return Ext{};
  auto body = read_range_vec(window, start + header.length, *header.size);
  if (!body) return body.error();
  if (!body.value()) return Ext{};
  const ByteView b(*body.value());
  std::optional<std::string_view> doc_type;
  for (std::size_t pos = 0; pos < b.size();) {
    const auto child = parse_element_header(b.subspan(pos));
    if (!child || !child->size || *child->size > b.size() - pos - child->length) break;
    const std::size_t data = pos + static_cast<std::size_t>(child->length);
    const std::size_t length = static_cast<std::size_t>(*child->size);
    if (child->id == kDocTypeId) {
      doc_type = std::string_view(reinterpret_cast<const char*>(b.data() + data), length);
    }
    pos = data + length;
  }
  if (doc_type == "matroska") return Ext{"mkv"};
  if (doc_type == "webm") return Ext{"webm"};
  return Ext{};
}

struct SegmentWalk {
  // Where the last whole child ends.
  std::uint64_t end = 0;
  bool has_tracks = false;
  bool has_cluster = false;
};

// The children of a Cluster whose size is unknown, block by block and without reading block
// data: the Cluster ends at the first element that cannot be one of its own.
Result<std::uint64_t> unsized_cluster_end(WindowReader& window, std::uint64_t pos,
                                          std::uint64_t segment_end, std::uint64_t& budget) {
  for (; budget > 0; --budget) {
    auto child = ebml_element_header(window, pos);
    if (!child) return child.error();
    const auto& h = child.value();
    if (!h || !h->size || !listed(kClusterChildren, h->id) || h->end(pos) > segment_end) break;
    pos = h->end(pos);
  }
  return pos;
}

// The Segment's children from pos up to segment_end; the walk ends at the first one that is
// not whole or not a Segment child.
Result<SegmentWalk> walk_segment(WindowReader& window, std::uint64_t pos,
                                 std::uint64_t segment_end) {
  SegmentWalk walk;
  std::uint64_t budget = kMaxElements;
  while (pos < segment_end && budget > 0) {
    --budget;
    auto child = ebml_element_header(window, pos);
    if (!child) return child.error();
    const auto& h = child.value();
    if (!h || !listed(kSegmentChildren, h->id)) break;
    if (h->size) {
      if (h->end(pos) > segment_end) break;
      pos = h->end(pos);
    } else {
      if (h->id != kClusterId) break;
      auto end = unsized_cluster_end(window, pos + h->length, segment_end, budget);
      if (!end) return end.error();
      pos = end.value();
    }
    walk.has_tracks |= h->id == kTracksId;
    walk.has_cluster |= h->id == kClusterId;
  }
  walk.end = pos;
  return walk;
}

}  // namespace

bool sniff_ebml(ByteView b) {
  return bytes_at(b, 0, "\x1A\x45\xDF\xA3", 4);
}

// The EBML header, the Void elements a muxer may leave before the Segment, then the Segment's
// children to where the last whole one ends, or exactly to its declared end.
CarveHit carve_ebml(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  auto first = ebml_element_header(window, at.start);
  if (!first) return first.error();
  if (!first.value() || first.value()->id != kEbmlId) return no_hit();
  auto ext = ebml_doc_ext(window, at.start, *first.value());
  if (!ext) return ext.error();
  if (!ext.value()) return no_hit();

  std::uint64_t pos = first.value()->end(at.start);
  std::optional<EbmlHeader> segment;
  for (std::uint64_t n = 0; n < kMaxElements && !segment; ++n) {
    if (pos >= limit) return no_hit();
    auto element = ebml_element_header(window, pos);
    if (!element) return element.error();
    const auto& h = element.value();
    if (!h) return no_hit();
    if (h->id == kSegmentId) {
      segment = h;
    } else if (h->id == kVoidId && h->size) {
      pos = h->end(pos);
    } else {
      return no_hit();
    }
  }
  if (!segment) return no_hit();

  const std::uint64_t data = pos + segment->length;
  const std::optional<std::uint64_t> declared_end =
      segment->size ? std::optional(segment->end(pos)) : std::nullopt;
  auto walk = walk_segment(window, data, std::min(declared_end.value_or(limit), limit));
  if (!walk) return walk.error();
  const SegmentWalk& w = walk.value();
  const bool to_declared_end = declared_end && w.end == *declared_end;
  if (!w.has_tracks || !(w.has_cluster || to_declared_end)) return no_hit();
  // A found file is whole only when its Segment is all there.
  if (at.verify && declared_end && !to_declared_end) return no_hit();
  return carved(w.end - at.start, *ext.value());
}

}  // namespace tsn
