// The TIFF directory walk with its camera-RAW extensions, and the RAF header
// walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/tests/archive_fixtures.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/media_cases.h"
#include "engine/tests/tiff_fixtures.h"

namespace tsn {
namespace {

using namespace carve_test;
using namespace std::string_view_literals;

// 400 MiB, that is 419,430,400 bytes: both limit tests place a region ending exactly here or one
// byte past.
constexpr std::uint64_t kCap = 400ull << 20;

// A TIFF of one strip: a directory at 8 and the strip at 1,000.
Bytes one_strip(bool little, std::uint32_t strip_count, std::vector<Entry> more = {}) {
  // Width, one strip at 1,000 and its byte count. The data stops at 1,000 plus the count, but
  // never beyond 61,000, so a count of 500,000,000 describes a strip reaching far past the
  // source's end.
  std::vector<Entry> entries = {width(), strip(1000), strip_bytes(strip_count)};
  entries.insert(entries.end(), more.begin(), more.end());
  return Tiff(little)
      .first(8)
      .dir(8, entries)
      .data_to(1000 + std::min(strip_count, 60000u))
      .bytes();
}

TEST(TiffWalk, FurthestByte) {
  // Eight unrecognised entries among ten are too many; one among ten is not.
  std::vector<Entry> mostly_junk(8, Entry{700, 99, 1, 0});
  mostly_junk.push_back(width());
  mostly_junk.push_back(strip(1000));
  // Only the entry of type 0 is unrecognised; together with the six SHORT entries, tags 280 to
  // 285, there are ten.
  std::vector<Entry> one_junk = {width(), strip(1000), strip_bytes(2000), {700, 0, 1, 0}};
  for (std::uint16_t t = 0; t < 6; ++t)
    one_junk.push_back(shrt(static_cast<std::uint16_t>(t + 280), 1));
  // Orders the directory by ascending tag, which moves tag 700 after 280–285.
  std::sort(one_junk.begin(), one_junk.end(),
            [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

  // Worked ends: a directory at 8 of n entries spans 8 + 2 + 12n + 4 bytes, so three entries end
  // at 50, two at 38 and 2,000 at 24,014. A RATIONAL at 3,100 ends at 3,108. Regions that lie past
  // the source or have no length add nothing, and the carve stops at the furthest byte still
  // proven.
  const MediaCase cases[] = {
      {"one strip", one_strip(true, 50000), {51000, "tif"}},
      {"one strip, big-endian", one_strip(false, 50000), {51000, "tif"}},
      {"strip past the source", one_strip(true, 500'000'000), {}},
      {"strip of no bytes proves nothing",
       Tiff().first(8).dir(8, {width(), strip(5000), strip_bytes(0)}).bytes(),
       {8 + 2 + 36 + 4, "tif"}},
      // The directory and its out-of-line values come after the strip, as many
      // writers put them.
      {"directory after its strip",
       Tiff()
           .first(3000)
           .dir(3000, {width(), strip(16), strip_bytes(2900), {282, kRational, 1, 3100}})
           .longs(3100, {72, 1})
           .bytes(),
       {3108, "tif"}},
      {"values past the source prove nothing",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(100), strip_bytes(50), {282, kRational, 1, 900000}})
           .data_to(150)
           .bytes(),
       {150, "tif"}},
      {"entry count 0", Tiff().first(8).dir(8, {}).data_to(100).bytes(), {}},
      {"entry count 2001", Tiff().first(8).dir(8, std::vector<Entry>(2001, width())).bytes(), {}},
      {"2000 entries",
       Tiff().first(8).dir(8, std::vector<Entry>(2000, width())).bytes(),
       {8 + 2 + 24000 + 4, "tif"}},
      {"directory past the source", Tiff().first(60000).dir(8, {width()}).bytes(), {}},
      {"first directory offset below 8", Tiff().first(4).dir(8, {width()}).bytes(), {}},
      {"mostly unrecognised types", Tiff().first(8).dir(8, mostly_junk).data_to(2000).bytes(), {}},
      {"one unrecognised type among ten",
       Tiff().first(8).dir(8, one_junk).data_to(3000).bytes(),
       {3000, "tif"}},
      {"no sign of an image",
       Tiff().first(8).dir(8, {{271, kAscii, 4, 0x594E4F53}, strip_bytes(100)}).bytes(),
       {}},
      {"next directory points back",
       Tiff().first(8).dir(8, {width(), strip(200), strip_bytes(100)}, 8).data_to(300).bytes(),
       {300, "tif"}},
      // Two more pages, the last with the furthest strip.
      {"chain of three",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(1000), strip_bytes(100)}, 100)
           .dir(100, {width(), strip(1100), strip_bytes(100)}, 200)
           .dir(200, {width(), strip(1200), strip_bytes(100)})
           .data_to(1300)
           .bytes(),
       {1300, "tif"}},
      {"a later directory that is not one is ignored",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(200), strip_bytes(100)}, 100)
           .dir(100, {})
           .data_to(300)
           .bytes(),
       {300, "tif"}},
      {"a later directory's strip past the source",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(200), strip_bytes(100)}, 100)
           .dir(100, {width(), strip(1000), strip_bytes(900000)})
           .data_to(300)
           .bytes(),
       {}},
      // Strips of several rows each: the lists lie out of line.
      {"strip lists, offsets as LONGs and counts as SHORTs",
       Tiff()
           .first(8)
           .dir(8, {width(), lng(273, 100, 3), {279, kShort, 3, 120}})
           .longs(100, {200, 300, 1000})
           .shorts(120, {100, 100, 500})
           .data_to(1500)
           .bytes(),
       {1500, "tif"}},
      {"pairs only as far as the shorter list",
       Tiff()
           .first(8)
           .dir(8, {width(), lng(273, 100, 3), lng(279, 120, 2)})
           .longs(100, {200, 300, 90000})
           .longs(120, {100, 100})
           .data_to(400)
           .bytes(),
       {400, "tif"}},
      {"offsets without counts prove nothing",
       Tiff().first(8).dir(8, {width(), strip(90000)}).bytes(),
       {38, "tif"}},
      {"tiles",
       Tiff()
           .first(8)
           .dir(8, {width(), lng(324, 100, 4), lng(325, 120, 4)})
           .longs(100, {200, 456, 712, 968})
           .longs(120, {256, 256, 256, 256})
           .data_to(1224)
           .bytes(),
       {1224, "tif"}},
      {"thumbnail JPEG",
       Tiff().first(8).dir(8, {width(), lng(513, 300), lng(514, 4000)}).data_to(4300).bytes(),
       {4300, "tif"}},
      {"thumbnail JPEG past the source",
       Tiff().first(8).dir(8, {lng(513, 300), lng(514, 400000)}).data_to(4300).bytes(),
       {}},
      {"thumbnail JPEG offset without its length",
       Tiff().first(8).dir(8, {width(), lng(513, 30000)}).bytes(),
       {38, "tif"}},
      // A raw image in a SubIFD, and a maker note in the Exif directory, each
      // furthest once.
      {"SubIFD strip furthest",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(500), strip_bytes(100), lng(330, 200), lng(34665, 300)})
           .dir(200, {width(), strip(1000), strip_bytes(9000)})
           .dir(300, {{37500, kUndefined, 3000, 600}})
           .data_to(10000)
           .bytes(),
       {10000, "tif"}},
      {"maker note furthest",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(500), strip_bytes(100), lng(330, 200), lng(34665, 300)})
           .dir(200, {width(), strip(1000), strip_bytes(900)})
           .dir(300, {{37500, kUndefined, 3000, 2000}})
           .data_to(5000)
           .bytes(),
       {5000, "tif"}},
      {"SubIFDs as a list of IFD values",
       Tiff()
           .first(8)
           .dir(8, {width(), {330, kIfd, 2, 100}})
           .longs(100, {200, 300})
           .dir(200, {width(), strip(1000), strip_bytes(100)})
           .dir(300, {width(), strip(2000), strip_bytes(100)})
           .data_to(2100)
           .bytes(),
       {2100, "tif"}},
      {"a child that points back at its parent",
       Tiff()
           .first(8)
           .dir(8, {width(), lng(34665, 200)})
           .dir(200, {lng(34665, 8), strip(400), strip_bytes(100)})
           .data_to(500)
           .bytes(),
       {500, "tif"}},
  };
  // Runs each row as a TIFF media file and compares the carve with the expected length and
  // extension.
  run_media_cases(MediaKind::Tiff, cases);
}

