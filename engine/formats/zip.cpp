#include "engine/formats/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/internal/documents.h"

namespace tsn {
namespace {

constexpr std::uint32_t kLocalHeader = 0x04034B50;
constexpr std::uint32_t kCentralHeader = 0x02014B50;
constexpr std::uint32_t kDigitalSignature = 0x05054B50;
constexpr std::uint32_t kZip64Record = 0x06064B50;
constexpr std::uint32_t kZip64Locator = 0x07064B50;
constexpr std::uint32_t kEndRecord = 0x06054B50;
constexpr std::uint32_t kDescriptor = 0x08074B50;

// A 32-bit size field that says the real value is in the ZIP64 extra field.
constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
constexpr std::uint16_t kZip64ExtraId = 1;
constexpr std::uint16_t kStreamedFlag = 0x0008;
constexpr std::uint16_t kEncryptedFlag = 0x0001;

// More headers than any real archive holds; beyond them the data is not an archive.
constexpr std::uint64_t kMaxLocalHeaders = 10'000'000;
constexpr std::uint64_t kMaxCentralHeaders = 10'000'000;
// Only the first members name an archive's kind, so a huge archive costs no more to name.
constexpr std::uint64_t kNamedMembers = 10'000;
constexpr std::uint64_t kMaxMimetype = 128;
constexpr std::uint64_t kMinZip64Record = 44;
constexpr std::uint64_t kMaxZip64Record = 1 << 20;

// The search through a streamed member's data for its descriptor: a step at a time, with
// the bytes a descriptor's fields need on either side of a place, and a whole sector ahead
// so the last sector starting in a step can be looked at.
constexpr std::uint64_t kSearchStep = 65536;
constexpr std::uint64_t kSearchBehind = 32;
constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kSniffBytes = 64;
// 4 MiB of zeros: the archive was cut off and the card is blank after it.
constexpr std::uint64_t kMaxZeroRun = 4'194'303;

// An Android package's signing block ends with its size again and this magic.
constexpr char kSigningMagic[] = "APK Sig Block 42";
constexpr std::uint64_t kSigningMagicSize = sizeof kSigningMagic - 1;
constexpr std::uint64_t kSigningTail = 8 + kSigningMagicSize;

// The in-memory check decompresses no more than this in all.
constexpr std::uint64_t kMaxCheckedOutput = std::uint64_t{1} << 32;
constexpr std::size_t kInflateIn = 32768;
constexpr std::size_t kInflateOut = 65536;
// The end record sits within its own size plus the largest comment of the file's end.
constexpr std::uint64_t kEndRecordSize = 22;
constexpr std::uint64_t kEndRecordSearch = kEndRecordSize + 65535;

bool known_method(std::uint16_t method) {
  return method <= 10 || method == 12 || method == 14 || method == 18 || method == 19 ||
         (method >= 93 && method <= 99);
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

using Found = Result<std::optional<std::uint64_t>>;

Found none() {
  return std::optional<std::uint64_t>{};
}
Found at(std::uint64_t pos) {
  return std::optional<std::uint64_t>{pos};
}

// A local header's facts, with its ZIP64 extra field already read.
struct LocalHeader {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint64_t compressed = 0;
  bool zip64 = false;
};

// The compressed size a local header's ZIP64 field gives (its second value), and whether the
// field is there at all.
void read_zip64_extra(ByteView extra, LocalHeader& header) {
  for (std::size_t i = 0; i + 4 <= extra.size();) {
    const std::uint16_t id = le16(extra, i);
    const std::size_t size = le16(extra, i + 2);
    if (id == kZip64ExtraId) {
      header.zip64 = true;
      if (size >= 16 && i + 4 + 16 <= extra.size()) header.compressed = le64(extra, i + 12);
      return;
    }
    i += 4 + size;
  }
}

// Whether a sector met in a streamed member's data shows that the archive was cut off before
// its end: the run of zero sectors passes 4 MiB, or another file starts inside compressed
// data (stored data may hold anything, other files among it).
bool cut_off_at(ByteView sector, bool stored, std::uint64_t& zeros) {
  if (std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0; })) {
    zeros += sector.size();
    return zeros > kMaxZeroRun;
  }
  zeros = 0;
  return !stored && starts_another_file(sector.first(std::min(kSniffBytes, sector.size())));
}

// The walk from the first local header to the end of the end-of-central-directory record.
class ZipWalk {
 public:
  ZipWalk(WindowReader& window, std::uint64_t start, std::uint64_t limit)
      : window_(window), start_(start), limit_(limit) {}

