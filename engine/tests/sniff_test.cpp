// What the first bytes of a sector say may start there.
#include <memory>

#include <gtest/gtest.h>

#include "engine/internal/carve.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

using carve_test::hex;
using carve_test::padded;

// The default-constructed class is what sniff_header must return when no pattern matches; rows
// such as "zeros" and "nothing" compare against it with ==.
constexpr SniffClass kNone{};
constexpr SniffClass kJpeg{SniffClass::Jpeg};
constexpr SniffClass kPng{SniffClass::Png};
constexpr SniffClass kBmff{SniffClass::Bmff};
// Document rows carry the DocKind in the class's one-byte second field, and
// FamilyTestsAgreeWithTheHeader reads it back through doc(); media() below does the same for
// MediaKind.
constexpr SniffClass doc(DocKind k) {
  return {SniffClass::Document, static_cast<std::uint8_t>(k)};
}
constexpr SniffClass media(MediaKind k) {
  return {SniffClass::Media, static_cast<std::uint8_t>(k)};
}

// One table row: shape is in the hex helper's notation of quoted text and hex byte pairs, and name
// labels failures and becomes the generated test name.
struct SniffCase {
  const char* name;
  const char* shape;
  // The bytes are zero-padded to this length; the sniffers see exactly that many.
  std::size_t size;
  SniffClass want;
};

// Kept as a std::string because its c_str() pointer goes into kCases; it is defined above kCases
// so that, within this translation unit, it is initialised before that pointer is taken.
const std::string kBmpHeader =
    "'BM' E8 03 00 00 00 00 00 00 36 00 00 00 28 00 00 00 10 00 00 00 10 00 00 00 01 00 18 00";

