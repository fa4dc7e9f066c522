/*
 * Finds the EXIF block inside a file and turns it into a flat list of fields. locate picks a
 * walker by the file's leading signature: bare TIFF as is, a JPEG APP1 segment, a PNG eXIf chunk,
 * a WebP EXIF chunk, or a HEIF item found through the meta, iinf, iloc and idat boxes.
 * parse_exif_block then reads IFD0 and the Exif directory it points to; each field keeps its raw
 * value bytes and its byte order. The ExifData accessors search those fields and render a value as
 * display text or as a first unsigned number.
 */
#include "imaging/exif.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "base/text.h"

namespace tsn {
namespace {

using Span = std::span<const std::uint8_t>;

// A field holding more than this (maker notes, thumbnails) is never one of the facts read
// here; keeping it would only cost memory.
constexpr std::size_t kMaxFieldBytes = 64 * 1024;
// Numbers shown in one display text.
constexpr std::uint32_t kMaxShownValues = 64;

// Every failure to find or read EXIF data is reported as Invalid.
ImageError no_exif(std::string text) {
  return ImageError{ImageErrorKind::Invalid, std::move(text)};
}

// Checks at against the size before subtracting, so the subtraction cannot wrap; with size 10, at
// 8 and a four-byte magic, 2 < 4 answers false without reading.
bool starts_with(Span b, std::size_t at, std::string_view magic) {
  return at <= b.size() && b.size() - at >= magic.size() &&
         std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Some writers keep the JPEG segment's "Exif\0\0" in PNG and WebP chunks as well.
Span skip_exif_prefix(Span b) {
  using namespace std::string_view_literals;
  if (starts_with(b, 0, "Exif\0\0"sv)) return b.subspan(6);
  return b;
}

// Byte order taken from the block's II or MM mark. Callers must keep at+1, or at+3 for u32, inside
// the span.
struct Order {
  bool big;
  std::uint16_t u16(Span b, std::size_t at) const {
    return big ? be16(b, at) : static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
  }
  std::uint32_t u32(Span b, std::size_t at) const { return big ? be32(b, at) : le32(b, at); }
};

// Size of one value of each TIFF field type; 0 for any other type, which read_ifd skips, so every
// stored field has a nonzero size.
unsigned type_size(std::uint16_t type) {
  switch (type) {
    case 1:  // BYTE
    case 2:  // ASCII
    case 6:  // SBYTE
    case 7:  // UNDEFINED
      return 1;
    case 3:  // SHORT
    case 8:  // SSHORT
      return 2;
    case 4:   // LONG
    case 9:   // SLONG
    case 11:  // FLOAT
    case 13:  // IFD
      return 4;
    case 5:   // RATIONAL
    case 10:  // SRATIONAL
    case 12:  // DOUBLE
      return 8;
    default:
      return 0;
  }
}

// Reads one directory; answers the Exif IFD's offset when IFD0 names one.
bool read_ifd(Span tiff, Order order, std::uint32_t offset, ExifIfd ifd,
              std::vector<ExifField>& fields, std::optional<std::uint32_t>* exif_pointer) {
  // An offset below 8 would point into the TIFF header itself; the two-byte entry count must also
  // fit.
  if (offset < 8 || offset > tiff.size() || tiff.size() - offset < 2) return false;
  const std::uint16_t n = order.u16(tiff, offset);
  // Divides rather than multiplies, so n entries of 12 bytes are proven to fit without overflow:
  // 100 bytes after the offset leave room for (100 - 2) / 12 = 8 entries.
  if ((tiff.size() - offset - 2) / 12 < n) return false;
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::size_t at = offset + 2 + std::size_t{i} * 12;
    ExifField f;
    f.ifd = ifd;
    f.tag = order.u16(tiff, at);
    f.type = order.u16(tiff, at + 2);
    f.count = order.u32(tiff, at + 4);
    f.big_endian = order.big;
    const unsigned size = type_size(f.type);
    // Fields of unknown type, or too large, are dropped while the directory still counts as read.
    if (size == 0) continue;
    const std::uint64_t bytes = std::uint64_t{f.count} * size;
    if (bytes > kMaxFieldBytes) continue;
    std::size_t from = at + 8;
    // Values of four bytes or less sit in the entry itself; a larger one lies at the offset stored
    // there, which must hold all its bytes within the block.
    if (bytes > 4) {
      const std::uint32_t value_at = order.u32(tiff, at + 8);
      if (value_at > tiff.size() || tiff.size() - value_at < bytes) continue;
      from = value_at;
    }
    f.value.assign(tiff.begin() + static_cast<std::ptrdiff_t>(from),
                   tiff.begin() + static_cast<std::ptrdiff_t>(from + bytes));
    // Only a LONG or IFD-typed entry with at least one value is taken as the pointer, read from
    // the value just taken in.
    if (exif_pointer && f.tag == exif_tag::kExifIfdPointer && (f.type == 4 || f.type == 13) &&
        f.count >= 1) {
      *exif_pointer = order.u32(f.value, 0);
    }
    fields.push_back(std::move(f));
  }
  return true;
}

// block views the caller's bytes; when owned is filled, read_exif parses owned instead.
struct Located {
  Span block;
  std::vector<std::uint8_t> owned;  // filled when the block had to be pieced together
};

// Starts at 2, past the start-of-image marker, and walks segments until the scan or the end of the
// picture.
std::optional<Located> locate_jpeg(Span b) {
  using namespace std::string_view_literals;
  std::size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return std::nullopt;
    while (pos < b.size() && b[pos] == 0xFF) ++pos;  // fill bytes
    if (pos + 3 > b.size()) return std::nullopt;
    const std::uint8_t marker = b[pos++];
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // EXIF precedes the scan
    // These markers stand alone with no length field, so the walk moves straight to the next
    // marker.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    const std::uint16_t len = be16(b, pos);
    // The length counts its own two bytes, so anything below 2 is malformed.
    if (len < 2 || len > b.size() - pos) return std::nullopt;
    const Span body = b.subspan(pos + 2, len - 2u);
    if (marker == 0xE1 &&
        (starts_with(body, 0, "Exif\0\0"sv) || starts_with(body, 0, "Exif\0\xff"sv))) {
      return Located{body.subspan(6), {}};
    }
    pos += len;
  }
  return std::nullopt;
}

// Starts past the 8-byte signature; each chunk holds length, type, data and CRC, 12 bytes beyond
// its data. The loop test keeps the subtraction below from wrapping.
std::optional<Located> locate_png(Span b) {
  std::size_t pos = 8;
  while (pos + 12 <= b.size()) {
    const std::uint32_t len = be32(b, pos);
    if (len > b.size() - pos - 12) return std::nullopt;
    if (starts_with(b, pos + 4, "eXIf"))
      return Located{skip_exif_prefix(b.subspan(pos + 8, len)), {}};
    if (starts_with(b, pos + 4, "IEND")) return std::nullopt;
    pos += 12 + std::size_t{len};
  }
  return std::nullopt;
}

// Starts past the 12-byte RIFF header. Chunks are padded to an even length: a chunk with 5 data
// bytes puts the next one at pos + 14.
std::optional<Located> locate_webp(Span b) {
  std::size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint32_t len = le32(b, pos + 4);
    if (len > b.size() - pos - 8) return std::nullopt;
    if (starts_with(b, pos, "EXIF")) return Located{skip_exif_prefix(b.subspan(pos + 8, len)), {}};
    pos += 8 + std::size_t{len} + (len & 1);
  }
  return std::nullopt;
}