// Only 64 directories are read: a chain of 65 whose last names the furthest
// strip ends at the 64th's.
TEST(TiffWalk, SixtyFourDirectoriesAtMost) {
  // A chain of 64 and one of 65. Both expect 10,000 + 100 × 64 = 16,400, so the 65th directory's
  // strip at 16,400–16,500 never counts.
  for (std::uint32_t count : {64u, 65u}) {
    Tiff t;
    t.first(8);
    for (std::uint32_t i = 0; i < count; ++i) {
      // Directories 64 bytes apart: three entries need 2 + 36 + 4 = 42 bytes, so neighbours never
      // overlap.
      const std::uint32_t at = 8 + 64 * i;
      // Each directory points at the next, and the last gives 0 to end the chain.
      t.dir(at, {width(), strip(10000 + 100 * i), strip_bytes(100)}, i + 1 < count ? at + 64 : 0);
    }
    t.data_to(10000 + 100 * count);
    const MediaCase cases[] = {{"chain", t.bytes(), {10000 + 100 * 64, "tif"}}};
    run_media_cases(MediaKind::Tiff, cases);
  }
}

TEST(TiffWalk, ExtensionByHeaderDngAndMaker) {
  const auto with_make = [](std::string_view make, std::string_view magic = {},
                            std::vector<Entry> more = {}) {
    // Little-endian, with the given four-byte magic replacing the usual header when one is given.
    Tiff t(true, magic);
    // The make text is stored at 200, with its count including the terminating NUL.
    std::vector<Entry> entries = {width(),
                                  {271, kAscii, static_cast<std::uint32_t>(make.size() + 1), 200},
                                  strip(300),
                                  strip_bytes(100)};
    entries.insert(entries.end(), more.begin(), more.end());
    // The first directory is at 16, leaving bytes 8–15 free for the "CR" signature that cr2
    // writes.
    t.first(16).dir(16, entries).text(200, make).data_to(400);
    return t;
  };
  const auto cr2 = [&](std::string_view make) {
    Tiff t = with_make(make);
    // Writes "CR", 0x02, 0x00 at bytes 8–11 over the otherwise unused gap.
    t.text(8, "CR\x02\x00");
    return t.bytes();
  };
  // A DNGVersion of four BYTEs, small enough to be held in the entry itself.
  const Entry dng_version = {50706, kByte, 4, 0x00000401};
  // The make is matched without regard to case, and the whole maker word must be present: "NIK"
  // stays tif. A CR signature, a DNGVersion entry or an IIU, IIRO or IIRS magic sets the extension
  // regardless of the make.
  const MediaCase cases[] = {
      {"no make",
       Tiff().first(8).dir(8, {width(), strip(300), strip_bytes(100)}).bytes(),
       {400, "tif"}},
      {"an unknown maker", with_make("Kodak").bytes(), {400, "tif"}},
      {"NIKON with a company word", with_make("NIKON CORPORATION").bytes(), {400, "nef"}},
      {"nikon in lower case", with_make("nikon corporation").bytes(), {400, "nef"}},
      {"exactly SONY", with_make("SONY").bytes(), {400, "arw"}},
      {"PENTAX", with_make("PENTAX Corporation").bytes(), {400, "pef"}},
      {"RICOH and more words", with_make("RICOH IMAGING COMPANY, LTD.").bytes(), {400, "pef"}},
      {"SAMSUNG", with_make("SAMSUNG").bytes(), {400, "srw"}},
      {"a maker only begun", with_make("NIK").bytes(), {400, "tif"}},
      {"a make held in the entry itself",
       Tiff()
           .first(8)
           .dir(8, {width(), {271, kAscii, 4, 0x594E4F53}, strip(300), strip_bytes(100)})
           .data_to(400)
           .bytes(),
       {400, "arw"}},
      {"CR at bytes 8-9, whatever the maker", cr2("NIKON"), {400, "cr2"}},
      {"DNG converted from a NIKON file",
       with_make("NIKON", {}, {dng_version}).bytes(),
       {400, "dng"}},
      {"rw2 header, whatever the maker", with_make("NIKON", "IIU\0"sv).bytes(), {400, "rw2"}},
      {"IIRO header", with_make("OLYMPUS", "IIRO"sv).bytes(), {400, "orf"}},
      {"IIRS header", with_make("OLYMPUS", "IIRS"sv).bytes(), {400, "orf"}},
      // The first directory read that has a make names the maker; the next of a
      // chain is read before the children of the directory that named it.
      {"make only in the second page",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(300), strip_bytes(100)}, 100)
           .dir(100, {width(), {271, kAscii, 5, 200}})
           .text(200, "SONY")
           .data_to(400)
           .bytes(),
       {400, "arw"}},
      {"next page's make before the Exif directory's",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(300), strip_bytes(100), lng(34665, 64)}, 100)
           .dir(64, {{271, kAscii, 6, 220}})
           .dir(100, {width(), {271, kAscii, 5, 200}})
           .text(200, "SONY")
           .text(220, "NIKON")
           .data_to(400)
           .bytes(),
       {400, "arw"}},
      {"DNGVersion in a sub-directory",
       Tiff()
           .first(8)
           .dir(8, {width(), lng(330, 100)})
           .dir(100, {width(), strip(300), strip_bytes(100), dng_version})
           .data_to(400)
           .bytes(),
       {400, "dng"}},
  };
  // Every row has the same end, 400, so only the chosen extension distinguishes them.
  run_media_cases(MediaKind::Tiff, cases);
}

