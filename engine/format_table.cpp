// The table of formats: one row per kind. A new format is its file under engine/formats/,
// which defines the functions declared here, and its row below.
#include <algorithm>

#include "engine/internal/formats.h"

namespace tsn {

// Defined each in its format's file.
bool sniff_jpeg(ByteView b);
CarveHit carve_jpeg(WindowReader& window, const CarveAt& at);
bool sniff_png(ByteView b);
CarveHit carve_png(WindowReader& window, const CarveAt& at);
bool sniff_bmff(ByteView b);
CarveHit carve_bmff(WindowReader& window, const CarveAt& at);
bool sniff_pdf(ByteView b);
CarveHit carve_pdf(WindowReader& window, const CarveAt& at);
bool sniff_zip(ByteView b);
CarveHit carve_zip(WindowReader& window, const CarveAt& at);
bool sniff_cfb(ByteView b);
CarveHit carve_cfb(WindowReader& window, const CarveAt& at);
bool sniff_rtf(ByteView b);
CarveHit carve_rtf(WindowReader& window, const CarveAt& at);
bool sniff_7z(ByteView b);
CarveHit carve_7z(WindowReader& window, const CarveAt& at);
bool sniff_rar4(ByteView b);
CarveHit carve_rar4(WindowReader& window, const CarveAt& at);
bool sniff_rar5(ByteView b);
CarveHit carve_rar5(WindowReader& window, const CarveAt& at);
bool sniff_sqlite(ByteView b);
CarveHit carve_sqlite(WindowReader& window, const CarveAt& at);
bool sniff_cab(ByteView b);
CarveHit carve_cab(WindowReader& window, const CarveAt& at);
bool sniff_gif(ByteView b);
CarveHit carve_gif(WindowReader& window, const CarveAt& at);
bool sniff_bmp(ByteView b);
CarveHit carve_bmp(WindowReader& window, const CarveAt& at);
bool sniff_tiff(ByteView b);
CarveHit carve_tiff(WindowReader& window, const CarveAt& at);
bool sniff_raf(ByteView b);
CarveHit carve_raf(WindowReader& window, const CarveAt& at);
bool sniff_riff(ByteView b);
CarveHit carve_riff(WindowReader& window, const CarveAt& at);
bool sniff_aiff(ByteView b);
CarveHit carve_aiff(WindowReader& window, const CarveAt& at);
bool sniff_id3(ByteView b);
CarveHit carve_id3(WindowReader& window, const CarveAt& at);
bool sniff_flac(ByteView b);
CarveHit carve_flac(WindowReader& window, const CarveAt& at);
bool sniff_ogg(ByteView b);
CarveHit carve_ogg(WindowReader& window, const CarveAt& at);
bool sniff_ebml(ByteView b);
CarveHit carve_ebml(WindowReader& window, const CarveAt& at);
bool sniff_psd(ByteView b);
CarveHit carve_psd(WindowReader& window, const CarveAt& at);
bool sniff_asf(ByteView b);
CarveHit carve_asf(WindowReader& window, const CarveAt& at);
bool sniff_midi(ByteView b);
CarveHit carve_midi(WindowReader& window, const CarveAt& at);
bool sniff_flv(ByteView b);
CarveHit carve_flv(WindowReader& window, const CarveAt& at);
bool sniff_mpeg_ps(ByteView b);
CarveHit carve_mpeg_ps(WindowReader& window, const CarveAt& at);
bool sniff_mpeg_ts(ByteView b);
CarveHit carve_mpeg_ts(WindowReader& window, const CarveAt& at);
bool sniff_mpeg_audio(ByteView b);
CarveHit carve_mpeg_audio(WindowReader& window, const CarveAt& at);
bool sniff_adts(ByteView b);

namespace {

using namespace std::string_view_literals;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kNoCap = UINT64_MAX;

// The shortest headers the two families' signature tests ever look at.
constexpr std::uint8_t kDocumentBytes = 4;
constexpr std::uint8_t kMediaBytes = 16;

constexpr FileKind P = FileKind::Photo, V = FileKind::Video, A = FileKind::Audio,
                   D = FileKind::Document, R = FileKind::Archive;

constexpr Magic kPdfMagic[] = {{0x25, 0x50, 0x44, 0x46}};
constexpr Magic kZipMagic[] = {{0x50, 0x4B, 0x03, 0x04}};
// TIFF in either byte order and the two variants camera makers write.
constexpr Magic kRawMagic[] = {{0x49, 0x49, 0x2A, 0x00},
                               {0x4D, 0x4D, 0x00, 0x2A},
                               {0x49, 0x49, 0x52, 0x4F},
                               {0x49, 0x49, 0x55, 0x00}};
// ORF files also come in the other byte order; without it they would all be damaged.
constexpr Magic kOrfMagic[] = {{0x49, 0x49, 0x2A, 0x00},
                               {0x4D, 0x4D, 0x00, 0x2A},
                               {0x49, 0x49, 0x52, 0x4F},
                               {0x49, 0x49, 0x55, 0x00},
                               {0x49, 0x49, 0x52, 0x53}};

// The shapes an extension's facts come in.
constexpr ExtFacts named(std::string_view ext, FileKind kind) {
  return {ext, kind, std::nullopt, ImageToolUse::None, StructureProof::None, {}};
}
constexpr ExtFacts decoded(std::string_view ext, ImageFormat format) {
  return {ext, P, format, ImageToolUse::None, StructureProof::None, {}};
}
constexpr ExtFacts checked(std::string_view ext, FileKind kind,
                           std::span<const Magic> magics = {}) {
  return {ext, kind, std::nullopt, ImageToolUse::None, StructureProof::Check, magics};
}
constexpr ExtFacts boxed(std::string_view ext, FileKind kind,
                         ImageToolUse tool = ImageToolUse::None) {
  return {ext, kind, std::nullopt, tool, StructureProof::BmffWalk, {}};
}
// Camera RAW: decoded by the image tool only, and never structure-checked.
constexpr ExtFacts raw(std::string_view ext, std::span<const Magic> magics = {}) {
  return {ext, P, std::nullopt, ImageToolUse::Preview, StructureProof::None, magics};
}

constexpr ExtFacts kJpegExts[] = {decoded("jpg", ImageFormat::Jpeg),
                                  decoded("jpeg", ImageFormat::Jpeg)};
constexpr ExtFacts kPngExts[] = {decoded("png", ImageFormat::Png)};
constexpr ExtFacts kBmffExts[] = {boxed("heic", P, ImageToolUse::Verdict),
                                  boxed("heif", P, ImageToolUse::Verdict),
                                  boxed("avif", P, ImageToolUse::Verdict),
                                  boxed("cr3", P, ImageToolUse::Preview),
                                  boxed("mp4", V),
                                  boxed("mov", V),
                                  boxed("m4v", V),
                                  boxed("3gp", V),
                                  boxed("insv", V),
                                  boxed("lrv", V)};

constexpr ExtFacts kPdfExts[] = {checked("pdf", D, kPdfMagic)};
constexpr ExtFacts kZipExts[] = {checked("zip", R, kZipMagic),
                                 checked("docx", D, kZipMagic),
                                 checked("xlsx", D, kZipMagic),
                                 checked("pptx", D, kZipMagic),
                                 checked("pages", D, kZipMagic),
                                 checked("numbers", D, kZipMagic),
                                 checked("key", D, kZipMagic),
                                 checked("vsdx", D),
                                 checked("odt", D),
                                 checked("ods", D),
                                 checked("odp", D),
                                 checked("odg", D),
                                 checked("epub", D),
                                 checked("apk", R),
                                 checked("jar", R)};
// "ole" names a compound file of no known application: a document of some program.
constexpr ExtFacts kCfbExts[] = {checked("doc", D), checked("xls", D), checked("ppt", D),
                                 checked("msg", D), checked("vsd", D), checked("pub", D),
                                 checked("msi", R), checked("ole", D)};
constexpr ExtFacts kRtfExts[] = {checked("rtf", D)};
constexpr ExtFacts k7zExts[] = {checked("7z", R)};
// Both generations of RAR are carved as "rar"; the row of the older holds it.
constexpr ExtFacts kRarExts[] = {checked("rar", R)};
constexpr ExtFacts kSqliteExts[] = {checked("sqlite", D)};
constexpr ExtFacts kCabExts[] = {checked("cab", R)};

constexpr ExtFacts kGifExts[] = {decoded("gif", ImageFormat::Gif)};
constexpr ExtFacts kBmpExts[] = {decoded("bmp", ImageFormat::Bmp)};
// TIFF and the camera RAW formats built on it.
constexpr ExtFacts kTiffExts[] = {decoded("tif", ImageFormat::Tiff),
                                  decoded("tiff", ImageFormat::Tiff),
                                  raw("cr2", kRawMagic),
                                  raw("nef", kRawMagic),
                                  raw("arw", kRawMagic),
                                  raw("dng", kRawMagic),
                                  raw("orf", kOrfMagic),
                                  raw("rw2", kRawMagic),
                                  raw("pef", kRawMagic),
                                  raw("srw", kRawMagic),
                                  raw("nrw"),
                                  raw("srf"),
                                  raw("sr2")};
constexpr ExtFacts kRafExts[] = {raw("raf")};
constexpr ExtFacts kRiffExts[] = {checked("wav", A), checked("avi", V),
                                  decoded("webp", ImageFormat::WebP)};
constexpr ExtFacts kAiffExts[] = {checked("aif", A), checked("aiff", A), checked("aifc", A)};
constexpr ExtFacts kFlacExts[] = {checked("flac", A)};
constexpr ExtFacts kOggExts[] = {checked("ogg", A), checked("oga", A), checked("ogv", V),
                                 checked("opus", A), checked("spx", A)};
constexpr ExtFacts kEbmlExts[] = {checked("mkv", V), checked("webm", V), checked("mka", A)};
constexpr ExtFacts kPsdExts[] = {checked("psd", P), checked("psb", P)};
constexpr ExtFacts kAsfExts[] = {checked("wmv", V), checked("wma", A), checked("asf", V)};
constexpr ExtFacts kMidiExts[] = {checked("mid", A), checked("midi", A)};
constexpr ExtFacts kFlvExts[] = {checked("flv", V)};
constexpr ExtFacts kMpegPsExts[] = {checked("mpg", V), checked("mpeg", V), checked("vob", V)};
constexpr ExtFacts kMpegTsExts[] = {checked("ts", V), checked("mts", V), checked("m2ts", V)};
// A stream behind an ID3 tag, and ADTS, are carved under these too.
constexpr ExtFacts kMpegAudioExts[] = {checked("mp3", A), checked("mp2", A), checked("mp1", A),
                                       checked("aac", A)};

// Known by name only: no signature is tested for them, so the deep pass never carves one.
constexpr ExtFacts kNamedExts[] = {
    named("crw", P), named("x3f", P),  named("jxl", P),  named("svg", P), named("ico", P),
    named("m4a", A), named("amr", A),  named("alac", A), named("md", D),  named("db", D),
    named("txt", D), named("csv", D),  named("eml", D),  named("htm", D), named("html", D),
    named("xml", D), named("json", D), named("gz", R),   named("xz", R),  named("tgz", R),
    named("tar", R), named("bz2", R),  named("dmg", R),  named("iso", R)};

constexpr Format row(SniffClass cls, std::span<const ExtFacts> exts, std::uint64_t cap,
                     std::uint8_t min_bytes, std::uint8_t fixed_bytes, SignatureTest sniff,
                     Carver carve, SniffHint hint, SniffHint more = {}) {
  return {cls, exts, cap, min_bytes, fixed_bytes, {hint, more}, sniff, carve};
}

constexpr SniffClass doc(DocKind kind) {
  return {SniffClass::Document, static_cast<std::uint8_t>(kind)};
}
constexpr SniffClass media(MediaKind kind) {
  return {SniffClass::Media, static_cast<std::uint8_t>(kind)};
}

// In the order the signatures are tested: the first that matches decides. Containers and
// images are told by their first two bytes, frame syncs by their eleven or twelve sync bits;
// the pack header by its 01 BA; a transport packet may stand behind a 4-byte timestamp.
constexpr Format kFormats[] = {
    row({SniffClass::Jpeg}, kJpegExts, kPhotoCap, 4, 4, sniff_jpeg, carve_jpeg,
        {0, "\xFF\xD8\xD8"sv}),
    row({SniffClass::Png}, kPngExts, kPhotoCap, 8, 8, sniff_png, carve_png, {0, "\x89PP"sv}),
    // The box type "ftyp" follows the 4-byte box size.
    row({SniffClass::Bmff}, kBmffExts, kBmffCap, 12, 4, sniff_bmff, carve_bmff, {4, "ftt"sv}),

    row(doc(DocKind::Pdf), kPdfExts, 2 * kGiB, kDocumentBytes, 7, sniff_pdf, carve_pdf,
        {0, "%PP"sv}),
    row(doc(DocKind::Zip), kZipExts, 64 * kGiB, kDocumentBytes, 4, sniff_zip, carve_zip,
        {0, "PKK"sv}),
    row(doc(DocKind::Cfb), kCfbExts, 16 * kGiB, kDocumentBytes, 8, sniff_cfb, carve_cfb,
        {0, "\xD0\xCF\xCF"sv}),
    row(doc(DocKind::Rtf), kRtfExts, 256 * kMiB, kDocumentBytes, 6, sniff_rtf, carve_rtf,
        {0, "{\\\\"sv}),
    // The archive check bounds itself.
    row(doc(DocKind::SevenZip), k7zExts, kNoCap, kDocumentBytes, 7, sniff_7z, carve_7z,
        {0, "7zz"sv}),
    row(doc(DocKind::Rar5), {}, 64 * kGiB, kDocumentBytes, 8, sniff_rar5, carve_rar5, {0, "Raa"sv}),
    row(doc(DocKind::Rar4), kRarExts, 64 * kGiB, kDocumentBytes, 7, sniff_rar4, carve_rar4,
        {0, "Raa"sv}),
    row(doc(DocKind::Sqlite), kSqliteExts, 64 * kGiB, kDocumentBytes, 16, sniff_sqlite,
        carve_sqlite, {0, "SQQ"sv}),
    // A cabinet states its own size, which must fit in the source.
    row(doc(DocKind::Cab), kCabExts, kNoCap, kDocumentBytes, 8, sniff_cab, carve_cab, {0, "MSS"sv}),

    row(media(MediaKind::Gif), kGifExts, 400 * kMiB, kMediaBytes, 6, sniff_gif, carve_gif,
        {0, "GII"sv}),
    row(media(MediaKind::Bmp), kBmpExts, 400 * kMiB, kMediaBytes, 6, sniff_bmp, carve_bmp,
        {0, "BMM"sv}),
    row(media(MediaKind::Tiff), kTiffExts, kTiffCap, kMediaBytes, 4, sniff_tiff, carve_tiff,
        {0, "IIIMMM"sv}),
    row(media(MediaKind::Raf), kRafExts, 400 * kMiB, kMediaBytes, 16, sniff_raf, carve_raf,
        {0, "FUU"sv}),
    // The largest of its forms: AVI with its continuation parts.
    row(media(MediaKind::Riff), kRiffExts, 64 * kGiB, kMediaBytes, 8, sniff_riff, carve_riff,
        {0, "RII"sv}),
    // Bounded by its 32-bit size field alone.
    row(media(MediaKind::Aiff), kAiffExts, kNoCap, kMediaBytes, 8, sniff_aiff, carve_aiff,
        {0, "FOO"sv}),
    row(media(MediaKind::Id3), {}, 4 * kGiB, kMediaBytes, 4, sniff_id3, carve_id3, {0, "IDD"sv}),
    // The stream walk bounds itself.
    row(media(MediaKind::Flac), kFlacExts, kNoCap, kMediaBytes, 8, sniff_flac, carve_flac,
        {0, "fLL"sv}),
    row(media(MediaKind::Ogg), kOggExts, 64 * kGiB, kMediaBytes, 5, sniff_ogg, carve_ogg,
        {0, "Ogg"sv}),
    row(media(MediaKind::Ebml), kEbmlExts, 64 * kGiB, kMediaBytes, 4, sniff_ebml, carve_ebml,
        {0, "\x1A\x45\x45"sv}),
    row(media(MediaKind::Psd), kPsdExts, 4 * kGiB, kMediaBytes, 10, sniff_psd, carve_psd,
        {0, "8BB"sv}),
    row(media(MediaKind::Asf), kAsfExts, 64 * kGiB, kMediaBytes, 16, sniff_asf, carve_asf,
        {0, "0\x26\x26"sv}),
    row(media(MediaKind::Midi), kMidiExts, 400 * kMiB, kMediaBytes, 8, sniff_midi, carve_midi,
        {0, "MTT"sv}),
    row(media(MediaKind::Flv), kFlvExts, 64 * kGiB, kMediaBytes, 12, sniff_flv, carve_flv,
        {0, "FLL"sv}),
    row(media(MediaKind::MpegPs), kMpegPsExts, 64 * kGiB, kMediaBytes, 4, sniff_mpeg_ps,
        carve_mpeg_ps, {2, "\x01\xBA\xBA"sv}),
    row(media(MediaKind::MpegTs), kMpegTsExts, 64 * kGiB, kMediaBytes, 1, sniff_mpeg_ts,
        carve_mpeg_ts, {0, "G\x40\x7F"sv}, {4, "\x47\x40\x7F"sv}),
    row(media(MediaKind::MpegAudio), kMpegAudioExts, 4 * kGiB, kMediaBytes, 1, sniff_mpeg_audio,
        carve_mpeg_audio, {0, "\xFF\xE0\xFF"sv}),
    row(media(MediaKind::Adts), {}, 4 * kGiB, kMediaBytes, 1, sniff_adts, carve_mpeg_audio,
        {0, "\xFF\xE0\xFF"sv}),

    {{}, kNamedExts, 0, 0, 0, {}, nullptr, nullptr},
};

static_assert(std::size(kFormats) <= 64, "rows are sets of bits in a u64");
static_assert(std::all_of(std::begin(kFormats), std::end(kFormats),
                          [](const Format& format) {
                            return format.cls.kind == SniffClass::None ||
                                   !format.hints[0].pairs.empty();
                          }),
              "a signature without hints would never be tested");

constexpr SniffHintTable build_hint_table() {
  SniffHintTable table;
  std::array<bool, kHintPlaces> used{};
  for (const Format& format : kFormats) {
    for (const SniffHint& hint : format.hints) {
      for (std::size_t i = 0; i + 3 <= hint.pairs.size(); i += 3) {
        const auto first = static_cast<std::uint8_t>(hint.pairs[i]);
        const auto lo = static_cast<std::uint8_t>(hint.pairs[i + 1]);
        const auto hi = static_cast<std::uint8_t>(hint.pairs[i + 2]);
        for (unsigned second = lo; second <= hi; ++second) {
          table.allowed[hint.offset][first][second >> 6] |= std::uint64_t{1} << (second & 63);
        }
        used[hint.offset] = true;
      }
    }
  }
  for (std::size_t i = 0; i + 1 < kHintPlaces; ++i) {
    if (used[i]) table.places[table.place_count++] = static_cast<std::uint8_t>(i);
  }
  return table;
}

// A row whose hints all look at the first two bytes can only start with the first bytes they
// name; any other row with a signature test may start with anything.
constexpr std::array<std::uint64_t, 256> build_first_byte_rows() {
  std::array<std::uint64_t, 256> rows{};
  for (std::size_t r = 0; r < std::size(kFormats); ++r) {
    const Format& format = kFormats[r];
    if (format.cls.kind == SniffClass::None) continue;
    const std::uint64_t bit = std::uint64_t{1} << r;
    const bool first_bytes_known =
        std::all_of(format.hints.begin(), format.hints.end(),
                    [](const SniffHint& hint) { return hint.pairs.empty() || hint.offset == 0; });
    for (const SniffHint& hint : format.hints) {
      for (std::size_t i = 0; first_bytes_known && i + 3 <= hint.pairs.size(); i += 3) {
        rows[static_cast<std::uint8_t>(hint.pairs[i])] |= bit;
      }
    }
    if (!first_bytes_known) {
      for (std::uint64_t& any : rows) any |= bit;
    }
  }
  return rows;
}

constexpr std::size_t kExtCount = [] {
  std::size_t n = 0;
  for (const Format& format : kFormats) n += format.exts.size();
  return n;
}();

// Sorted once at compile time so a lookup is a binary search.
constexpr auto kExtIndex = [] {
  std::array<const ExtFacts*, kExtCount> index{};
  std::size_t n = 0;
  for (const Format& format : kFormats) {
    for (const ExtFacts& facts : format.exts) index[n++] = &facts;
  }
  std::sort(index.begin(), index.end(),
            [](const ExtFacts* a, const ExtFacts* b) { return a->ext < b->ext; });
  return index;
}();

static_assert(std::adjacent_find(kExtIndex.begin(), kExtIndex.end(),
                                 [](const ExtFacts* a, const ExtFacts* b) {
                                   return a->ext == b->ext;
                                 }) == kExtIndex.end(),
              "an extension belongs to one format");

constexpr std::array<std::uint64_t, 256> kRowsByFirstByte = build_first_byte_rows();

constexpr std::uint64_t class_rows(SniffClass::Kind kind) {
  std::uint64_t rows = 0;
  for (std::size_t r = 0; r < std::size(kFormats); ++r) {
    if (kFormats[r].cls.kind == kind) rows |= std::uint64_t{1} << r;
  }
  return rows;
}

constexpr std::uint64_t kDocumentRows = class_rows(SniffClass::Document);
constexpr std::uint64_t kMediaRows = class_rows(SniffClass::Media);

constexpr std::uint64_t kDistinctRows = [] {
  std::uint64_t rows = 0;
  for (std::size_t r = 0; r < std::size(kFormats); ++r) {
    if (kFormats[r].cls.kind != SniffClass::None && kFormats[r].fixed_bytes >= 4) {
      rows |= std::uint64_t{1} << r;
    }
  }
  return rows;
}();

}  // namespace

constexpr SniffHintTable kSniffHints = build_hint_table();

std::span<const Format> formats() {
  return kFormats;
}

std::uint64_t rows_starting_with(std::uint8_t first) {
  return kRowsByFirstByte[first];
}

std::uint64_t document_rows() {
  return kDocumentRows;
}

std::uint64_t media_rows() {
  return kMediaRows;
}

std::uint64_t distinct_rows() {
  return kDistinctRows;
}

const Format* format_of(SniffClass cls) {
  if (cls.kind == SniffClass::None) return nullptr;
  for (const Format& format : kFormats) {
    if (format.cls == cls) return &format;
  }
  return nullptr;
}

const ExtFacts* ext_facts(std::string_view ext) {
  auto it =
      std::lower_bound(kExtIndex.begin(), kExtIndex.end(), ext,
                       [](const ExtFacts* facts, std::string_view e) { return facts->ext < e; });
  return it != kExtIndex.end() && (*it)->ext == ext ? *it : nullptr;
}

}  // namespace tsn
