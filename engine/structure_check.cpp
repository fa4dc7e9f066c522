// Whether a found document, archive or stream still holds together, judged by walking its own
// structure in a copy of its bytes. Only ZIP-based files, 7z archives, FLAC and Ogg prove
// themselves whole; every other family can only be caught broken.
#include <algorithm>
#include <array>
#include <vector>

#include "base/bytes.h"
#include "engine/internal/documents.h"
#include "engine/internal/formats.h"
#include "engine/internal/media.h"
#include "engine/verify.h"

namespace tsn {
namespace {

using Verdict = std::optional<Condition>;

enum class Family : std::uint8_t {
  Zip,
  // Names that other programs' files go by too: only a file that opens as a ZIP is judged.
  ZipAfterSignature,
  SevenZip,
  Compound,
  DocumentCarve,
  Pdf,
  Flac,
  Ogg,
  MediaCarve,
};

struct CheckedExt {
  std::string_view ext;
  Family family;
  // For the re-carves: the DocKind or MediaKind values the file's first bytes may show.
  std::array<std::uint8_t, 2> kinds{0xFF, 0xFF};
};

constexpr CheckedExt walked(std::string_view ext, Family family) {
  return {ext, family};
}
constexpr CheckedExt recarved(std::string_view ext, DocKind first, DocKind second = DocKind::None) {
  return {ext,
          Family::DocumentCarve,
          {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)}};
}
constexpr CheckedExt recarved(std::string_view ext, MediaKind first,
                              MediaKind second = MediaKind::None) {
  return {ext,
          Family::MediaCarve,
          {static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second)}};
}

constexpr CheckedExt kCheckedExts[] = {
    walked("zip", Family::Zip),
    walked("odt", Family::Zip),
    walked("ods", Family::Zip),
    walked("odp", Family::Zip),
    walked("odg", Family::Zip),
    walked("apk", Family::Zip),
    walked("jar", Family::Zip),
    walked("docx", Family::Zip),
    walked("xlsx", Family::Zip),
    walked("pptx", Family::Zip),
    walked("vsdx", Family::Zip),
    walked("epub", Family::Zip),
    walked("key", Family::ZipAfterSignature),
    walked("pages", Family::ZipAfterSignature),
    walked("numbers", Family::ZipAfterSignature),
    walked("7z", Family::SevenZip),
    walked("doc", Family::Compound),
    walked("xls", Family::Compound),
    walked("ppt", Family::Compound),
    walked("msg", Family::Compound),
    walked("vsd", Family::Compound),
    walked("pub", Family::Compound),
    walked("msi", Family::Compound),
    walked("ole", Family::Compound),
    recarved("rar", DocKind::Rar5, DocKind::Rar4),
    recarved("cab", DocKind::Cab),
    recarved("rtf", DocKind::Rtf),
    recarved("sqlite", DocKind::Sqlite),
    walked("pdf", Family::Pdf),
    walked("flac", Family::Flac),
    walked("ogg", Family::Ogg),
    walked("oga", Family::Ogg),
    walked("ogv", Family::Ogg),
    walked("spx", Family::Ogg),
    walked("opus", Family::Ogg),
    recarved("wav", MediaKind::Riff),
    recarved("avi", MediaKind::Riff),
    recarved("aif", MediaKind::Aiff),
    recarved("aiff", MediaKind::Aiff),
    recarved("aifc", MediaKind::Aiff),
    recarved("mp3", MediaKind::Id3, MediaKind::MpegAudio),
    recarved("mp2", MediaKind::Id3, MediaKind::MpegAudio),
    recarved("mp1", MediaKind::Id3, MediaKind::MpegAudio),
    recarved("aac", MediaKind::Id3, MediaKind::Adts),
    recarved("mkv", MediaKind::Ebml),
    recarved("webm", MediaKind::Ebml),
    recarved("mka", MediaKind::Ebml),
    recarved("psd", MediaKind::Psd),
    recarved("psb", MediaKind::Psd),
    recarved("wmv", MediaKind::Asf),
    recarved("wma", MediaKind::Asf),
    recarved("asf", MediaKind::Asf),
    recarved("ts", MediaKind::MpegTs),
    recarved("mts", MediaKind::MpegTs),
    recarved("m2ts", MediaKind::MpegTs),
    recarved("flv", MediaKind::Flv),
    recarved("mpg", MediaKind::MpegPs),
    recarved("mpeg", MediaKind::MpegPs),
    recarved("vob", MediaKind::MpegPs),
    recarved("mid", MediaKind::Midi),
    recarved("midi", MediaKind::Midi),
};

