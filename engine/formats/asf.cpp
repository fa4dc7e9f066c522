#include "engine/formats/asf.h"

#include <algorithm>
#include <array>

namespace tsn {
namespace {

using Guid = std::array<std::uint8_t, 16>;

// Object identifiers as files store them: the first three groups little-endian.
constexpr Guid kHeaderObject = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr Guid kFileProperties = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                  0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kStreamProperties = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                    0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kHeaderExtension = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                   0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr Guid kVideoMedia = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                              0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr Guid kDataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                              0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// The objects that may follow the data object: the indexes of its packets.
constexpr Guid kIndexObjects[] = {
    {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49,
     0xCB},  // Simple Index
    {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49,
     0xBE},  // Index
    {0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C, 0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4,
     0x8C},  // Media Object Index
    {0xD0, 0x3F, 0xB7, 0x3C, 0x4A, 0x0C, 0x03, 0x48, 0x95, 0x3D, 0xED, 0xF7, 0xB6, 0x22, 0x8F,
     0x0C},  // Timecode Index
};

constexpr std::size_t kObjectHeader = 24;
constexpr std::size_t kHeaderObjectHeader = 30;
// The header holds only descriptions of the streams; the data follows it.
constexpr std::uint64_t kMaxHeaderSize = 64ull << 20;
constexpr std::uint32_t kMaxHeaderObjects = 1000;
constexpr std::uint64_t kMinFileProperties = 104;
// Stream descriptions lie near the start of a header extension.
constexpr std::uint64_t kExtensionScan = 1ull << 20;
constexpr int kMaxTopObjects = 64;

bool is_guid(ByteView b, std::size_t at, const Guid& guid) {
  return bytes_at(b, at, guid.data(), guid.size());
}

struct AsfHeader {
  std::uint64_t end = 0;
  // The File Size the header records, 0 when it records none.
  std::uint64_t file_size = 0;
  bool video = false;
};

bool asf_has_video_stream(ByteView bytes) {
  return std::search(bytes.begin(), bytes.end(), kVideoMedia.begin(), kVideoMedia.end()) !=
         bytes.end();
}

// What one sub-object of the header tells: the recorded file size, or a video stream.
Status read_sub_object(WindowReader& window, std::uint64_t pos, ByteView head, std::uint64_t size,
                       AsfHeader& header) {
  if (is_guid(head, 0, kFileProperties) && size >= kMinFileProperties) {
    auto file_size = peek_bytes<8>(window, pos + 40);
    if (!file_size) return file_size.error();
    header.file_size = file_size.value() ? le64(*file_size.value(), 0) : 0;
  } else if (is_guid(head, 0, kStreamProperties) && is_guid(head, 24, kVideoMedia)) {
    header.video = true;
  } else if (is_guid(head, 0, kHeaderExtension) && !header.video) {
    auto bytes = read_range_vec(window, pos, std::min(size, kExtensionScan));
    if (!bytes) return bytes.error();
    header.video = bytes.value() && asf_has_video_stream(*bytes.value());
  }
  return {};
}

// The header object at start, whose sub-objects must fill it exactly. Nullopt when it is not
// whole within limit.
Result<std::optional<AsfHeader>> read_asf_header(WindowReader& window, std::uint64_t start,
                                                 std::uint64_t limit) {
  using Found = std::optional<AsfHeader>;
  auto top = peek_bytes<kHeaderObjectHeader>(window, start);
  if (!top) return top.error();
  if (!top.value()) return Found{};
  const std::uint64_t size = le64(*top.value(), 16);
  const std::uint32_t count = le32(*top.value(), 24);
  if (size < kHeaderObjectHeader || size > kMaxHeaderSize || count < 1 ||
      count > kMaxHeaderObjects || size > limit - start) {
    return Found{};
  }
  AsfHeader header;
  header.end = start + size;
  std::uint64_t pos = start + kHeaderObjectHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto head = peek_bytes<40>(window, pos);
    if (!head) return head.error();
    if (!head.value()) return Found{};
    const std::uint64_t object_size = le64(*head.value(), 16);
    if (object_size < kObjectHeader || object_size > header.end - pos) return Found{};
    auto read = read_sub_object(window, pos, *head.value(), object_size, header);
    if (!read) return read.error();
    pos += object_size;
  }
  if (pos != header.end) return Found{};
  return Found{header};
}

}  // namespace

bool sniff_asf(ByteView b) {
  return bytes_at(b, 0, kHeaderObject.data(), kHeaderObject.size());
}

// The header object, then the data object and its indexes; the File Size the header records
// wins when it reaches further and still fits.
CarveHit carve_asf(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  auto read = read_asf_header(window, at.start, limit);
  if (!read) return read.error();
  if (!read.value()) return no_hit();
  const AsfHeader& header = *read.value();

  std::uint64_t pos = header.end;
  bool data_seen = false;
  for (int i = 0; i < kMaxTopObjects; ++i) {
    auto head = peek_bytes<kObjectHeader>(window, pos);
    if (!head) return head.error();
    if (!head.value()) break;
    const ByteView h(*head.value());
    const bool data = is_guid(h, 0, kDataObject);
    const bool index = std::any_of(std::begin(kIndexObjects), std::end(kIndexObjects),
                                   [&](const Guid& g) { return is_guid(h, 0, g); });
    const std::uint64_t size = le64(h, 16);
    if (!(data || index) || size < kObjectHeader || saturating_add(pos, size) > limit) break;
    pos += size;
    data_seen |= data;
  }
  if (!data_seen) return no_hit();
  const std::uint64_t walked = pos - at.start;
  const std::string_view ext = header.video ? "wmv" : "wma";
  if (header.file_size <= walked || header.file_size > limit - at.start) return carved(walked, ext);
  // A size the header declares past the objects walked is not proven by them: a recording cut
  // off declares what it was to reach, and the files written after it may lie in there.
  return vouching(Carved{header.file_size, ext, std::nullopt, walked}, walked);
}

}  // namespace tsn
