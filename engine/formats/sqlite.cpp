#include "engine/formats/sqlite.h"

namespace tsn {
namespace {

// The header fields the carver proves, and the first b-tree page's type right after them.
constexpr std::size_t kHeaderBytes = 101;

// The page size field of a database; 1 stands for 65536, which does not fit in it.
std::optional<std::uint32_t> page_size(ByteView b) {
  const std::uint32_t field = be16(b, 16);
  if (field == 1) return 65536;
  if (field < 512 || (field & (field - 1)) != 0) return std::nullopt;
  return field;
}

}  // namespace

bool sniff_sqlite(ByteView b) {
  // The magic text ends in its own NUL, so all 16 bytes are compared.
  if (!bytes_at(b, 0, "SQLite format 3", 16) || b.size() < 18) return false;
  const std::uint32_t page = be16(b, 16);
  const bool page_ok = page == 1 || (page >= 512 && page <= 32768 && (page & (page - 1)) == 0);
  if (!page_ok || b.size() < 24) return false;
  return b[21] == 64 && b[22] == 32 && b[23] == 32;
}

// A database states its own size in its header: pages times page size. The header is proven
// as far as it can be without reading a page, since a database in use also has pages that are
// free or not yet written.
CarveHit carve_sqlite(WindowReader& window, const CarveAt& at) {
  auto header = peek_bytes<kHeaderBytes>(window, at.start);
  if (!header) return header.error();
  if (!header.value()) return no_hit();
  const auto& h = *header.value();
  const auto page = page_size(h);
  if (!page) return no_hit();
  const bool versions_ok = (h[18] == 1 || h[18] == 2) && (h[19] == 1 || h[19] == 2);
  const bool fractions_ok = h[21] == 64 && h[22] == 32 && h[23] == 32;
  const std::uint32_t pages = be32(h, 28);
  // The page count is trusted only when the writer stamped it with the current change count.
  const bool count_valid = le32(h, 92) == le32(h, 24) && pages != 0;
  const bool root_is_btree = h[100] == 0x05 || h[100] == 0x0D;
  if (!versions_ok || !fractions_ok || !count_valid || !root_is_btree) return no_hit();
  // At most 65536 x (2^32 - 1): no overflow.
  const std::uint64_t size = std::uint64_t{*page} * pages;
  if (size > at.cap || saturating_add(at.start, size) > window.source().size()) return no_hit();
  return carved(size, "sqlite");
}

}  // namespace tsn
