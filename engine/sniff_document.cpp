/*
 * Tells document and archive signatures apart from the first bytes of a candidate sector.
 * sniff_document picks one checker by the first byte; each checker matches a fixed prefix and, for
 * several families, also tests a few header fields. Any mismatch or too-short input gives
 * DocKind::None.
 */
#include <cstring>

#include "engine/carve.h"

namespace tsn {
namespace {

using ByteView = std::span<const std::uint8_t>;

// False whenever b holds fewer than n bytes, so a checker may test a prefix before checking the
// buffer's length.
bool starts_with(ByteView b, const void* magic, std::size_t n) {
  return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
}

DocKind sniff_pdf(ByteView b) {
  if (starts_with(b, "%PDF-1.", 7) || starts_with(b, "%PDF-2.", 7)) return DocKind::Pdf;
  return DocKind::None;
}

// A local file header whose version and method a real archiver writes.
DocKind sniff_zip(ByteView b) {
  // The size test keeps the le16 reads at offsets 4 and 8 inside the buffer; the caller has
  // already matched the four-byte local header magic.
  if (b.size() < 10 || le16(b, 4) >= 64) return DocKind::None;
  const std::uint16_t method = le16(b, 8);
  const bool known = method <= 10 || method == 12 || method == 14 || method == 18 || method == 19 ||
                     (method >= 93 && method <= 99);
  return known ? DocKind::Zip : DocKind::None;
}

DocKind sniff_cfb(ByteView b) {
  static constexpr std::uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (!starts_with(b, kMagic, 8) || b.size() < 32) return DocKind::None;
  const std::uint16_t major = le16(b, 26);
  const std::uint16_t shift = le16(b, 30);
  // Major version and sector shift must pair up, 3 with 9 or 4 with 12; a header with major 3 and
  // shift 12 is rejected.
  const bool sectors_fit = (major == 3 && shift == 9) || (major == 4 && shift == 12);
  return sectors_fit && le16(b, 28) == 0xFFFE ? DocKind::Cfb : DocKind::None;
}

DocKind sniff_rtf(ByteView b) {
  return starts_with(b, "{\\rtf1", 6) ? DocKind::Rtf : DocKind::None;
}

DocKind sniff_7z(ByteView b) {
  static constexpr std::uint8_t kMagic[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  return b.size() >= 7 && starts_with(b, kMagic, 6) && b[6] == 0 ? DocKind::SevenZip
                                                                 : DocKind::None;
}

DocKind sniff_rar(ByteView b) {
  if (starts_with(b, "Rar!\x1A\x07\x01\x00", 8)) return DocKind::Rar5;
  if (starts_with(b, "Rar!\x1A\x07\x00", 7)) return DocKind::Rar4;
  return DocKind::None;
}

DocKind sniff_sqlite(ByteView b) {
  // The magic text ends in its own NUL, so all 16 bytes are compared.
  if (!starts_with(b, "SQLite format 3", 16) || b.size() < 18) return DocKind::None;
  // A page field of 1 passes, as does any power of two from 512 to 32768: 4096 passes, while 3000
  // fails the (page & (page - 1)) test.
  const std::uint32_t page = be16(b, 16);
  const bool page_ok = page == 1 || (page >= 512 && page <= 32768 && (page & (page - 1)) == 0);
  if (!page_ok || b.size() < 24) return DocKind::None;
  return b[21] == 64 && b[22] == 32 && b[23] == 32 ? DocKind::Sqlite : DocKind::None;
}

DocKind sniff_cab(ByteView b) {
  // The 26-byte minimum keeps the reads at offsets 24 and 25 inside the buffer.
  if (!starts_with(b, "MSCF\0\0\0\0", 8) || b.size() < 26) return DocKind::None;
  return b[24] == 3 && b[25] == 1 ? DocKind::Cab : DocKind::None;
}

}  // namespace

// The first byte tells the signatures apart, so each sector costs one switch.
DocKind sniff_document(std::span<const std::uint8_t> b) {
  // Four bytes cover the le32 read in the 'P' case; each checker tests its own longer minimum.
  if (b.size() < 4) return DocKind::None;
  switch (b[0]) {
    case '%':
      return sniff_pdf(b);
    case 'P':
      return le32(b, 0) == 0x04034B50 ? sniff_zip(b) : DocKind::None;
    case 0xD0:
      return sniff_cfb(b);
    case '{':
      return sniff_rtf(b);
    case '7':
      return sniff_7z(b);
    case 'R':
      return sniff_rar(b);
    case 'S':
      return sniff_sqlite(b);
    case 'M':
      return sniff_cab(b);
    default:
      return DocKind::None;
  }
}

}  // namespace tsn
