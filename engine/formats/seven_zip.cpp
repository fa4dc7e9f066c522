#include <bit>

#include "engine/internal/documents.h"
#include "engine/internal/formats.h"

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

}  // namespace

bool sniff_7z(ByteView b) {
  return b.size() >= 7 && bytes_at(b, 0, k7zMagic, sizeof k7zMagic) && b[6] == 0;
}

SevenZipLength check_7z(const ByteAccess& access, std::uint64_t start, bool read_next_header) {
  using Length = std::optional<std::uint64_t>;
  auto head = access.read(access.context, start, kStartHeaderSize);
  if (!head) return head.error();
  if (!head.value()) return Length{};
  const Bytes& h = *head.value();
  const Length total = total_length(h, start, access.size(access.context));
  if (!total) return Length{};
  const std::uint64_t size = le64(h, 20);
  if (!read_next_header || size > kMaxNextHeaderRead) return total;
  // total_length proved start + 32 + offset + size inside the source.
  auto next = access.read(access.context, start + kStartHeaderSize + le64(h, 12), size);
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
  auto length = check_7z(window_access(window), at.start, true);
  if (!length) return length.error();
  if (!length.value()) return no_hit();
  return carved(*length.value(), "7z");
}

}  // namespace tsn