// The 400 MiB limit: a strip ending exactly there is carved, one byte more is
// not.
// A strip is the directory's word only for where it starts; how long it is rests on its count
// alone, and the files written after a cut may lie inside it. The other strips that start on
// a sector, where the deep pass would look, stay the file's own at the length they are given.
TEST(TiffWalk, OnlyWhereStripsStartIsProven) {
  // The third field is the end the directory itself proves. In each row here that is one past the
  // first strip's start: 1,000 gives 1,001 and 200 gives 201. Later values such as the make at
  // 2,000 do not raise it. Only 1,536, a multiple of 512, is listed with its own count of 300.
  const carve_test::DeclaredCase cases[] = {
      {"one strip", one_strip(true, 50000), 1001},
      {"chain of three, one strip starting on a sector",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(1000), strip_bytes(100)}, 100)
           .dir(100, {width(), strip(1536), strip_bytes(300)}, 200)
           .dir(200, {width(), strip(1100), strip_bytes(100)})
           .data_to(1836)
           .bytes(),
       1001,
       {{1536, 300}}},
      {"a value past the strips",
       Tiff()
           .first(8)
           .dir(8, {width(), strip(200), strip_bytes(100), {271, kAscii, 100, 2000}})
           .data_to(2100)
           .bytes(),
       201},
      {"no strips", Tiff().first(8).dir(8, {width(), {271, kAscii, 100, 200}}).data_to(300).bytes(),
       std::nullopt},
  };
  // Runs each row and checks the declared end and the listed sector-aligned strips.
  carve_test::run_declared_cases(MediaKind::Tiff, cases);
}