  CarveHit run();

 private:
  Found member(std::uint64_t pos, ByteView head);
  Found after_descriptor(std::uint64_t data_end, bool zip64);
  Found streamed_end(std::uint64_t data, bool stored);
  Found descriptor_proof(ByteView buf, std::uint64_t buf_start, std::uint64_t p,
                         std::uint64_t data);
  Result<bool> boundary_at(std::uint64_t pos);
  Found signing_block_end(std::uint64_t pos);
  Found archive_end(std::uint64_t cd_start);

  WindowReader& window_;
  std::uint64_t start_;
  std::uint64_t limit_;
  std::uint64_t members_ = 0;
  ZipNameFacts names_;
  std::optional<std::string> mimetype_;
};

CarveHit ZipWalk::run() {
  std::uint64_t pos = start_;
  for (;;) {
    auto head = peek_bytes<30>(window_, pos);
    if (!head) return head.error();
    if (!head.value()) return no_hit();
    const std::uint32_t signature = le32(*head.value(), 0);
    if (signature == kCentralHeader) {
      if (members_ == 0) return no_hit();
      break;
    }
    if (signature != kLocalHeader) {
      // A signed Android package keeps its signing block between the members and the
      // central directory.
      if (members_ == 0) return no_hit();
      auto after = signing_block_end(pos);
      if (!after) return after.error();
      if (!after.value()) return no_hit();
      auto next = peek_u32(window_, *after.value());
      if (!next) return next.error();
      if (next.value() != kCentralHeader) return no_hit();
      pos = *after.value();
      break;
    }
    if (members_ >= kMaxLocalHeaders) return no_hit();
    auto next = member(pos, *head.value());
    if (!next) return next.error();
    if (!next.value()) return no_hit();
    pos = *next.value();
    ++members_;
  }
  auto end = archive_end(pos);
  if (!end) return end.error();
  if (!end.value()) return no_hit();
  const std::optional<std::string_view> mimetype =
      mimetype_ ? std::optional<std::string_view>{*mimetype_} : std::nullopt;
  return carved(*end.value() - start_, zip_kind(names_, mimetype));
}

// One member from its local header: where the next header stands. The name is looked at
// here and not kept.
Found ZipWalk::member(std::uint64_t pos, ByteView head) {
  LocalHeader header{le16(head, 6), le16(head, 8), le32(head, 18), false};
  if (!known_method(header.method)) return none();
  const std::uint64_t name_size = le16(head, 26);
  auto tail = read_range(window_, pos + 30, name_size + le16(head, 28));
  if (!tail) return tail.error();
  if (!tail.value()) return none();
  const Bytes& bytes = *tail.value();
  const ByteView extra = ByteView(bytes).subspan(name_size);
  if (le32(head, 18) == kZip64Marker || le32(head, 22) == kZip64Marker) {
    read_zip64_extra(extra, header);
  }
  const std::uint64_t data = pos + 30 + bytes.size();
  const std::uint64_t data_end = saturating_add(data, header.compressed);
  Found next = at(data_end);
  if ((header.flags & kStreamedFlag) != 0) {
    if (data_end > limit_) return none();
    next = header.compressed != 0 ? after_descriptor(data_end, header.zip64)
                                  : streamed_end(data, header.method == 0);
    if (!next || !next.value()) return next;
  }
  if (*next.value() > limit_) return none();
  const std::string_view name(reinterpret_cast<const char*>(bytes.data()), name_size);
  if (members_ == 0 && name == "mimetype" && header.method == 0 &&
      header.compressed <= kMaxMimetype) {
    auto content = read_range(window_, data, header.compressed);
    if (!content) return content.error();
    if (!content.value()) return none();
    mimetype_.emplace(content.value()->begin(), content.value()->end());
  }
  if (members_ < kNamedMembers) names_.add(name);
  return next;
}

// After data of known size, a descriptor of one of four forms; the header that follows it
// tells which.
Found ZipWalk::after_descriptor(std::uint64_t data_end, bool zip64) {
  auto first = peek_u32(window_, data_end);
  if (!first) return first.error();
  if (!first.value()) return none();
  const bool signed_form = first.value() == kDescriptor;
  const std::uint64_t short_form = signed_form ? 16 : 12;
  const std::uint64_t long_form = signed_form ? 24 : 20;
  for (const std::uint64_t size :
       {zip64 ? long_form : short_form, zip64 ? short_form : long_form}) {
    auto boundary = boundary_at(data_end + size);
    if (!boundary) return boundary.error();
    if (boundary.value()) return at(data_end + size);
  }
  return none();
}

// Whether a member boundary stands at pos: the next local header, the central directory, or
// a signing block before it.
Result<bool> ZipWalk::boundary_at(std::uint64_t pos) {
  auto signature = peek_u32(window_, pos);
  if (!signature) return signature.error();
  if (!signature.value()) return false;
  if (signature.value() == kLocalHeader || signature.value() == kCentralHeader) return true;
  auto block = signing_block_end(pos);
  if (!block) return block.error();
  return block.value().has_value();
}

// The end of a well-formed signing block at pos: its u64 size, which leaves itself out, is
// repeated just before the magic that closes the block. Only the two ends are read.
Found ZipWalk::signing_block_end(std::uint64_t pos) {
  auto size_field = peek_bytes<8>(window_, pos);
  if (!size_field) return size_field.error();
  if (!size_field.value()) return none();
  const std::uint64_t size = le64(*size_field.value(), 0);
  const std::uint64_t end = saturating_add(pos + 8, size);
  if (size < kSigningTail || end > limit_) return none();
  auto tail = peek_bytes<kSigningTail>(window_, end - kSigningTail);
  if (!tail) return tail.error();
  if (!tail.value()) return none();
  const auto& t = *tail.value();
  if (le64(t, 0) != size || std::memcmp(t.data() + 8, kSigningMagic, kSigningMagicSize) != 0) {
    return none();
  }
  return at(end);
}

// A streamed member's size is known only from the descriptor after its data, so the data is
// searched for a "PK" that proves its own distance from the data's start. The sectors passed
// on the way are looked at too, so a cut-off archive does not send the search to the limit.
Found ZipWalk::streamed_end(std::uint64_t data, bool stored) {
  std::uint64_t zeros = 0;
  const std::uint64_t into = data - start_;
  std::uint64_t sector =
      saturating_add(start_, saturating_add(into, kSector - 1) / kSector * kSector);
  for (std::uint64_t step = data; step < limit_;) {
    const std::uint64_t step_end = std::min(saturating_add(step, kSearchStep), limit_);
    const std::uint64_t from = step - data >= kSearchBehind ? step - kSearchBehind : data;
    const std::uint64_t to = std::min(saturating_add(step_end, kSector), limit_);
    auto got = read_range(window_, from, to - from);
    if (!got) return got.error();
    if (!got.value()) return none();
    const ByteView buf = *got.value();
    for (std::uint64_t p = step; p < step_end;) {
      // A descriptor proven at a sector's first byte comes before that sector is looked at:
      // the next header often starts a sector, and it would look like another archive.
      const std::uint64_t upto = std::min(saturating_add(sector, 1), step_end);
      for (; p < upto; ++p) {
        const void* hit = std::memchr(buf.data() + (p - from), 'P', upto - p);
        if (hit == nullptr) {
          p = upto;
          break;
        }
        p = from + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - buf.data());
        auto proof = descriptor_proof(buf, from, p, data);
        if (!proof || proof.value()) return proof;
      }
      if (sector >= step_end) break;
      if (cut_off_at(buf.subspan(sector - from, std::min(kSector, to - sector)), stored, zeros)) {
        return none();
      }
      sector += kSector;
    }
    step = step_end;
  }
  return none();
}

