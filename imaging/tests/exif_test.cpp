/*
 * Checks the EXIF reader end to end. The fixtures build TIFF-structured EXIF blocks, optionally
 * wrap them in TIFF, JPEG, PNG, WebP or HEIF files, and the tests then assert what read_exif or
 * parse_exif_block returns for each tag in its own directory. Further tests cover inputs without
 * EXIF, how dates are shown, text repair and capping in clean_text, an empty ASCII field, and
 * directories whose counts, offsets or links point outside the data or back at themselves.
 */
#include "imaging/exif.h"

#include <gtest/gtest.h>

#include <functional>

#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;
using fx::Bytes;

// Sets every ExifSpec field, so make_exif_block writes both IFD0 (make, model, orientation, date)
// and an Exif sub-directory (original date, pixel sizes). The dates are in the stored colon form
// that the display checks expect to see hyphenated.
fx::ExifSpec full_facts() {
  fx::ExifSpec s;
  s.make = "Vendor";
  s.model = "Vendor Cam 1";
  s.date_time = "2020:01:02 03:04:05";
  s.date_time_original = "2021:07:04 18:30:00";
  s.pixel_x = 6000;
  s.pixel_y = 4000;
  s.orientation = 6;
  return s;
}

// One test parameter: name labels the instantiation, and wrap turns a bare EXIF block into a whole
// file of one container format.
struct Container {
  std::string name;
  std::function<Bytes(const Bytes&)> wrap;
};

class ExifContainers : public ::testing::TestWithParam<Container> {};

TEST_P(ExifContainers, FindsTheFactsInBothByteOrders) {
  // Each container is tried with the little-endian block ("II") and the big-endian block ("MM")
  // that make_exif_block writes for false and true.
  for (bool big : {false, true}) {
    const Bytes file = GetParam().wrap(fx::make_exif_block(full_facts(), big));
    auto exif = read_exif(file);
    ASSERT_TRUE(exif) << GetParam().name << " big " << big << ": " << exif.error().text;
    const ExifData& e = exif.value();
    EXPECT_EQ(e.display_text(ExifIfd::Primary, exif_tag::kMake), "Vendor");
    EXPECT_EQ(e.display_text(ExifIfd::Primary, exif_tag::kModel), "Vendor Cam 1");
    EXPECT_EQ(e.display_text(ExifIfd::Primary, exif_tag::kDateTime), "2020-01-02 03:04:05");
    EXPECT_EQ(e.display_text(ExifIfd::Exif, exif_tag::kDateTimeOriginal), "2021-07-04 18:30:00");
    EXPECT_EQ(e.first_unsigned(ExifIfd::Exif, exif_tag::kPixelXDimension), 6000u);
    EXPECT_EQ(e.first_unsigned(ExifIfd::Exif, exif_tag::kPixelYDimension), 4000u);
    EXPECT_EQ(e.first_unsigned(ExifIfd::Primary, exif_tag::kOrientation), 6u);
    // Tags are looked up in their own directory only.
    EXPECT_EQ(e.display_text(ExifIfd::Primary, exif_tag::kDateTimeOriginal), std::nullopt);
    // Make is stored as ASCII, so asking for it as an unsigned number must give nullopt rather
    // than some conversion of its bytes.
    EXPECT_EQ(e.first_unsigned(ExifIfd::Primary, exif_tag::kMake), std::nullopt);
  }
}

// The last argument names each generated case after Container::name, for example
// Files/ExifContainers.FindsTheFactsInBothByteOrders/png.
INSTANTIATE_TEST_SUITE_P(
    Files, ExifContainers,
    ::testing::Values(
        Container{"tiff", [](const Bytes& b) { return b; }},
        Container{"jpeg",
                  [](const Bytes& b) {
                    return fx::with_jpeg_app1(fx::make_jpeg(fx::quadrants(8, 8)), b);
                  }},
        Container{
            "png",
            [](const Bytes& b) { return fx::with_png_exif(fx::make_png(fx::quadrants(8, 8)), b); }},
        Container{"webp",
                  [](const Bytes& b) {
                    return fx::with_webp_exif(fx::make_webp(fx::quadrants(8, 8), true), b);
                  }},
        Container{"heif_mdat", [](const Bytes& b) { return fx::make_heif_with_exif(b, false); }},
        Container{"heif_idat", [](const Bytes& b) { return fx::make_heif_with_exif(b, true); }}),
    [](const auto& info) { return info.param.name; });

