#include "engine/formats/seven_zip.h"

#include <bit>
#include <vector>

#include "engine/internal/documents.h"

namespace tsn {
namespace {

constexpr std::uint8_t k7zMagic[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::uint64_t kStartHeaderSize = 32;
// No archive is carved longer; the archive's own fields are all there is to bound it by.
constexpr std::uint64_t kMax7zLength = 64ull << 30;
// A larger next header is left unread: its CRC would cost more than the proof is worth.
constexpr std::uint64_t kMaxNextHeaderRead = 16ull << 20;
constexpr std::uint8_t kHeader = 0x01;
constexpr std::uint8_t kEncodedHeader = 0x17;

// The archive's length from its start header, when the fields are sound and it fits.
std::optional<std::uint64_t> total_length(ByteView head, std::uint64_t start,
                                          std::uint64_t source_size) {
  if (!bytes_at(head, 0, k7zMagic, sizeof k7zMagic) || head[6] != 0) return std::nullopt;
  if (crc32_of(head.subspan(12, 20)) != le32(head, 8)) return std::nullopt;
  const std::uint64_t offset = le64(head, 12);
  const std::uint64_t size = le64(head, 20);
  std::uint64_t total;
  if (size == 0 || __builtin_add_overflow(offset, size, &total) ||
      __builtin_add_overflow(total, kStartHeaderSize, &total) || total > kMax7zLength) {
    return std::nullopt;
  }
  std::uint64_t end;
  if (__builtin_add_overflow(start, total, &end) || end > source_size) return std::nullopt;
  return total;
}

// A next header with this many pack streams is no archive a person made.
constexpr std::uint64_t kMaxPackStreams = 1'048'576;
constexpr std::uint8_t kPackInfoEnd = 0x00;
constexpr std::uint8_t kPackSizes = 0x09;
constexpr std::uint8_t kPackDigests = 0x0A;

// Where the packed data lies and what it must sum to, as a plain next header lists it.
struct PackStreams {
  std::uint64_t pos = 0;
  std::vector<std::uint64_t> sizes;
  std::vector<std::uint32_t> crcs;
};

enum class Parse : std::uint8_t { Read, Damaged, Unknown };

Parse read_pack_sizes(ByteView header, std::size_t& pos, std::uint64_t count,
                      std::vector<std::uint64_t>& sizes) {
  sizes.clear();
  // Not reserved: each number takes a byte at least, so a count that the header cannot hold
  // fails on the way instead of costing its memory up front.
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto size = read_7z_number(header, pos);
    if (!size) return Parse::Damaged;
    sizes.push_back(*size);
  }
  return Parse::Read;
}

Parse read_pack_digests(ByteView header, std::size_t& pos, std::uint64_t count,
                        std::vector<std::uint32_t>& crcs) {
  if (pos >= header.size()) return Parse::Damaged;
  // Some digests left out: the streams without one cannot be proven.
  if (header[pos++] != 1) return Parse::Unknown;
  if ((header.size() - pos) / 4 < count) return Parse::Damaged;
  crcs.resize(count);
  for (std::uint32_t& crc : crcs) {
    crc = le32(header, pos);
    pos += 4;
  }
  return Parse::Read;
}

// The PackInfo that a plain next header opens with, after its bytes 01 04 06.
Parse read_pack_info(ByteView header, PackStreams& packs) {
  std::size_t pos = 3;
  const auto pack_pos = read_7z_number(header, pos);
  const auto count = pack_pos ? read_7z_number(header, pos) : std::nullopt;
  if (!count) return Parse::Damaged;
  if (*count == 0 || *count > kMaxPackStreams) return Parse::Unknown;
  packs.pos = *pack_pos;
  bool have_sizes = false;
  bool have_crcs = false;
  for (;;) {
    if (pos >= header.size()) return Parse::Damaged;
    const std::uint8_t property = header[pos++];
    if (property == kPackInfoEnd) break;
    Parse read = Parse::Unknown;
    if (property == kPackSizes) {
      read = read_pack_sizes(header, pos, *count, packs.sizes);
      have_sizes = true;
    } else if (property == kPackDigests) {
      read = read_pack_digests(header, pos, *count, packs.crcs);
      have_crcs = true;
    }
    if (read != Parse::Read) return read;
  }
  return have_sizes && have_crcs ? Parse::Read : Parse::Unknown;
}

bool pack_streams_match(ByteView bytes, const PackStreams& packs) {
  std::uint64_t offset;
  if (__builtin_add_overflow(kStartHeaderSize, packs.pos, &offset)) return false;
  for (std::size_t i = 0; i < packs.sizes.size(); ++i) {
    std::uint64_t end;
    if (__builtin_add_overflow(offset, packs.sizes[i], &end) || end > bytes.size()) return false;
    if (crc32_of(bytes.subspan(offset, packs.sizes[i])) != packs.crcs[i]) return false;
    offset = end;
  }
  return true;
}

}  // namespace

bool sniff_7z(ByteView b) {
  return b.size() >= 7 && bytes_at(b, 0, k7zMagic, sizeof k7zMagic) && b[6] == 0;
}

SevenZipLength check_7z(WindowReader& window, std::uint64_t start, bool read_next_header) {
  using Length = std::optional<std::uint64_t>;
  auto head = read_range(window, start, kStartHeaderSize);
  if (!head) return head.error();
  if (!head.value()) return Length{};
  const Bytes& h = *head.value();
  const Length total = total_length(h, start, window.source().size());
  if (!total) return Length{};
  const std::uint64_t size = le64(h, 20);
  if (!read_next_header || size > kMaxNextHeaderRead) return total;
  // total_length proved start + 32 + offset + size inside the source.
  auto next = read_range(window, start + kStartHeaderSize + le64(h, 12), size);
  if (!next) return next.error();
  if (!next.value()) return Length{};
  const Bytes& n = *next.value();
  if (crc32_of(n) != le32(h, 28) || (n[0] != kHeader && n[0] != kEncodedHeader)) return Length{};
  return total;
}

std::optional<std::uint64_t> read_7z_number(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  if (pos >= bytes.size()) return std::nullopt;
  const std::uint8_t first = bytes[pos];
  const int n = std::countl_one(first);
  if (bytes.size() - pos - 1 < static_cast<std::size_t>(n)) return std::nullopt;
  std::uint64_t value = 0;
  for (int i = 0; i < n; ++i) value |= std::uint64_t{bytes[pos + 1 + i]} << (8 * i);
  // The first byte's bits below its length prefix are the number's highest; a first byte of
  // 0xFF has none left.
  if (n < 8) value |= std::uint64_t{first & ((0x80u >> n) - 1)} << (8 * n);
  pos += 1 + static_cast<std::size_t>(n);
  return value;
}

CarveHit carve_7z(WindowReader& window, const CarveAt& at) {
  auto length = check_7z(window, at.start, true);
  if (!length) return length.error();
  if (!length.value()) return no_hit();
  return carved(*length.value(), "7z");
}

std::optional<Condition> check_seven_zip(ByteView bytes) {
  MemoryWindow memory(bytes);
  auto sound = check_7z(memory.window(), 0, false);
  if (!sound || !sound.value()) return Condition::Damaged;
  // check_7z proved the next header inside the bytes.
  const ByteView header = bytes.subspan(kStartHeaderSize + le64(bytes, 12), le64(bytes, 20));
  if (crc32_of(header) != le32(bytes, 28)) return Condition::Damaged;
  // An encoded header would have to be unpacked first; that is left undecided.
  if (!bytes_at(header, 0, "\x01\x04\x06", 3)) return std::nullopt;
  PackStreams packs;
  const Parse parse = read_pack_info(header, packs);
  if (parse == Parse::Damaged) return Condition::Damaged;
  if (parse == Parse::Unknown) return std::nullopt;
  return pack_streams_match(bytes, packs) ? Condition::Intact : Condition::Damaged;
}

}  // namespace tsn