const CheckedExt* checked_ext(std::string_view ext) {
  const auto* it = std::find_if(std::begin(kCheckedExts), std::end(kCheckedExts),
                                [&](const CheckedExt& c) { return c.ext == ext; });
  return it != std::end(kCheckedExts) ? it : nullptr;
}

bool expects(const CheckedExt& checked, std::uint8_t kind) {
  return kind != 0xFF && (checked.kinds[0] == kind || checked.kinds[1] == kind);
}

Verdict from_byte(std::uint8_t verdict) {
  if (verdict == kVerdictIntact) return Condition::Intact;
  if (verdict == kVerdictDamaged) return Condition::Damaged;
  return std::nullopt;
}

// ---- 7z

// A next header with this many pack streams is no archive a person made.
constexpr std::uint64_t kMaxPackStreams = 1'048'576;
constexpr std::uint64_t kStartHeaderSize = 32;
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

Verdict check_seven_zip(ByteView bytes) {
  ByteView view = bytes;
  auto sound = check_7z(memory_access(view), 0, false);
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

// ---- Compound files

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFirstSpecialSector = 0xFFFFFFFB;
constexpr std::uint8_t kStreamObject = 2;
constexpr std::uint8_t kRootObject = 5;

// How many sectors the FAT chain from each sector holds, nullopt for a chain that loops or
// runs into a number that is no sector. Every sector's answer is kept, so a directory whose
// many entries share one long chain costs a single walk of it.
class ChainLengths {
 public:
  explicit ChainLengths(std::span<const std::uint32_t> fat) : fat_(fat), known_(fat.size(), kNew) {}

  std::optional<std::uint64_t> from(std::uint32_t start) {
    std::uint32_t tail = 0;
    for (std::uint32_t s = start; s != kEndOfChain; s = fat_[s]) {
      if (s >= kFirstSpecialSector || s >= fat_.size() || known_[s] == kWalking) {
        tail = kBroken;
        break;
      }
      if (known_[s] != kNew) {
        tail = known_[s];
        break;
      }
      known_[s] = kWalking;
      path_.push_back(s);
    }
    // A chain of distinct sectors is shorter than the FAT, so lengths stay below the marks.
    // Back along the path, tail ends as the answer for start itself.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (tail != kBroken) ++tail;
      known_[*it] = tail;
    }
    path_.clear();
    if (tail == kBroken) return std::nullopt;
    return tail;
  }

 private:
  static constexpr std::uint32_t kNew = 0xFFFFFFFF;
  static constexpr std::uint32_t kWalking = 0xFFFFFFFE;
  static constexpr std::uint32_t kBroken = 0xFFFFFFFD;

  std::span<const std::uint32_t> fat_;
  std::vector<std::uint32_t> known_;
  std::vector<std::uint32_t> path_;
};

// Whole compound files prove nothing more than that their large streams have the sectors their
// sizes need; streams below the cutoff live in the mini stream, which the root's chain holds.
Verdict check_compound(ByteView bytes) {
  ByteView view = bytes;
  auto walk = parse_cfb(memory_access(view), 0, bytes.size());
  if (!walk || !walk.value()) return Condition::Damaged;
  const CfbInfo& info = *walk.value();
  ChainLengths chains(info.fat);
  for (const CfbEntry& entry : info.entries) {
    const bool followed = (entry.object_type == kStreamObject && entry.size >= info.mini_cutoff) ||
                          (entry.object_type == kRootObject && entry.size != 0);
    if (!followed) continue;
    if (entry.start_sector == kEndOfChain) return Condition::Damaged;
    const auto sectors = chains.from(entry.start_sector);
    if (!sectors || *sectors * info.sector_size < entry.size) return Condition::Damaged;
  }
  return std::nullopt;
}

// ---- Streams, walked through a window as the deep pass walks them

constexpr std::uint64_t kId3v1Size = 128;

// Where "fLaC" should stand: after the ID3v2 tag a tagger may have put in front.
std::uint64_t flac_start(ByteView bytes) {
  if (bytes.size() < 10 || !bytes_at(bytes, 0, "ID3", 3)) return 0;
  return id3v2_tag_length(bytes);
}