// Whether a descriptor at or just before p ends data that started at `data`: a signed one
// starts at p and holds the data's size; one without signature ends at p, where the next
// header starts.
Found ZipWalk::descriptor_proof(ByteView buf, std::uint64_t buf_start, std::uint64_t p,
                                std::uint64_t data) {
  const std::size_t i = p - buf_start;
  if (i + 4 > buf.size() || buf[i + 1] != 'K') return none();
  const std::uint32_t signature = le32(buf, i);
  if (signature == kDescriptor) {
    const std::uint64_t size = p - data;
    const bool size32 = i + 12 <= buf.size() && le32(buf, i + 8) == size;
    const bool size64 = i + 16 <= buf.size() && le64(buf, i + 8) == size;
    // A small size fits both forms; the header after the short form tells them apart.
    if (size32 && size64) {
      auto boundary = boundary_at(p + 16);
      if (!boundary) return boundary.error();
      return at(boundary.value() ? p + 16 : p + 24);
    }
    if (size32) return at(p + 16);
    if (size64) return at(p + 24);
    return none();
  }
  if (signature != kLocalHeader && signature != kCentralHeader) return none();
  if (p >= data + 12 && le32(buf, i - 8) == p - 12 - data) return at(p);
  if (p >= data + 20 && le64(buf, i - 16) == p - 20 - data) return at(p);
  return none();
}