// Most signatures come as a passing row beside a near miss that must yield kNone, so each pair
// pins one boundary: the same 10 GIF bytes pass when padded to 16 but not to 15, an ftyp box of
// size 16, 24 or 512 passes while 8 and 600 fail, and the ADTS row of length 9 has its CRC bit
// set, so its 9-byte header leaves no payload.
const SniffCase kCases[] = {
    // Photos with walks of their own.
    {"jpeg app1", "FF D8 FF E1", 64, kJpeg},
    {"jpeg dqt first", "FF D8 FF DB", 64, kJpeg},
    {"jpeg comment first", "FF D8 FF FE", 64, kJpeg},
    {"jpeg marker 00 is nothing", "FF D8 FF 00", 64, kNone},
    {"jpeg in three bytes", "FF D8 FF", 3, kNone},
    {"png", "89 50 4E 47 0D 0A 1A 0A", 64, kPng},
    {"png with a bad last byte", "89 50 4E 47 0D 0A 1A 0B", 64, kNone},
    {"ftyp size 24", "00 00 00 18 'ftypmp42'", 64, kBmff},
    {"ftyp size 16", "00 00 00 10 'ftypisom'", 64, kBmff},
    {"ftyp size 512", "00 00 02 00 'ftypheic'", 64, kBmff},
    {"ftyp size 8", "00 00 00 08 'ftypmp42'", 64, kNone},
    {"ftyp size 600", "00 00 02 58 'ftypmp42'", 64, kNone},
    {"ftyp brand with a control byte", "00 00 00 18 'ftypmp4' 1F", 64, kNone},
    {"ftyp brand with two blanks", "00 00 00 14 'ftypqt  '", 64, kBmff},
    // Documents.
    {"pdf 1.7", "'%PDF-1.7'", 64, doc(DocKind::Pdf)},
    {"pdf 2.0", "'%PDF-2.0'", 64, doc(DocKind::Pdf)},
    {"pdf 3.0", "'%PDF-3.0'", 64, kNone},
    {"zip deflate", "'PK' 03 04 14 00 00 00 08 00", 64, doc(DocKind::Zip)},
    {"zip method 11", "'PK' 03 04 14 00 00 00 0B 00", 64, kNone},
    {"zip version 64", "'PK' 03 04 40 00 00 00 08 00", 64, kNone},
    {"cfb version 3",
     "D0 CF 11 E0 A1 B1 1A E1 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 00 03 00 FE FF 09 00",
     64, doc(DocKind::Cfb)},
    {"cfb version 4 with 512-byte sectors",
     "D0 CF 11 E0 A1 B1 1A E1 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 04 00 FE FF 09 00",
     64, kNone},
    {"rtf", "'{\\rtf1\\ansi'", 64, doc(DocKind::Rtf)},
    {"7z", "37 7A BC AF 27 1C 00 04", 64, doc(DocKind::SevenZip)},
    {"rar 5", "'Rar!' 1A 07 01 00", 64, doc(DocKind::Rar5)},
    {"rar 4", "'Rar!' 1A 07 00 CF 90", 64, doc(DocKind::Rar4)},
    {"rar 4 in seven bytes", "'Rar!' 1A 07 00", 7, doc(DocKind::Rar4)},
    {"sqlite", "'SQLite format 3' 00 10 00 01 01 00 40 20 20", 64, doc(DocKind::Sqlite)},
    {"sqlite page size 1000", "'SQLite format 3' 00 03 E8 01 01 00 40 20 20", 64, kNone},
    {"cab", "'MSCF' 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 01", 64,
     doc(DocKind::Cab)},
    {"cab of version 0.0", "'MSCF' 00 00 00 00", 64, kNone},
    // Media.
    {"gif", "'GIF89a' 0A 00 0A 00", 64, media(MediaKind::Gif)},
    {"gif of width 0", "'GIF89a' 00 00 0A 00", 64, kNone},
    {"gif in 15 bytes", "'GIF87a' 0A 00 0A 00", 15, kNone},
    {"gif in 16 bytes", "'GIF87a' 0A 00 0A 00", 16, media(MediaKind::Gif)},
    {"bmp", kBmpHeader.c_str(), 64, media(MediaKind::Bmp)},
    {"tiff little-endian", "49 49 2A 00 08 00 00 00", 64, media(MediaKind::Tiff)},
    {"tiff directory at 4", "49 49 2A 00 04 00 00 00", 64, kNone},
    {"tiff directory at the cap", "49 49 2A 00 00 00 00 19", 64, kNone},
    {"tiff big-endian", "4D 4D 00 2A 00 00 00 08", 64, media(MediaKind::Tiff)},
    {"raf", "'FUJIFILMCCD-RAW 0201'", 64, media(MediaKind::Raf)},
    {"wave of size 12", "'RIFF' 0C 00 00 00 'WAVE'", 64, media(MediaKind::Riff)},
    {"wave of size 11", "'RIFF' 0B 00 00 00 'WAVE'", 64, kNone},
    {"aiff", "'FORM' 00 00 10 00 'AIFF'", 64, media(MediaKind::Aiff)},
    {"id3 v2.3", "'ID3' 03 00 00 00 00 10 00", 64, media(MediaKind::Id3)},
    {"id3 version 5", "'ID3' 05 00 00 00 00 10 00", 64, kNone},
    {"flac", "'fLaC' 80 00 00 22", 64, media(MediaKind::Flac)},
    {"ogg first page", "'OggS' 00 02", 64, media(MediaKind::Ogg)},
    {"ogg first and last page", "'OggS' 00 06", 64, media(MediaKind::Ogg)},
    {"ogg continued page", "'OggS' 00 01", 64, kNone},
    {"matroska", "1A 45 DF A3 A3 42 86 81 01", 64, media(MediaKind::Ebml)},
    {"psd", "'8BPS' 00 01 00 00 00 00 00 00 00 03 00 00 00 10 00 00 00 10 00 08 00 03", 64,
     media(MediaKind::Psd)},
    {"asf", "30 26 B2 75 8E 66 CF 11 A6 D9 00 AA 00 62 CE 6C", 64, media(MediaKind::Asf)},
    {"midi", "'MThd' 00 00 00 06 00 01 02 00", 64, media(MediaKind::Midi)},
    {"flv", "'FLV' 01 05 00 00 00 09 00 00 00 00", 64, media(MediaKind::Flv)},
    {"mpeg-2 pack", "00 00 01 BA 44", 64, media(MediaKind::MpegPs)},
    {"mpeg-1 pack", "00 00 01 BA 21", 64, media(MediaKind::MpegPs)},
    {"transport packet", "47 40 00 10", 64, media(MediaKind::MpegTs)},
    {"transport packet without unit start", "47 00 00 10", 64, kNone},
    {"timestamped transport packet", "12 34 56 78 47 40 11 10", 64, media(MediaKind::MpegTs)},
    {"timestamped transport packet behind BM", "'BM' 00 00 47 40 11 10", 64,
     media(MediaKind::MpegTs)},
    {"zip end of directory", "'PK' 05 06 00 00 00 00 01 00", 64, kNone},
    {"mp3 frame", "FF FB 90 64", 64, media(MediaKind::MpegAudio)},
    {"layer I frame", "FF FF 90 64", 64, kNone},
    {"adts frame", "FF F1 50 80 02 1F FC", 64, media(MediaKind::Adts)},
    {"adts with a checksum and length 9", "FF F0 50 80 01 3F FC", 64, kNone},
    {"zeros", "", 64, kNone},
    {"nothing", "", 0, kNone},
};