// One ISO base media box: its type and the extent of its body.
struct Box {
  std::size_t body = 0;
  std::size_t end = 0;
  bool is(Span b, std::string_view type) const { return starts_with(b, body_type_at, type); }
  // Offset of the box's four-character type, four bytes into its header.
  std::size_t body_type_at = 0;
};

// A stored size of 1 means a 64-bit size follows; 0 means the box runs to limit. Sizes below the
// header are refused, so each box is at least 8 bytes and the callers' loops always advance.
std::optional<Box> read_box(Span b, std::size_t pos, std::size_t limit) {
  if (limit > b.size() || pos > limit || limit - pos < 8) return std::nullopt;
  std::uint64_t size = be32(b, pos);
  std::size_t header = 8;
  if (size == 1) {
    if (limit - pos < 16) return std::nullopt;
    size = be64(b, pos + 8);
    header = 16;
  } else if (size == 0) {
    size = limit - pos;
  }
  if (size < header || size > limit - pos) return std::nullopt;
  Box box;
  box.body_type_at = pos + 4;
  box.body = pos + header;
  box.end = pos + static_cast<std::size_t>(size);
  return box;
}

// A big-endian integer of 0, 4 or 8 bytes, as the item location box declares them.
bool read_sized(Span b, std::size_t& pos, std::size_t end, unsigned width, std::uint64_t& out) {
  if (width == 0) {
    out = 0;
    return true;
  }
  // Only 4- and 8-byte widths are read; any other nonzero width fails. pos must not be past end.
  if ((width != 4 && width != 8) || end - pos < width) return false;
  out = width == 4 ? be32(b, pos) : be64(b, pos);
  pos += width;
  return true;
}