// The central directory from cd_start, then the records that close the archive; the end
// record must agree with what the walk found.
Found ZipWalk::archive_end(std::uint64_t cd_start) {
  std::uint64_t pos = cd_start;
  std::uint64_t entries = 0;
  for (;;) {
    auto signature = peek_u32(window_, pos);
    if (!signature) return signature.error();
    if (signature.value() != kCentralHeader) break;
    auto head = peek_bytes<46>(window_, pos);
    if (!head) return head.error();
    if (!head.value()) return none();
    const auto& h = *head.value();
    pos += 46 + std::uint64_t{le16(h, 28)} + le16(h, 30) + le16(h, 32);
    if (pos > limit_ || ++entries > kMaxCentralHeaders) return none();
  }
  auto signature = peek_u32(window_, pos);
  if (!signature) return signature.error();
  if (signature.value() == kDigitalSignature) {
    auto record = peek_bytes<6>(window_, pos);
    if (!record) return record.error();
    if (!record.value()) return none();
    pos += 6 + std::uint64_t{le16(*record.value(), 4)};
  }
  const std::uint64_t cd_end = pos;
  signature = peek_u32(window_, cd_end);
  if (!signature) return signature.error();
  if (signature.value() == kZip64Record) {
    auto record = peek_bytes<12>(window_, cd_end);
    if (!record) return record.error();
    if (!record.value()) return none();
    const std::uint64_t size = le64(*record.value(), 4);
    if (size < kMinZip64Record || size > kMaxZip64Record) return none();
    auto locator = peek_u32(window_, cd_end + 12 + size);
    if (!locator) return locator.error();
    if (locator.value() != kZip64Locator) return none();
    pos = cd_end + 12 + size + 20;
  }
  auto end_record = peek_bytes<kEndRecordSize>(window_, pos);
  if (!end_record) return end_record.error();
  if (!end_record.value()) return none();
  const auto& e = *end_record.value();
  if (le32(e, 0) != kEndRecord) return none();
  const std::uint16_t total = le16(e, 10);
  const std::uint32_t cd_size = le32(e, 12);
  const std::uint32_t cd_offset = le32(e, 16);
  if ((total != 0xFFFF && total != entries % 65536) ||
      (cd_size != kZip64Marker && cd_size != cd_end - cd_start) ||
      (cd_offset != kZip64Marker && cd_offset != cd_start - start_)) {
    return none();
  }
  const std::uint64_t end = pos + kEndRecordSize + le16(e, 20);
  if (end > limit_) return none();
  return at(end);
}

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view kBlanks = "\t\n\f\r ";
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