// Parameterised over kCases; each TEST_P below runs once per row.
class SniffTable : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTable, ClassOfTheFirstBytes) {
  const SniffCase& c = GetParam();
  Bytes bytes = hex(c.shape);
  ASSERT_LE(bytes.size(), std::max<std::size_t>(c.size, bytes.size()));
  // The shape may be shorter than size, as with the 15- and 16-byte GIF rows, or exactly as long,
  // as with "jpeg in three bytes"; padding and then resizing leaves exactly size bytes either way,
  // and size 0 leaves none.
  bytes = padded(bytes, c.size);
  bytes.resize(c.size);
  // A heap copy of exactly this length, so a look past the end is caught by the sanitizers.
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  EXPECT_EQ(sniff_header({exact.get(), bytes.size()}), c.want) << c.name;
}

// Each row's name becomes its test name with every non-alphanumeric character replaced by an
// underscore, so "jpeg app1" runs as Patterns/SniffTable.ClassOfTheFirstBytes/jpeg_app1; rows must
// keep distinct names after that replacement.
INSTANTIATE_TEST_SUITE_P(Patterns, SniffTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

// The family tests answer on their own exactly what the header test answers for their class,
// and nothing for any other bytes.
TEST_P(SniffTable, FamilyTestsAgreeWithTheHeader) {
  const SniffCase& c = GetParam();
  Bytes bytes = padded(hex(c.shape), c.size);
  bytes.resize(c.size);
  auto exact = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), exact.get());
  const std::span<const std::uint8_t> view{exact.get(), bytes.size()};
  // A row counts for a family only when its expected class belongs to that family; for the JPEG,
  // PNG, BMFF and kNone rows both family sniffers must answer None.
  const bool document = c.want.kind == SniffClass::Document;
  const bool media = c.want.kind == SniffClass::Media;
  EXPECT_EQ(sniff_document(view), document ? c.want.doc() : DocKind::None) << c.name;
  EXPECT_EQ(sniff_media(view), media ? c.want.media() : MediaKind::None) << c.name;
}

// Inside a document's data only distinct signatures say that another file starts: random
// compressed bytes look like a frame sync every few thousand sectors.
TEST_P(SniffTable, AnotherFileStartsOnlyAtDistinctSignatures) {
  const SniffCase& c = GetParam();
  Bytes bytes = padded(hex(c.shape), c.size);
  bytes.resize(c.size);
  // The three frame-sync classes are the ones that random compressed data can imitate, so for the
  // mp3, ADTS and transport rows starts_another_file must answer false even though sniff_header
  // recognises them; every other non-kNone row must answer true.
  const bool sync = c.want == media(MediaKind::MpegAudio) || c.want == media(MediaKind::Adts) ||
                    c.want == media(MediaKind::MpegTs);
  // Unlike the other tests, this one passes the vector itself rather than an exact heap copy.
  EXPECT_EQ(starts_another_file(bytes), c.want != kNone && !sync) << c.name;
}