TEST(TiffWalk, TheLimitIsFourHundredMebibytes) {
  const std::uint64_t start = 4096;
  for (std::uint32_t over : {0u, 1u}) {
    // The strip starts at 1,000 with count kCap − 1,000 (+1), so it ends exactly at 400 MiB from
    // the file's start, or one byte past.
    const Bytes head = Tiff()
                           .first(8)
                           .dir(8, {width(), strip(1000),
                                    strip_bytes(static_cast<std::uint32_t>(kCap - 1000 + over))})
                           .bytes();
    // The source reaches 4,096 bytes past the limit, so the strip is within the source in both
    // cases; the refusal comes from the limit alone.
    PatchSource source(start + kCap + 4096);
    source.place(start, head);
    WindowReader window(source);
    auto got = carve_media_file(window, start, MediaKind::Tiff, false);
    ASSERT_TRUE(got.ok());
    if (over == 0) {
      EXPECT_EQ(got.value().ext, "tif");
      EXPECT_EQ(got.value().length, kCap);
    } else {
      EXPECT_FALSE(got.value().found());
    }
  }
}

// The fixed header names three regions; the embedded JPEG must be where it
// says.
Bytes raf(std::uint32_t jpeg_at, std::uint32_t jpeg_len, std::uint32_t meta_at,
          std::uint32_t meta_len, std::uint32_t raw_at, std::uint32_t raw_len,
          std::size_t written = 0) {
  // The header text, zero-padded to 108 bytes; the six region fields end exactly there.
  Bytes b = hex("'FUJIFILMCCD-RAW 0201FF383501' 'X-T30'");
  b.resize(108, 0);
  const std::uint32_t fields[] = {jpeg_at, jpeg_len, meta_at, meta_len, raw_at, raw_len};
  // Big-endian fields at 84–104: JPEG offset and length, metadata offset and length, raw offset
  // and length.
  for (std::size_t i = 0; i < 6; ++i) put_be32(b, 84 + 4 * i, fields[i]);
  // Pads to the requested size, or to 108 if that is smaller, with 0x5C, so only the region fields
  // say where data lies.
  b.resize(std::max<std::size_t>(written, 108), 0x5C);
  // Writes FF D8 FF at the JPEG offset whenever those three bytes fit, so that the marker check
  // finds it.
  if (jpeg_at + 3 <= b.size()) {
    b[jpeg_at] = 0xFF;
    b[jpeg_at + 1] = 0xD8;
    b[jpeg_at + 2] = 0xFF;
  }
  return b;
}