// The iinf body starts with 4 bytes of version and flags, then an entry count of 2 bytes in
// version 0 or 4 bytes otherwise.
std::optional<std::uint32_t> find_exif_item(Span b, const Box& iinf) {
  std::size_t pos = iinf.body;
  if (iinf.end - pos < 4) return std::nullopt;
  const unsigned version = b[pos];
  pos += 4 + (version == 0 ? 2 : 4);
  while (auto infe = read_box(b, pos, iinf.end)) {
    pos = infe->end;
    if (!infe->is(b, "infe")) continue;
    std::size_t p = infe->body;
    if (infe->end - p < 4) continue;
    const unsigned v = b[p];
    if (v < 2) continue;  // the oldest entries carry no item type
    p += 4;
    // Version 2 entries carry a 16-bit item id, later ones 32 bits; after the id come a 2-byte
    // protection index and the 4-byte item type, which is compared.
    const unsigned id_width = v == 2 ? 2 : 4;
    if (infe->end - p < id_width + 2 + 4) continue;
    const std::uint32_t id = id_width == 2 ? be16(b, p) : be32(b, p);
    p += id_width + 2;
    if (starts_with(b, p, "Exif")) return id;
  }
  return std::nullopt;
}

// Uses the first top-level meta box, whose body begins with 4 bytes of version and flags.
std::optional<Located> locate_heif(Span b) {
  std::optional<Box> meta;
  std::size_t pos = 0;
  while (auto box = read_box(b, pos, b.size())) {
    if (box->is(b, "meta")) {
      meta = box;
      break;
    }
    pos = box->end;
  }
  if (!meta || meta->end - meta->body < 4) return std::nullopt;
  std::optional<Box> iinf, iloc, idat;
  pos = meta->body + 4;
  // Where a box type repeats inside meta, the last one wins.
  while (auto box = read_box(b, pos, meta->end)) {
    if (box->is(b, "iinf")) iinf = box;
    if (box->is(b, "iloc")) iloc = box;
    if (box->is(b, "idat")) idat = box;
    pos = box->end;
  }
  if (!iinf || !iloc) return std::nullopt;
  const auto item = find_exif_item(b, *iinf);
  if (!item) return std::nullopt;

  std::size_t p = iloc->body;
  const std::size_t end = iloc->end;
  if (end - p < 8) return std::nullopt;
  const unsigned version = b[p];
  if (version > 2) return std::nullopt;
  // iloc packs field widths in nibbles: offset and length widths in byte 4, base-offset width and,
  // from version 1, index width in byte 5.
  const unsigned offset_size = b[p + 4] >> 4, length_size = b[p + 4] & 15;
  const unsigned base_size = b[p + 5] >> 4;
  const unsigned index_size = version >= 1 ? (b[p + 5] & 15) : 0;
  p += 6;
  std::uint32_t items = 0;
  if (version < 2) {
    items = be16(b, p);
    p += 2;
  } else {
    if (end - p < 4) return std::nullopt;
    items = be32(b, p);
    p += 4;
  }
  for (std::uint32_t i = 0; i < items; ++i) {
    std::uint32_t id = 0;
    const unsigned id_width = version < 2 ? 2 : 4;
    if (end - p < id_width) return std::nullopt;
    id = id_width == 2 ? be16(b, p) : be32(b, p);
    p += id_width;
    unsigned method = 0;
    if (version >= 1) {
      if (end - p < 2) return std::nullopt;
      // The construction method is the low four bits of this 16-bit field.
      method = be16(b, p) & 15;
      p += 2;
    }
    std::uint64_t base = 0;
    if (end - p < 2) return std::nullopt;
    p += 2;  // data reference index: the item's data is in this file
    if (!read_sized(b, p, end, base_size, base)) return std::nullopt;
    if (end - p < 2) return std::nullopt;
    const std::uint16_t extents = be16(b, p);
    p += 2;
    Located found;
    // Extents of every item are read, even ones skipped, so p stays on the entry layout.
    for (std::uint16_t e = 0; e < extents; ++e) {
      std::uint64_t index = 0, offset = 0, length = 0;
      if (!read_sized(b, p, end, index_size, index) ||
          !read_sized(b, p, end, offset_size, offset) ||
          !read_sized(b, p, end, length_size, length)) {
        return std::nullopt;
      }
      if (id != *item) continue;
      // Method 0 points into the file, method 1 into the meta box's own data.
      Span space = b;
      if (method == 1) {
        if (!idat) return std::nullopt;
        space = b.subspan(idat->body, idat->end - idat->body);
      } else if (method != 0) {
        return std::nullopt;
      }
      std::uint64_t at = 0;
      if (__builtin_add_overflow(base, offset, &at) || at > space.size()) return std::nullopt;
      // A stored length of zero takes everything from at to the end of the space.
      if (length == 0) length = space.size() - at;  // zero: to the end of the data
      if (length > space.size() - at) return std::nullopt;
      const Span piece =
          space.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
      // A single extent stays a view into the file; several are joined into owned.
      if (extents == 1) {
        found.block = piece;
      } else {
        found.owned.insert(found.owned.end(), piece.begin(), piece.end());
      }
    }
    if (id != *item) continue;
    Span payload = extents == 1 ? found.block : Span(found.owned);
    // The item starts with the distance from its header to the TIFF data.
    if (payload.size() < 4) return std::nullopt;
    const std::uint32_t skip = be32(payload, 0);
    if (skip > payload.size() - 4) return std::nullopt;
    const std::size_t start = 4 + std::size_t{skip};
    if (extents == 1) {
      found.block = payload.subspan(start);
    } else {
      // For joined extents the leading bytes are erased and block left empty, so read_exif parses
      // owned.
      found.owned.erase(found.owned.begin(),
                        found.owned.begin() + static_cast<std::ptrdiff_t>(start));
      found.block = {};
    }
    return found;
  }
  return std::nullopt;
}