std::string_view kind_of_mimetype(std::string_view content) {
  struct Mimetype {
    std::string_view type;
    std::string_view ext;
  };
  static constexpr Mimetype kMimetypes[] = {
      {"application/epub+zip", "epub"},
      {"application/vnd.oasis.opendocument.text", "odt"},
      {"application/vnd.oasis.opendocument.graphics", "odg"},
      {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
      {"application/vnd.oasis.opendocument.presentation", "odp"},
  };
  const std::string_view type = trim_blanks(content);
  for (const Mimetype& m : kMimetypes) {
    if (!type.empty() && type == m.type) return m.ext;
  }
  return {};
}

// --- The in-memory check of a whole file.

// Whether [offset, offset + len) lies inside a file of this size.
bool fits(std::uint64_t size, std::uint64_t offset, std::uint64_t len) {
  return offset <= size && len <= size - offset;
}

// A member the check decompresses or compares, from its central directory entry.
struct CheckedMember {
  std::uint64_t offset = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

// Where the central directory starts and how many entries it has, from the end record and,
// when that defers to it, the ZIP64 record.
struct Directory {
  std::uint64_t offset = 0;
  std::uint64_t entries = 0;
};

std::optional<std::uint64_t> find_end_record(ByteView b) {
  const std::uint64_t last = b.size() - kEndRecordSize;
  const std::uint64_t lowest = b.size() > kEndRecordSearch ? b.size() - kEndRecordSearch : 0;
  for (std::uint64_t pos = last + 1; pos-- > lowest;) {
    if (le32(b, pos) == kEndRecord && le16(b, pos + 20) <= last - pos) return pos;
  }
  return std::nullopt;
}

std::optional<Directory> find_directory(ByteView b) {
  const auto end = find_end_record(b);
  if (!end) return std::nullopt;
  Directory dir{le32(b, *end + 16), le16(b, *end + 10)};
  if (dir.entries != 0xFFFF && dir.offset != kZip64Marker) return dir;
  if (*end < 20 || le32(b, *end - 20) != kZip64Locator) return std::nullopt;
  const std::uint64_t record = le64(b, *end - 20 + 8);
  if (!fits(b.size(), record, 56) || le32(b, record) != kZip64Record) return std::nullopt;
  return Directory{le64(b, record + 48), le64(b, record + 32)};
}

// The values a central entry left at 0xFFFFFFFF, from its ZIP64 field in their fixed order;
// false when the field is too short for them.
bool read_central_zip64(ByteView extra, CheckedMember& m) {
  for (std::size_t i = 0; i + 4 <= extra.size();) {
    const std::uint16_t id = le16(extra, i);
    const std::size_t size = std::min<std::size_t>(le16(extra, i + 2), extra.size() - i - 4);
    if (id != kZip64ExtraId) {
      i += 4 + size;
      continue;
    }
    const ByteView field = extra.subspan(i + 4, size);
    std::size_t used = 0;
    for (std::uint64_t* value : {&m.size, &m.compressed, &m.offset}) {
      if (*value != kZip64Marker) continue;
      if (used + 8 > field.size()) return false;
      *value = le64(field, used);
      used += 8;
    }
    return true;
  }
  return true;
}

enum class Listing { Damaged, Listed, Unverifiable };

// The central entries that can be verified, in directory order; whether any could not be.
Listing list_members(ByteView b, const Directory& dir, std::vector<CheckedMember>& members) {
  bool unverifiable = false;
  std::uint64_t pos = dir.offset;
  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    if (!fits(b.size(), pos, 46) || le32(b, pos) != kCentralHeader) return Listing::Damaged;
    const std::uint64_t name = le16(b, pos + 28);
    const std::uint64_t extra = le16(b, pos + 30);
    const std::uint64_t length = 46 + name + extra + le16(b, pos + 32);
    if (!fits(b.size(), pos, length)) return Listing::Damaged;
    const std::uint16_t flags = le16(b, pos + 8);
    CheckedMember m{le32(b, pos + 42), le32(b, pos + 20), le32(b, pos + 24), le32(b, pos + 16),
                    le16(b, pos + 10)};
    if (!read_central_zip64(b.subspan(pos + 46 + name, extra), m)) return Listing::Damaged;
    if ((flags & kEncryptedFlag) != 0 || (m.method != 0 && m.method != 8)) {
      unverifiable = true;
    } else {
      members.push_back(m);
    }
    pos += length;
  }
  return unverifiable ? Listing::Unverifiable : Listing::Listed;
}

bool member_intact(ByteView b, const CheckedMember& m) {
  if (!fits(b.size(), m.offset, 30) || le32(b, m.offset) != kLocalHeader) return false;
  const std::uint64_t data = m.offset + 30 + le16(b, m.offset + 26) + le16(b, m.offset + 28);
  if (!fits(b.size(), data, m.compressed)) return false;
  const ByteView bytes = b.subspan(data, m.compressed);
  if (m.method == 0) return m.compressed == m.size && crc32_of(bytes) == m.crc;
  return inflate_check(bytes, m.size, m.crc);
}

// Ends the decoder however the check leaves it.
struct InflateStream {
  z_stream z{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&z);
  }
};

}  // namespace