TEST(RafWalk, Table) {
  Bytes not_jpeg = raf(108, 1000, 1108, 500, 1608, 5000, 6608);
  // Byte 109 is the second byte of the marker at 108; D9 turns FF D8 FF into FF D9 FF.
  not_jpeg[109] = 0xD9;
  // Ends follow the furthest region: 1,608 + 5,000 = 6,608, or 5,608 + 1,000 in the reordered row.
  // A region of length 0 at offset 5 is ignored rather than rejected. A JPEG at 100 or metadata at
  // 50 starts inside the 108-byte header, which rejects the file. Cutting the file to 100 bytes
  // loses the fields from 84 onward.
  const MediaCase cases[] = {
      {"three regions", raf(108, 1000, 1108, 500, 1608, 5000, 6608), {6608, "raf"}},
      {"regions in another order", raf(5608, 1000, 108, 500, 608, 5000, 6608), {6608, "raf"}},
      {"no metadata container", raf(108, 1000, 0, 0, 1608, 5000, 6608), {6608, "raf"}},
      {"a region of no bytes is not placed", raf(108, 1000, 5, 0, 1108, 500, 1608), {1608, "raf"}},
      {"JPEG inside the header", raf(100, 1000, 1108, 500, 1608, 5000, 6608), {}},
      {"JPEG of three bytes", raf(108, 3, 1108, 500, 1608, 5000, 6608), {}},
      {"metadata inside the header", raf(108, 1000, 50, 500, 1608, 5000, 6608), {}},
      {"JPEG without its marker", not_jpeg, {}},
      {"raw data past the source", raf(108, 1000, 1108, 500, 1608, 5000, 1700), {}},
      {"header cut short", cut(raf(108, 1000, 1108, 500, 1608, 5000, 6608), 100), {}},
  };
  run_media_cases(MediaKind::Raf, cases);
}

// Raw data ending exactly at 400 MiB is carved; a byte more is not.
TEST(RafWalk, TheLimitIsFourHundredMebibytes) {
  const std::uint64_t start = 8192;
  for (std::uint32_t over : {0u, 1u}) {
    PatchSource source(start + kCap + 4096);
    // Raw data at 1,608 with length kCap − 1,608 (+1) ends at 400 MiB or one byte past, while only
    // 1,200 bytes are placed.
    source.place(start, raf(108, 1000, 1108, 500, 1608,
                            static_cast<std::uint32_t>(kCap - 1608 + over), 1200));
    WindowReader window(source);
    auto got = carve_media_file(window, start, MediaKind::Raf, false);
    ASSERT_TRUE(got.ok());
    if (over == 0) {
      EXPECT_EQ(got.value(), (Carved{kCap, "raf"}));
    } else {
      EXPECT_FALSE(got.value().found());
    }
  }
}

TEST(TiffWalk, ReadErrorsPassUp) {
  // The entries run from 10 to 58, the make at 600, the offsets at 700 and the counts at 800.
  // Offsets 30, 605, 704 and 804 each fall inside one of them.
  const Bytes listed =
      Tiff()
          .first(8)
          .dir(8, {width(), {271, kAscii, 18, 600}, lng(273, 700, 2), lng(279, 800, 2)})
          .text(600, "NIKON CORPORATION")
          .longs(700, {1000, 2000})
          .longs(800, {1000, 1000})
          .data_to(3000)
          .bytes();
  // The JPEG is placed at 2,000, after both other regions. Offset 90 is inside the header fields,
  // and 2,001 is inside the JPEG marker.
  const Bytes rafile = raf(2000, 1000, 108, 500, 608, 1000, 3000);
  const MediaReadError cases[] = {
      {"directory entries", MediaKind::Tiff, listed, 30},
      {"make text", MediaKind::Tiff, listed, 605},
      {"strip offsets", MediaKind::Tiff, listed, 704},
      {"strip byte counts", MediaKind::Tiff, listed, 804},
      {"RAF header", MediaKind::Raf, rafile, 90},
      {"RAF embedded JPEG marker", MediaKind::Raf, rafile, 2001},
  };
  run_read_error_cases(cases, 16);
}

}  // namespace
}  // namespace tsn