bool is_tiff_header(Span b) {
  using namespace std::string_view_literals;
  // Plain TIFF both ways round, and the variants some camera makers write.
  return starts_with(b, 0, "II*\0"sv) || starts_with(b, 0, "MM\0*"sv) ||
         starts_with(b, 0, "IIRO"sv) || starts_with(b, 0, "IIRS"sv) ||
         starts_with(b, 0, "IIU\0"sv) || starts_with(b, 0, "MMOR"sv);
}

// A leading ftyp box at offset 4 marks an ISO base media file such as HEIF.
std::optional<Located> locate(Span b) {
  using namespace std::string_view_literals;
  if (is_tiff_header(b)) return Located{b, {}};
  if (starts_with(b, 0, "\xff\xd8"sv)) return locate_jpeg(b);
  if (starts_with(b, 0, "\x89PNG\r\n\x1a\n"sv)) return locate_png(b);
  if (starts_with(b, 0, "RIFF"sv) && starts_with(b, 8, "WEBP"sv)) return locate_webp(b);
  if (starts_with(b, 4, "ftyp"sv)) return locate_heif(b);
  return std::nullopt;
}

bool is_date_tag(std::uint16_t tag) {
  return tag == exif_tag::kDateTime || tag == exif_tag::kDateTimeOriginal ||
         tag == exif_tag::kDateTimeDigitized;
}

