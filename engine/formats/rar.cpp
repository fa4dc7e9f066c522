#include "engine/formats/rar.h"

#include <algorithm>

namespace tsn {
namespace {

// Both generations end at their end-of-archive header; an archive that never reaches one
// within this many headers is given up.
constexpr std::uint64_t kMaxHeaders = 10'000'000;

constexpr std::uint8_t kRar4FirstType = 0x72;
constexpr std::uint8_t kRar4LastType = 0x7B;
constexpr std::uint8_t kRar4Main = 0x73;
constexpr std::uint8_t kRar4File = 0x74;
constexpr std::uint8_t kRar4Service = 0x7A;
constexpr std::uint8_t kRar4End = 0x7B;
constexpr std::uint16_t kRar4LongBlock = 0x8000;
constexpr std::uint16_t kRar4LargeFile = 0x0100;
constexpr std::uint16_t kRar4EncryptedHeaders = 0x0080;

constexpr std::uint64_t kRar5MaxHeader = 2ull << 20;
constexpr std::uint64_t kRar5Encryption = 4;
constexpr std::uint64_t kRar5End = 5;

// Exactly len bytes at offset into buf, which is reused from header to header so a long
// archive costs no allocation per header. False when the source ends first.
Result<bool> read_header(WindowReader& window, std::uint64_t offset, std::size_t len, Bytes& buf) {
  buf.resize(len);
  return peek_into(window, offset, buf);
}

// The bytes that follow a RAR 4 block's header: its packed data, if it has any.
std::optional<std::uint64_t> rar4_data_size(ByteView head, std::uint8_t type, std::uint16_t flags) {
  if (type == kRar4File || type == kRar4Service) {
    std::uint64_t size = head.size() >= 11 ? le32(head, 7) : 0;
    if ((flags & kRar4LargeFile) != 0) {
      if (head.size() < 36) return std::nullopt;
      size |= static_cast<std::uint64_t>(le32(head, 32)) << 32;
    }
    return size;
  }
  if ((flags & kRar4LongBlock) == 0) return 0;
  if (head.size() < 11) return std::nullopt;
  return le32(head, 7);
}

// A RAR 5 variable-length integer: 7 bits a byte, least significant first, the high bit set on
// every byte but the last. Nullopt when it runs past `end`, past ten bytes or past 64 bits.
std::optional<std::uint64_t> rar5_vint(ByteView b, std::size_t& pos, std::size_t end) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 10 && pos + i < end; ++i) {
    const std::uint8_t byte = b[pos + i];
    const std::uint64_t bits = byte & 0x7F;
    const unsigned shift = static_cast<unsigned>(7 * i);
    if (shift == 63 && bits > 1) return std::nullopt;
    value |= bits << shift;
    if ((byte & 0x80) == 0) {
      pos += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

struct Rar5Header {
  std::uint64_t type = 0;
  std::uint64_t data_size = 0;
};

// The fields after the size in a RAR 5 header whose bytes (size integer included) are `head`
// and whose own fields begin at `at`.
std::optional<Rar5Header> rar5_fields(ByteView head, std::size_t at) {
  Rar5Header h;
  const auto type = rar5_vint(head, at, head.size());
  if (!type) return std::nullopt;
  const auto flags = rar5_vint(head, at, head.size());
  if (!flags) return std::nullopt;
  if ((*flags & 1) != 0 && !rar5_vint(head, at, head.size())) return std::nullopt;
  if ((*flags & 2) != 0) {
    const auto data = rar5_vint(head, at, head.size());
    if (!data) return std::nullopt;
    h.data_size = *data;
  }
  h.type = *type;
  return h;
}

}  // namespace

bool sniff_rar5(ByteView b) {
  return bytes_at(b, 0, "Rar!\x1A\x07\x01\x00", 8);
}

bool sniff_rar4(ByteView b) {
  return bytes_at(b, 0, "Rar!\x1A\x07\x00", 7);
}

// Block by block, each header proven by its CRC, to the end-of-archive block. Packed data is
// jumped over unread.
CarveHit carve_rar4(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  std::uint64_t pos = saturating_add(at.start, 7);
  Bytes head;
  for (std::uint64_t n = 0; n < kMaxHeaders; ++n) {
    auto fixed = peek_bytes<7>(window, pos);
    if (!fixed) return fixed.error();
    if (!fixed.value()) return no_hit();
    const auto& f = *fixed.value();
    const std::uint8_t type = f[2];
    const std::uint16_t flags = le16(f, 3);
    const std::uint16_t size = le16(f, 5);
    if (type < kRar4FirstType || type > kRar4LastType || size < 7) return no_hit();
    auto got = read_header(window, pos, size, head);
    if (!got) return got.error();
    if (!got.value()) return no_hit();
    if ((crc32_of(ByteView(head).subspan(2)) & 0xFFFF) != le16(f, 0)) return no_hit();
    if (type == kRar4Main && (flags & kRar4EncryptedHeaders) != 0) return no_hit();
    const auto data = rar4_data_size(head, type, flags);
    if (!data) return no_hit();
    const std::uint64_t next = saturating_add(pos + size, *data);
    if (next > limit) return no_hit();
    if (type == kRar4End) return carved(next - at.start, "rar");
    pos = next;
  }
  return no_hit();
}

// Header by header, each proven by its CRC-32, to the end-of-archive header. An archive with
// encrypted headers cannot be followed past its encryption header.
CarveHit carve_rar5(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  std::uint64_t pos = saturating_add(at.start, 8);
  Bytes head;
  for (std::uint64_t n = 0; n < kMaxHeaders; ++n) {
    // The CRC and up to three bytes of the size; a header can be as short as five bytes.
    std::array<std::uint8_t, 7> fixed{};
    std::size_t have = 7;
    auto got = peek_into(window, pos, fixed);
    if (got && !got.value()) {
      have = 5;
      got = peek_into(window, pos, std::span(fixed).first(5));
    }
    if (!got) return got.error();
    if (!got.value()) return no_hit();
    std::size_t size_end = 4;
    const auto size = rar5_vint(fixed, size_end, have);
    if (!size || *size == 0 || *size > kRar5MaxHeader) return no_hit();
    // The size integer and the bytes it counts, which the CRC covers.
    const std::size_t length = (size_end - 4) + static_cast<std::size_t>(*size);
    auto read = read_header(window, pos + 4, length, head);
    if (!read) return read.error();
    if (!read.value()) return no_hit();
    if (crc32_of(head) != le32(fixed, 0)) return no_hit();
    const auto fields = rar5_fields(head, size_end - 4);
    if (!fields || fields->type < 1 || fields->type > kRar5End) return no_hit();
    if (fields->type == kRar5Encryption) return no_hit();
    std::uint64_t next;
    if (__builtin_add_overflow(pos + 4 + length, fields->data_size, &next) || next > limit) {
      return no_hit();
    }
    if (fields->type == kRar5End) return carved(next - at.start, "rar");
    pos = next;
  }
  return no_hit();
}

}  // namespace tsn