TEST(Exif, FilesWithoutExifFail) {
  EXPECT_FALSE(read_exif(fx::make_jpeg(fx::quadrants(8, 8))));
  EXPECT_FALSE(read_exif(fx::make_png(fx::quadrants(8, 8))));
  EXPECT_FALSE(read_exif(Bytes{}));
  EXPECT_FALSE(read_exif(Bytes(64, 0)));
  // A little-endian header whose IFD0 offset is 0x7FFFFFFF, far past the 8 bytes given, must fail
  // instead of reading beyond the block.
  EXPECT_FALSE(parse_exif_block(Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST(Exif, DatesDisplayHyphenatedOnlyWhenWellFormed) {
  struct Case {
    std::string stored, shown;
  };
  // Only the exact YYYY:MM:DD HH:MM:SS shape is hyphenated, after trailing spaces are trimmed.
  // Single-digit fields, blank placeholders and free text come back as stored.
  for (const Case& c :
       {Case{"2021:07:04 18:30:00", "2021-07-04 18:30:00"},
        Case{"2021:07:04 18:30:00  ", "2021-07-04 18:30:00"},
        Case{"2021:7:4 18:30:00", "2021:7:4 18:30:00"},
        Case{"    :  :     :  :  ", "    :  :     :  :  "}, Case{"yesterday", "yesterday"}}) {
    fx::ExifSpec s;
    s.date_time = c.stored;
    auto exif = parse_exif_block(fx::make_exif_block(s));
    ASSERT_TRUE(exif);
    EXPECT_EQ(exif.value().display_text(ExifIfd::Primary, exif_tag::kDateTime), c.shown)
        << c.stored;
  }
}

TEST(Exif, TextsAreCleanedAndCapped) {
  fx::ExifSpec s;
  s.make =
      "Ven\x01"
      "dor\x7f\xc2\x85 \xff\xfe"
      "Cam\xe2\x82";  // controls, C1, bad bytes, cut sequence
  s.model = std::string(5000, 'M');
  auto exif = parse_exif_block(fx::make_exif_block(s));
  ASSERT_TRUE(exif);
  // Traced from the input: \x01, \x7f and the two-byte C1 character are dropped and the space is
  // kept. \xff and \xfe each become one U+FFFD, and the cut \xe2\x82 at the end becomes one more.
  EXPECT_EQ(exif.value().display_text(ExifIfd::Primary, exif_tag::kMake),
            "Vendor \xEF\xBF\xBD\xEF\xBF\xBD"
            "Cam\xEF\xBF\xBD");
  // A 5000-byte model comes back cut to exactly kMaxExifText bytes.
  EXPECT_EQ(exif.value().display_text(ExifIfd::Primary, exif_tag::kModel)->size(), kMaxExifText);
}

TEST(CleanText, Utf8RepairTable) {
  struct Case {
    std::string in, out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  for (const Case& c : {Case{"plain", "plain"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"},
                        Case{"\xC0\xAF", fffd + fffd},   // overlong
                        Case{"\xED\xA0\x80", fffd},      // surrogate
                        Case{"\xF4\x90\x80\x80", fffd},  // above U+10FFFF
                        Case{"a\tb\nc\rd", "abcd"},      // controls dropped
                        Case{"\xF0\x9F\x93\xB7 photo", "\xF0\x9F\x93\xB7 photo"}}) {
    const Bytes in(c.in.begin(), c.in.end());
    EXPECT_EQ(clean_text(in), c.out) << c.in;
  }
  // Capping never splits a character.
  const std::string euros = "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";
  // Three 3-byte euro signs take 9 bytes. A cap of 7 leaves room for two (6 bytes), because the
  // third would need bytes 7 to 9.
  EXPECT_EQ(clean_text(Bytes(euros.begin(), euros.end()), 7), "\xE2\x82\xAC\xE2\x82\xAC");
}

TEST(Exif, EmptyTextFieldShowsNothing) {
  // One ASCII entry (Make) with no characters at all.
  const Bytes block = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2,
                       0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0,    0,    0};
  auto exif = parse_exif_block(block);
  ASSERT_TRUE(exif);
  EXPECT_EQ(exif.value().display_text(ExifIfd::Primary, exif_tag::kMake), "");
}

TEST(Exif, HostileDirectoriesStayInBounds) {
  Bytes b = fx::make_exif_block(full_facts());
  // An entry count far beyond the data, then a value offset pointing past the end.
  Bytes many = b;
  // IFD0 starts at offset 8, so bytes 8 and 9 are its entry count. 0xFFFF entries would need
  // 786,420 bytes of entries, far more than the block holds, so the parse has to fail.
  many[8] = 0xFF;
  many[9] = 0xFF;
  EXPECT_FALSE(parse_exif_block(many));
  Bytes far = b;
  // The first entry is Make, at 8 + 2. Its 4-byte value field starts 8 bytes into the entry, so
  // bytes 18 and 21 are the first and last bytes of that field. The string's offset now lies past
  // the block: the parse still succeeds and only Make is dropped.
  far[8 + 2 + 8] = 0xF0;  // the first entry's value offset, high bytes
  far[8 + 2 + 11] = 0x7F;
  auto exif = parse_exif_block(far);
  ASSERT_TRUE(exif);
  EXPECT_EQ(exif.value().find(ExifIfd::Primary, exif_tag::kMake), nullptr);
  // An Exif pointer back at IFD0 reads it once more and ends.
  fx::ExifSpec s;
  s.pixel_x = 1;
  Bytes loop = fx::make_exif_block(s);
  for (std::size_t i = 0; i + 12 <= loop.size(); ++i) {
    // Byte i + 8 is the first byte of that entry's little-endian value, and 8 is IFD0's own
    // offset. The Exif pointer therefore names IFD0, and the parse must still end with success.
    if (loop[i] == 0x69 && loop[i + 1] == 0x87) loop[i + 8] = 8;  // 34665 little-endian
  }
  EXPECT_TRUE(parse_exif_block(loop));
}

}  // namespace
}  // namespace tsn