// "YYYY:MM:DD HH:MM:SS", possibly followed by blanks, as "YYYY-MM-DD HH:MM:SS".
std::optional<std::string> exif_date(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // Each d must be a digit and every other character must match exactly; only the colons at 4 and
  // 7 become dashes, those in the time stay.
  constexpr std::string_view shape = "dddd:dd:dd dd:dd:dd";
  if (s.size() != shape.size()) return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return std::nullopt;
  }
  std::string out(s);
  out[4] = '-';
  out[7] = '-';
  return out;
}

// Renders up to kMaxShownValues values, separated by ", ", stopping once the text passes
// kMaxExifText. read_ifd stored count times size bytes, so each read stays inside the value.
std::string numbers_text(const ExifField& f) {
  const Order order{f.big_endian};
  const Span v(f.value);
  const unsigned size = type_size(f.type);
  std::string out;
  char buf[64];
  const std::uint32_t shown = std::min(f.count, kMaxShownValues);
  for (std::uint32_t i = 0; i < shown; ++i) {
    const std::size_t at = std::size_t{i} * size;
    switch (f.type) {
      case 1:
      case 7:
        std::snprintf(buf, sizeof buf, "%u", unsigned{v[at]});
        break;
      case 6:
        std::snprintf(buf, sizeof buf, "%d", int{static_cast<std::int8_t>(v[at])});
        break;
      case 3:
        std::snprintf(buf, sizeof buf, "%u", unsigned{order.u16(v, at)});
        break;
      case 8:
        std::snprintf(buf, sizeof buf, "%d", int{static_cast<std::int16_t>(order.u16(v, at))});
        break;
      case 4:
      case 13:
        std::snprintf(buf, sizeof buf, "%u", order.u32(v, at));
        break;
      case 9:
        std::snprintf(buf, sizeof buf, "%d", static_cast<std::int32_t>(order.u32(v, at)));
        break;
      case 5:
        std::snprintf(buf, sizeof buf, "%u/%u", order.u32(v, at), order.u32(v, at + 4));
        break;
      case 10:
        std::snprintf(buf, sizeof buf, "%d/%d", static_cast<std::int32_t>(order.u32(v, at)),
                      static_cast<std::int32_t>(order.u32(v, at + 4)));
        break;
      case 11: {
        const std::uint32_t bits = order.u32(v, at);
        float x;
        std::memcpy(&x, &bits, 4);
        std::snprintf(buf, sizeof buf, "%g", double{x});
        break;
      }
      // The two 32-bit words are ordered by the field's byte order into one 64-bit pattern, whose
      // bits are then copied into a double.
      case 12: {
        const std::uint64_t bits = (std::uint64_t{order.u32(v, at + (order.big ? 0 : 4))} << 32) |
                                   order.u32(v, at + (order.big ? 4 : 0));
        double x;
        std::memcpy(&x, &bits, 8);
        std::snprintf(buf, sizeof buf, "%g", x);
        break;
      }
      default:
        buf[0] = '\0';
    }
    if (i > 0) out += ", ";
    out += buf;
    if (out.size() > kMaxExifText) break;
  }
  return out;
}

}  // namespace