// Cut short anywhere, a pattern never makes a sniffer read past what it was given.
TEST(Sniff, EveryPrefixStaysInsideItsBytes) {
  // Each row is padded to 64 bytes whatever its size, and every prefix from 0 to 64 bytes is
  // sniffed from its own exact allocation; the result is pinned only below 4 bytes, where it must
  // be kNone, and for longer prefixes the test relies on the sanitizers to catch a read past n.
  for (const SniffCase& c : kCases) {
    const Bytes full = padded(hex(c.shape), 64);
    for (std::size_t n = 0; n <= full.size(); ++n) {
      auto exact = std::make_unique<std::uint8_t[]>(n);
      std::copy(full.begin(), full.begin() + n, exact.get());
      const SniffClass cls = sniff_header({exact.get(), n});
      if (n < 4) {
        EXPECT_EQ(cls, kNone) << c.name << " cut to " << n;
      }
    }
  }
}

TEST(AudioFrames, LengthsOfKnownHeaders) {
  struct Case {
    const char* shape;
    std::uint8_t kind;
    std::uint64_t length;
    std::uint8_t layer;
  };
  const Case cases[] = {
      {"FF FB 90 64", AudioFrame::kMpeg, 417, 3},  // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
      {"FF FB 92 64", AudioFrame::kMpeg, 418, 3},  // the same, padded
      {"FF FD 90 64", AudioFrame::kMpeg, 522, 2},  // layer II, 160 kbit/s
      {"FF FF 90 64", AudioFrame::kMpeg, 312, 1},  // layer I, 288 kbit/s
      {"FF F3 90 64", AudioFrame::kMpeg, 261, 3},  // MPEG-2 layer III, 80 kbit/s, 22.05 kHz
      {"FF E3 90 64", AudioFrame::kMpeg, 522, 3},  // MPEG-2.5 layer III, 80 kbit/s, 11.025 kHz
      {"FF EB 90 64", AudioFrame::kNone, 0, 0},    // version bits 01
      {"FF FB F0 64", AudioFrame::kNone, 0, 0},    // bitrate index 15
      {"FF FB 00 64", AudioFrame::kNone, 0, 0},    // free format
      {"FF FB 9C 64", AudioFrame::kNone, 0, 0},    // rate index 3
      {"FF FB 90 66", AudioFrame::kNone, 0, 0},    // emphasis 2
      {"FF F9 90 64", AudioFrame::kNone, 0, 0},    // layer bits 00
  };
  for (const Case& c : cases) {
    // In each shape the second byte holds the version and layer bits (FB is MPEG-1, layer III),
    // and the third holds the bitrate index, the rate index and the padding bit (90 is index 9,
    // rate 0, no padding; 92 sets the padding bit).
    const AudioFrame f = parse_mpeg_frame(hex(c.shape));
    EXPECT_EQ(f.kind, c.kind) << c.shape;
    // Length and layer are compared only for frames that parse; the rejected rows check just that
    // kind is kNone.
    if (f.valid()) {
      EXPECT_EQ(f.length, c.length) << c.shape;
      EXPECT_EQ(f.layer, c.layer) << c.shape;
    }
  }
  // Traced from these bytes: the rate index is bits 5 to 2 of 50, giving 4; the version is bit 3
  // of F1 (0) or of F9 (1); the 13-bit frame length takes the low two bits of 80, all of 02 and
  // the top three bits of 1F, giving 0 + 2 × 8 + 0 = 16; and in 74 the rate index is 13.
  const AudioFrame adts = parse_adts_frame(hex("FF F1 50 80 02 1F FC"));
  EXPECT_EQ(adts.kind, AudioFrame::kAdts);
  EXPECT_EQ(adts.length, 16u);
  EXPECT_EQ(adts.rate_index, 4);
  EXPECT_EQ(adts.version, 0);
  EXPECT_EQ(parse_adts_frame(hex("FF F9 50 80 02 1F")).version, 1);
  EXPECT_FALSE(parse_adts_frame(hex("FF F1 74 80 02 1F")).valid());  // rate index 13
  EXPECT_FALSE(parse_adts_frame(hex("FF F1 50 80")).valid());        // too short to read
}

}  // namespace
}  // namespace tsn