// A local file header whose version and method a real archiver writes.
bool sniff_zip(ByteView b) {
  if (!bytes_at(b, 0, "PK\x03\x04", 4) || b.size() < 10 || le16(b, 4) >= 64) return false;
  return known_method(le16(b, 8));
}

CarveHit carve_zip(WindowReader& window, const CarveAt& at) {
  const std::uint64_t limit = std::min(window.source().size(), saturating_add(at.start, at.cap));
  return ZipWalk(window, at.start, limit).run();
}

void ZipNameFacts::add(std::string_view name) {
  content_types |= name == "[Content_Types].xml";
  word |= starts_with(name, "word/");
  xl |= starts_with(name, "xl/");
  ppt |= starts_with(name, "ppt/");
  visio |= starts_with(name, "visio/");
  iwa_document |= name == "Index/Document.iwa";
  iwa_slide |= starts_with(name, "Index/Slide");
  iwa_master_slide |= starts_with(name, "Index/MasterSlide");
  iwa_calculation |= starts_with(name, "Index/CalculationEngine");
  iwa_tables |= starts_with(name, "Index/Tables/");
  android_manifest |= name == "AndroidManifest.xml";
  jar_manifest |= name == "META-INF/MANIFEST.MF";
}

std::string_view zip_kind(const ZipNameFacts& names, std::optional<std::string_view> mimetype) {
  if (mimetype) {
    const std::string_view ext = kind_of_mimetype(*mimetype);
    if (!ext.empty()) return ext;
  }
  if (names.content_types) {
    if (names.word) return "docx";
    if (names.xl) return "xlsx";
    if (names.ppt) return "pptx";
    if (names.visio) return "vsdx";
  }
  if (names.iwa_document) {
    if (names.iwa_slide || names.iwa_master_slide) return "key";
    if (names.iwa_calculation || names.iwa_tables) return "numbers";
    return "pages";
  }
  if (names.android_manifest) return "apk";
  if (names.jar_manifest) return "jar";
  return "zip";
}

std::uint8_t check_zip(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kEndRecordSize) return kVerdictDamaged;
  const auto dir = find_directory(bytes);
  if (!dir) return kVerdictDamaged;
  if (dir->entries == 0) return kVerdictNone;
  std::vector<CheckedMember> members;
  const Listing listing = list_members(bytes, *dir, members);
  if (listing == Listing::Damaged) return kVerdictDamaged;
  std::uint64_t output = 0;
  for (const CheckedMember& m : members) output = saturating_add(output, m.size);
  if (output > kMaxCheckedOutput) return kVerdictNone;
  for (const CheckedMember& m : members) {
    if (!member_intact(bytes, m)) return kVerdictDamaged;
  }
  return listing == Listing::Unverifiable ? kVerdictNone : kVerdictIntact;
}

std::optional<Condition> check_zip_file(ByteView bytes) {
  return verdict_of(check_zip(bytes));
}

std::optional<Condition> check_zip_after_signature(ByteView bytes) {
  if (bytes.size() < 4 || le32(bytes, 0) != kLocalHeader) return std::nullopt;
  return verdict_of(check_zip(bytes));
}

bool inflate_check(std::span<const std::uint8_t> compressed, std::uint64_t size,
                   std::uint32_t crc) {
  InflateStream stream;
  z_stream& z = stream.z;
  if (inflateInit2(&z, -15) != Z_OK) return false;
  stream.open = true;
  std::vector<std::uint8_t> out(kInflateOut);
  std::uint32_t running = 0;
  std::uint64_t produced = 0;
  std::size_t fed = 0;
  for (;;) {
    if (z.avail_in == 0 && fed < compressed.size()) {
      const std::size_t take = std::min(kInflateIn, compressed.size() - fed);
      z.next_in = const_cast<Bytef*>(compressed.data() + fed);
      z.avail_in = static_cast<uInt>(take);
      fed += take;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return false;
    const std::size_t got = out.size() - z.avail_out;
    produced += got;
    if (produced > size) return false;
    running = static_cast<std::uint32_t>(crc32_z(running, out.data(), got));
    if (rc == Z_STREAM_END) return produced == size && running == crc;
    // Everything was fed and the decoder wants more: the stream was cut short.
    if (got == 0 && z.avail_in == 0 && fed == compressed.size()) return false;
  }
}

}  // namespace tsn