// Linear search; where a directory repeats a tag, the first field wins.
const ExifField* ExifData::find(ExifIfd ifd, std::uint16_t tag) const {
  for (const ExifField& f : fields_) {
    if (f.ifd == ifd && f.tag == tag) return &f;
  }
  return nullptr;
}

// Non-ASCII types are rendered as numbers; ASCII text is cut at its first NUL, and a date tag in
// the expected shape is reformatted, otherwise cleaned as plain text.
std::optional<std::string> ExifData::display_text(ExifIfd ifd, std::uint16_t tag) const {
  const ExifField* f = find(ifd, tag);
  if (!f) return std::nullopt;
  if (f->type != 2) {
    const std::string text = numbers_text(*f);
    return clean_text(Span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  Span chars(f->value);
  // memchr is not called on an empty span, whose data pointer may be null.
  if (const void* nul = chars.empty() ? nullptr : std::memchr(chars.data(), 0, chars.size())) {
    chars =
        chars.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - chars.data()));
  }
  if (is_date_tag(tag)) {
    const std::string_view raw(reinterpret_cast<const char*>(chars.data()), chars.size());
    if (auto date = exif_date(raw)) return date;
  }
  return clean_text(chars);
}

// Only BYTE, SHORT and LONG answer; a count of at least one means the stored value holds the first
// element.
std::optional<std::uint32_t> ExifData::first_unsigned(ExifIfd ifd, std::uint16_t tag) const {
  const ExifField* f = find(ifd, tag);
  if (!f || f->count == 0) return std::nullopt;
  const Order order{f->big_endian};
  switch (f->type) {
    case 1:
      return f->value[0];
    case 3:
      return order.u16(f->value, 0);
    case 4:
      return order.u32(f->value, 0);
    default:
      return std::nullopt;
  }
}

// The block needs 8 bytes: the II or MM order mark, the magic number, and IFD0's offset at byte 4.
ImageResult<ExifData> parse_exif_block(std::span<const std::uint8_t> tiff) {
  if (tiff.size() < 8) return no_exif("The EXIF data is cut short.");
  Order order{};
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    order.big = false;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    order.big = true;
  } else {
    return no_exif("The EXIF data has no byte order.");
  }
  const std::uint16_t magic = order.u16(tiff, 2);
  // 42 is TIFF; the others are the marks of camera makers' TIFF variants.
  if (magic != 42 && magic != 0x55 && magic != 0x4F52 && magic != 0x5352) {
    return no_exif("The EXIF data is not TIFF-structured.");
  }
  ExifData data;
  std::optional<std::uint32_t> exif_at;
  if (!read_ifd(tiff, order, order.u32(tiff, 4), ExifIfd::Primary, data.fields_, &exif_at)) {
    return no_exif("The EXIF directory is damaged.");
  }
  // A broken Exif directory still leaves the primary image's facts.
  if (exif_at) read_ifd(tiff, order, *exif_at, ExifIfd::Exif, data.fields_, nullptr);
  return data;
}

ImageResult<ExifData> read_exif(std::span<const std::uint8_t> file) {
  auto located = locate(file);
  if (!located) return no_exif("No EXIF data was found.");
  // Joined HEIF extents are parsed from the owned copy, since block is then empty.
  if (!located->owned.empty()) return parse_exif_block(located->owned);
  return parse_exif_block(located->block);
}

// Decodes UTF-8, drops C0 control codes, DEL and C1 codes, and re-encodes each character; it stops
// at the first character that would pass max_bytes, so a sequence is never split.
std::string clean_text(std::span<const std::uint8_t> b, std::size_t max_bytes) {
  const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i, BrokenRun::WholeSequence);
    i += c.len;
    if (c.code < 0x20 || (c.code >= 0x7F && c.code <= 0x9F)) continue;
    std::string piece;
    append_utf8(piece, c.code);
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
  }
  return out;
}

}  // namespace tsn