bool ends_right(ByteView bytes, std::uint64_t end) {
  return end == bytes.size() ||
         (end + kId3v1Size == bytes.size() && bytes_at(bytes, end, "TAG", 3));
}

Verdict check_flac(ByteView bytes) {
  const std::uint64_t at = flac_start(bytes);
  if (at + 4 > bytes.size() || !bytes_at(bytes, at, "fLaC", 4)) return std::nullopt;
  SliceSource source(bytes);
  WindowReader window(source);
  auto info = flac_metadata_end(window, at);
  if (!info || !info.value()) return Condition::Damaged;
  const FlacStreamInfo& stream = *info.value();
  Md5 md5;
  auto walk = flac_walk(window, stream.first_frame, stream, &md5);
  if (!walk) return Condition::Damaged;
  const FlacWalkEnd& run = walk.value();
  if (!ends_right(bytes, run.end) || run.frames == 0 || run.fault) return Condition::Damaged;
  // An encoder that never saw all the samples leaves the digest zero and the count 0.
  const bool has_digest =
      std::any_of(stream.md5.begin(), stream.md5.end(), [](std::uint8_t b) { return b != 0; });
  if (has_digest && md5_finish(md5) != stream.md5) return Condition::Damaged;
  if (stream.total_samples != 0 && stream.total_samples != run.samples) return Condition::Damaged;
  return Condition::Intact;
}

Verdict check_ogg(ByteView bytes) {
  if (!bytes_at(bytes, 0, "OggS", 4)) return std::nullopt;
  SliceSource source(bytes);
  WindowReader window(source);
  auto walk = ogg_walk(window, 0);
  if (!walk) return Condition::Damaged;
  const OggRun& run = walk.value();
  const bool whole = run.end == bytes.size() && run.complete && !run.checksum_failed;
  return whole ? Condition::Intact : Condition::Damaged;
}

// The media carver finds where a file of the kind its first bytes show ends; finding none
// proves it broken, finding one proves no more than that it holds together that far.
Verdict check_by_media_carving(ByteView bytes, const CheckedExt& checked) {
  const MediaKind kind = sniff_media(bytes.first(std::min<std::size_t>(bytes.size(), 64)));
  if (!expects(checked, static_cast<std::uint8_t>(kind))) return std::nullopt;
  SliceSource source(bytes);
  WindowReader window(source);
  auto hit = carve_media_file(window, 0, kind, true);
  if (!hit || !hit.value().found()) return Condition::Damaged;
  return std::nullopt;
}

Verdict check_family(ByteView bytes, const CheckedExt& checked) {
  switch (checked.family) {
    case Family::Zip:
      return from_byte(check_zip(bytes));
    case Family::ZipAfterSignature:
      if (!bytes_at(bytes, 0, "PK\x03\x04", 4)) return std::nullopt;
      return from_byte(check_zip(bytes));
    case Family::SevenZip:
      return check_seven_zip(bytes);
    case Family::Compound:
      return check_compound(bytes);
    case Family::DocumentCarve:
      return from_byte(check_by_carving(bytes, static_cast<DocKind>(checked.kinds[0]),
                                        static_cast<DocKind>(checked.kinds[1])));
    case Family::Pdf:
      return from_byte(pdf_check(bytes));
    case Family::Flac:
      return check_flac(bytes);
    case Family::Ogg:
      return check_ogg(bytes);
    case Family::MediaCarve:
      return check_by_media_carving(bytes, checked);
  }
  return std::nullopt;
}

}  // namespace

bool has_structure_check(std::string_view ext) {
  return checked_ext(ext) != nullptr;
}

std::optional<Condition> structure_check(const Source& source, const FoundFile& file,
                                         std::string_view ext) {
  const CheckedExt* checked = checked_ext(ext);
  if (checked == nullptr) return std::nullopt;
  // The whole file is held while its walk runs; verification sends nothing larger.
  if (ExtentReader(source, file).size() > MAX_STRUCTURE_CHECK_SIZE) return std::nullopt;
  // Unreadable bytes prove nothing about the file's structure: its signature decides.
  auto bytes = read_found_file(source, file);
  if (!bytes) return std::nullopt;
  return check_family(bytes.value(), *checked);
}

}  // namespace tsn
