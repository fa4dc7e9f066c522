#include "imaging/decode.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;
using fx::Bytes;

DecodeOptions strict_options() {
  DecodeOptions o;
  o.strict = true;
  return o;
}

void expect_near_rgb(const std::array<double, 3>& got, const fx::Rgb& want, double tolerance,
                     const std::string& where) {
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got[c], want[c], tolerance) << where << " channel " << c;
  }
}

// The four quadrants of a decoded 16 x 16 fixture, each judged away from its edges.
void expect_quadrants(const Image& img, double tolerance, const std::string& where) {
  const std::uint32_t w = img.width, h = img.height;
  expect_near_rgb(fx::mean_rgb(img, 1, 1, w / 2 - 1, h / 2 - 1), fx::kRed, tolerance,
                  where + " TL");
  expect_near_rgb(fx::mean_rgb(img, w / 2 + 1, 1, w - 1, h / 2 - 1), fx::kGreen, tolerance,
                  where + " TR");
  expect_near_rgb(fx::mean_rgb(img, 1, h / 2 + 1, w / 2 - 1, h - 1), fx::kBlue, tolerance,
                  where + " BL");
  expect_near_rgb(fx::mean_rgb(img, w / 2 + 1, h / 2 + 1, w - 1, h - 1), fx::kWhite, tolerance,
                  where + " BR");
}

std::size_t find(const Bytes& b, std::string_view needle, std::size_t from = 0) {
  for (std::size_t i = from; i + needle.size() <= b.size(); ++i) {
    if (std::memcmp(b.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  ADD_FAILURE() << "fixture lacks the bytes looked for";
  return 0;
}

// Each format's intact file, the same file cut short, and one with a damaged structure.
struct FormatCase {
  std::string name;
  ImageFormat format;
  std::function<Bytes()> intact;
  std::function<Bytes(const Bytes&)> corrupt;
};

std::vector<FormatCase> format_cases() {
  const Image q = fx::quadrants(16, 16);
  return {
      {"jpeg", ImageFormat::Jpeg, [q] { return fx::make_jpeg(q, 95); },
       [](Bytes b) {
         // The frame header's component count is set to 7.
         b[find(b, "\xff\xc0") + 9] = 7;
         return b;
       }},
      {"png", ImageFormat::Png, [q] { return fx::make_png(q); },
       [](Bytes b) {
         b[find(b, "IDAT") + 8] ^= 0x55;  // fails the chunk's CRC
         return b;
       }},
      {"gif", ImageFormat::Gif,
       [] {
         return fx::make_gif(16, 16,
                             {{0, 0, 16, 16, fx::kGifQuadrants, false}, {4, 4, 8, 8, 2, false}});
       },
       [](Bytes b) {
         b[find(b, ",") + 10] = 12;  // an LZW code size no GIF may have
         return b;
       }},
      {"webp", ImageFormat::WebP, [q] { return fx::make_webp(q, false); },
       [](Bytes b) {
         b[find(b, "\x9d\x01\x2a")] = 0;  // the VP8 frame's start code
         return b;
       }},
      {"tiff", ImageFormat::Tiff, [q] { return fx::make_tiff(q, 5); },
       [](Bytes b) {
         b[4] = b[5] = b[6] = 0xF0;  // the first directory's offset points nowhere
         return b;
       }},
      {"bmp", ImageFormat::Bmp, [q] { return fx::make_bmp(q, {}); },
       [](Bytes b) {
         b[28] = 7;  // seven bits a pixel
         return b;
       }},
  };
}

class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, IntactDecodesToItsPixels) {
  const FormatCase& c = GetParam();
  auto img = decode_from_memory(c.intact(), c.format, strict_options());
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img.value().width, 16u);
  EXPECT_EQ(img.value().height, 16u);
  expect_quadrants(img.value(), 12, c.name);
}

TEST_P(FormatTable, CutShortFailsStrictDecoding) {
  const FormatCase& c = GetParam();
  const Bytes whole = c.intact();
  for (std::size_t keep : {whole.size() / 2, whole.size() - 2, std::size_t{10}}) {
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    auto img = decode_from_memory(part, c.format, strict_options());
    ASSERT_FALSE(img) << c.name << " kept " << keep << " of " << whole.size();
    EXPECT_EQ(img.error().kind, ImageErrorKind::Invalid);
  }
}

TEST_P(FormatTable, CorruptedFails) {
  const FormatCase& c = GetParam();
  auto img = decode_from_memory(c.corrupt(c.intact()), c.format, strict_options());
  ASSERT_FALSE(img) << c.name;
  EXPECT_NE(img.error().kind, ImageErrorKind::TooLarge);
}

TEST_P(FormatTable, OverThePixelCapIsTooLargeAndStillProbes) {
  const FormatCase& c = GetParam();
  DecodeOptions options;
  options.limits.max_pixels = 16 * 16 - 1;
  auto img = decode_from_memory(c.intact(), c.format, options);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().kind, ImageErrorKind::TooLarge) << c.name;
  options.limits = DecodeLimits{};
  options.limits.max_bytes = 16 * 16;  // too few bytes for one pixel of colour each
  auto by_bytes = decode_from_memory(c.intact(), c.format, options);
  ASSERT_FALSE(by_bytes);
  EXPECT_EQ(by_bytes.error().kind, ImageErrorKind::TooLarge) << c.name;
  auto info = probe_image(c.intact(), c.format);
  ASSERT_TRUE(info) << c.name;
  EXPECT_EQ(info.value().width, 16u);
  EXPECT_EQ(info.value().height, 16u);
}

TEST_P(FormatTable, EmptyAndForeignBytesFail) {
  const FormatCase& c = GetParam();
  EXPECT_FALSE(decode_from_memory({}, c.format));
  const Bytes other = c.format == ImageFormat::Png ? fx::make_jpeg(fx::quadrants(4, 4))
                                                   : fx::make_png(fx::quadrants(4, 4));
  EXPECT_FALSE(decode_from_memory(other, c.format)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTable, ::testing::ValuesIn(format_cases()),
                         [](const auto& info) { return info.param.name; });

// Points the last strip of a little-endian TIFF past the end of the file.
Bytes with_last_strip_lost(Bytes tiff) {
  const std::size_t ifd = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | std::size_t{tiff[7]} << 24;
  const std::size_t entries = tiff[ifd] | tiff[ifd + 1] << 8;
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if ((tiff[e] | tiff[e + 1] << 8) != 273) continue;  // StripOffsets, as LONGs
    const std::size_t count = tiff[e + 4] | tiff[e + 5] << 8;
    const std::size_t at = tiff[e + 8] | tiff[e + 9] << 8 | tiff[e + 10] << 16;
    for (int b = 0; b < 4; ++b) tiff[at + 4 * (count - 1) + b] = 0xF0;
    return tiff;
  }
  ADD_FAILURE() << "the TIFF has no strip offsets";
  return tiff;
}

Bytes first(const Bytes& b, std::size_t keep) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(keep));
}

// What a viewer shows of a damaged photo: the part before the damage, at the picture's own
// size, while a strict decode still refuses the file.
TEST(LenientDecode, ADamagedFileShowsWhatDecodedBeforeTheDamage) {
  // Large enough that each format's data spans the blocks its library reads at a time.
  constexpr std::uint32_t kSide = 256;
  const Image q = fx::quadrants(kSide, kSide);
  const Bytes jpeg = fx::make_jpeg(q, 95);
  const std::size_t scan = fx::jpeg_scan_start(jpeg);
  const Bytes png = fx::make_png(q);
  const Bytes gif = fx::make_gif(kSide, kSide, {{0, 0, kSide, kSide, fx::kGifQuadrants, false}});
  const Bytes webp = fx::make_webp(q, false);
  const Bytes bmp = fx::make_bmp(q, {});
  struct Case {
    std::string name;
    ImageFormat format;
    Bytes bytes;
    // A patch of the picture that decoded, and its colour.
    std::uint32_t x0, y0;
    fx::Rgb colour;
  };
  const Case cases[] = {
      {"jpeg cut in its scan", ImageFormat::Jpeg, first(jpeg, scan + (jpeg.size() - scan) / 2), 0,
       0, fx::kRed},
      {"png cut in its data", ImageFormat::Png, first(png, png.size() * 3 / 4), 0, 0, fx::kRed},
      {"gif cut in its frame", ImageFormat::Gif, first(gif, gif.size() * 3 / 4), 0, 0, fx::kRed},
      {"webp cut in its frame", ImageFormat::WebP, first(webp, webp.size() * 3 / 4), 0, 0,
       fx::kRed},
      {"tiff with a lost strip", ImageFormat::Tiff, with_last_strip_lost(fx::make_tiff(q, 5)), 0, 0,
       fx::kRed},
      // Rows are stored from the bottom up, so the bottom ones survive.
      {"bmp cut in its rows", ImageFormat::Bmp, first(bmp, bmp.size() * 3 / 4), 0, kSide - 8,
       fx::kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_from_memory(c.bytes, c.format, strict_options()));
    auto img = decode_from_memory(c.bytes, c.format);
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(img.value().width, kSide);
    EXPECT_EQ(img.value().height, kSide);
    expect_near_rgb(fx::mean_rgb(img.value(), c.x0, c.y0, c.x0 + 24, c.y0 + 8), c.colour, 12,
                    "decoded part");
  }
}

// Random bytes in the middle of a scan (a stretch of the card that came back from other
// data) stop libjpeg with a fatal error partway down, where a cut file only warns: a lenient
// decode still keeps every row above the damage, exactly as a clean decode gives them, and
// the rest in the flat grey of a file cut short.
TEST(LenientDecode, RandomBytesInAJpegScanKeepTheRowsAboveThem) {
  const Image photo = fx::noisy_photo(480, 360);
  struct Case {
    std::string name;
    unsigned restart_rows;
    std::uint32_t seed;
  };
  const Case cases[] = {{"no restart markers", 0, 1}, {"a restart marker each row", 1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx::JpegShape shape;
    shape.restart_rows = c.restart_rows;
    const Bytes jpeg = fx::make_shaped_jpeg(photo, shape);
    const Bytes hit = fx::overwrite_random(jpeg, jpeg.size() * 6 / 10, 4096, c.seed);
    EXPECT_FALSE(decode_from_memory(hit, ImageFormat::Jpeg, strict_options()));
    auto clean = decode_from_memory(jpeg, ImageFormat::Jpeg);
    ASSERT_TRUE(clean);
    auto img = decode_from_memory(hit, ImageFormat::Jpeg);
    ASSERT_TRUE(img) << img.error().text;
    ASSERT_EQ(img.value().width, 480u);
    ASSERT_EQ(img.value().height, 360u);
    const std::size_t row = img.value().row_bytes();
    // The damage sits about 60 % of the way into the scan: the top third is untouched.
    EXPECT_EQ(std::memcmp(img.value().pixels.data(), clean.value().pixels.data(), row * 120), 0);
    const std::uint8_t* last = img.value().pixels.data() + row * 359;
    EXPECT_TRUE(std::all_of(last, last + row, [](std::uint8_t v) { return v == 128; }));
  }
}

// A decode of a 64 x 64 JPEG of the quadrants that gives a square picture `side` pixels wide
// and still answers the size the file declares.
void expect_scaled_to(const Bytes& jpeg, const DecodeOptions& options, std::uint32_t side) {
  auto img = decode_declared(jpeg, ImageFormat::Jpeg, options);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img.value().declared.width, 64u);
  EXPECT_EQ(img.value().declared.height, 64u);
  EXPECT_EQ(img.value().image.width, side);
  EXPECT_EQ(img.value().image.height, side);
  if (side >= 16) expect_quadrants(img.value().image, 16, "scaled");
}

TEST(JpegDecode, OverTheLimitsDecodesThroughItsDctScaling) {
  const Bytes jpeg = fx::make_jpeg(fx::quadrants(64, 64), 95);
  DecodeOptions options;
  options.limits.max_pixels = 1000;
  auto refused = decode_from_memory(jpeg, ImageFormat::Jpeg, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ImageErrorKind::TooLarge);

  struct Case {
    std::uint32_t want_side;
    std::uint64_t max_pixels;
    std::uint32_t side;  // 0: still too large
  };
  const Case cases[] = {
      {16, 1000, 16},    // the smallest scale that reaches the side asked for
      {1, 1000, 8},      // one eighth, when only the verdict matters
      {1000, 1000, 24},  // none reaches it: the largest that fits, 32 x 32 being too many
      {1, 63, 0},        // not even one eighth fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_side);
    options.strict = true;
    options.limits.max_pixels = c.max_pixels;
    options.oversize_jpeg_side = c.want_side;
    if (c.side == 0) {
      auto img = decode_declared(jpeg, ImageFormat::Jpeg, options);
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().kind, ImageErrorKind::TooLarge);
      continue;
    }
    expect_scaled_to(jpeg, options, c.side);
  }

  // Every block is still decoded: damage past the middle of the scan fails a strict decode.
  const std::size_t scan = fx::jpeg_scan_start(jpeg);
  const Bytes cut = first(jpeg, scan + (jpeg.size() - scan) * 3 / 4);
  options.limits.max_pixels = 1000;
  options.oversize_jpeg_side = 16;
  auto strict = decode_from_memory(cut, ImageFormat::Jpeg, options);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, ImageErrorKind::Invalid);
  options.strict = false;
  EXPECT_TRUE(decode_from_memory(cut, ImageFormat::Jpeg, options));
}

// Scaling asked for whatever the limits: the picture shrinks to the smallest scale that
// reaches the side, the size it declares does not, and damage late in the scan still fails a
// strict decode at an eighth.
TEST(JpegDecode, ScaledDecodingShrinksOnlyThePicture) {
  const Bytes jpeg = fx::make_jpeg(fx::quadrants(64, 64), 95);
  struct Case {
    std::uint32_t want_side;
    std::uint32_t side;
  };
  for (const Case& c : {Case{1, 8}, Case{16, 16}, Case{40, 40}, Case{64, 64}, Case{1000, 64}}) {
    SCOPED_TRACE(c.want_side);
    DecodeOptions options = strict_options();
    options.scaled_jpeg_side = c.want_side;
    expect_scaled_to(jpeg, options, c.side);
  }
  const std::size_t scan = fx::jpeg_scan_start(jpeg);
  Bytes late = first(jpeg, scan + (jpeg.size() - scan) * 7 / 8);
  late.insert(late.end(), {0xFF, 0xD9});
  DecodeOptions eighth = strict_options();
  eighth.scaled_jpeg_side = 1;
  auto refused = decode_from_memory(late, ImageFormat::Jpeg, eighth);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ImageErrorKind::Invalid);
}

TEST(JpegDecode, HoleInTheScanFailsOnlyStrictDecoding) {
  // Noise makes the scan long enough to lose a piece from its middle.
  Image img = fx::quadrants(64, 64);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] ^= (i * 2654435761u) >> 27;
  const Bytes jpeg = fx::make_jpeg(img, 95);
  const std::size_t scan = fx::jpeg_scan_start(jpeg);
  // Some holes happen to leave a stream that resynchronises unnoticed; this one does not.
  const Bytes holed = fx::cut(jpeg, scan + (jpeg.size() - scan) / 8, 64);
  EXPECT_TRUE(decode_from_memory(holed, ImageFormat::Jpeg));
  EXPECT_FALSE(decode_from_memory(holed, ImageFormat::Jpeg, strict_options()));
  const Bytes cut_short(jpeg.begin(),
                        jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 3 / 4));
  EXPECT_TRUE(decode_from_memory(cut_short, ImageFormat::Jpeg));
  EXPECT_FALSE(decode_from_memory(cut_short, ImageFormat::Jpeg, strict_options()));
}

TEST(JpegDecode, CmykAndYcckAreConvertedToRgb) {
  for (bool ycck : {false, true}) {
    // Adobe's inverted inks: no cyan, full magenta and yellow, no black gives red.
    auto img = decode_from_memory(fx::make_cmyk_jpeg(16, 16, {255, 0, 0, 255}, ycck),
                                  ImageFormat::Jpeg, strict_options());
    ASSERT_TRUE(img) << "ycck " << ycck;
    EXPECT_EQ(img.value().layout, PixelLayout::Rgb);
    expect_near_rgb(fx::mean_rgb(img.value(), 0, 0, 16, 16), fx::kRed, 6, "cmyk");
  }
}

TEST(JpegDecode, GreyAndProgressiveFiles) {
  auto grey = decode_from_memory(fx::make_jpeg(fx::quadrants(16, 16, PixelLayout::Grey)),
                                 ImageFormat::Jpeg, strict_options());
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey.value().layout, PixelLayout::Grey);
  auto progressive = decode_from_memory(fx::make_jpeg(fx::quadrants(32, 32), 95, true),
                                        ImageFormat::Jpeg, strict_options());
  ASSERT_TRUE(progressive);
  expect_quadrants(progressive.value(), 12, "progressive");
}

TEST(PngDecode, KeepsDepthAndAlphaAsStored) {
  struct Case {
    PixelLayout layout;
    SampleDepth depth;
    bool interlaced;
  };
  for (const Case& c : {Case{PixelLayout::Rgba, SampleDepth::U16, true},
                        Case{PixelLayout::GreyAlpha, SampleDepth::U8, false},
                        Case{PixelLayout::Rgba, SampleDepth::U8, false}}) {
    const Image source = fx::quadrants(16, 16, c.layout, c.depth);
    auto img =
        decode_from_memory(fx::make_png(source, c.interlaced), ImageFormat::Png, strict_options());
    ASSERT_TRUE(img);
    EXPECT_EQ(img.value().layout, c.layout);
    EXPECT_EQ(img.value().depth, c.depth);
    // Lossless: the transparent half keeps its colour values rather than being composited.
    EXPECT_EQ(img.value().pixels, source.pixels);
  }
}

TEST(PngDecode, PaletteWithTransparencyBecomesRgba) {
  auto img = decode_from_memory(fx::make_palette_png(8, 2), ImageFormat::Png, strict_options());
  ASSERT_TRUE(img);
  EXPECT_EQ(img.value().layout, PixelLayout::Rgba);
  EXPECT_EQ(img.value().pixels[3], 0);  // index 0 is transparent
  EXPECT_EQ(img.value().pixels[4 + 3], 255);
  EXPECT_EQ(img.value().pixels[4 + 0], 30);
}

TEST(PngDecode, MissingEndChunkFailsOnlyStrictDecoding) {
  const Bytes png = fx::make_png(fx::quadrants(16, 16));
  const Bytes no_end(png.begin(), png.end() - 12);
  EXPECT_TRUE(decode_from_memory(no_end, ImageFormat::Png));
  EXPECT_FALSE(decode_from_memory(no_end, ImageFormat::Png, strict_options()));
}

TEST(GifDecode, FirstFrameOnItsCanvasWithTransparency) {
  // The first frame covers the right half; the left half stays transparent.
  const Bytes gif = fx::make_gif(8, 4, {{4, 0, 4, 4, 1, true}, {0, 0, 8, 4, 3, false}});
  auto img = decode_from_memory(gif, ImageFormat::Gif, strict_options());
  ASSERT_TRUE(img);
  EXPECT_EQ(img.value().layout, PixelLayout::Rgba);
  expect_near_rgb(fx::mean_rgb(img.value(), 4, 0, 8, 4), fx::kRed, 0, "frame");
  EXPECT_EQ(img.value().pixels[3], 0);
  // A transparent colour index shows through too.
  auto keyed =
      decode_from_memory(fx::make_gif(4, 4, {{0, 0, 4, 4, 2, false}}, 2), ImageFormat::Gif);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed.value().pixels[3], 0);
}

TEST(GifDecode, BrokenLaterFrameFailsOnlyStrictDecoding) {
  const Bytes gif = fx::make_gif(16, 16, {{0, 0, 16, 16, 1, false}, {0, 0, 16, 16, 2, false}});
  // The frames are alike, so the second one fills the back half of the file.
  const Bytes broken(gif.begin(), gif.end() - 5);
  auto lenient = decode_from_memory(broken, ImageFormat::Gif);
  ASSERT_TRUE(lenient);
  expect_near_rgb(fx::mean_rgb(lenient.value(), 0, 0, 16, 16), fx::kRed, 0, "first frame");
  EXPECT_FALSE(decode_from_memory(broken, ImageFormat::Gif, strict_options()));
}

// A screen too large to paint here leaves the file undecided only while its frames decode:
// damage to any frame is still damage.
TEST(GifDecode, AScreenTooLargeToPaintIsJudgedByItsFrames) {
  const Bytes gif = fx::make_gif(
      20000, 20000,
      {{100, 200, 64, 64, fx::kGifQuadrants, false}, {0, 0, 64, 64, fx::kGifQuadrants, true}});
  // The first frame's data starts after the header, the palette, a control block and the
  // frame's descriptor; the file holds two frames of about the same size.
  const std::size_t first_data = 13 + 3 * 8 + 8 + 10 + 1;
  const std::size_t frame_bytes = (gif.size() - first_data) / 2;
  struct Case {
    const char* name;
    Bytes bytes;
    ImageErrorKind want;
  };
  const Case cases[] = {
      {"whole", gif, ImageErrorKind::TooLarge},
      {"cut in its first frame", first(gif, first_data + frame_bytes / 2), ImageErrorKind::Invalid},
      {"random bytes over its first frame",
       fx::overwrite_random(gif, first_data + frame_bytes / 4, frame_bytes / 2, 41),
       ImageErrorKind::Invalid},
      {"cut in its second frame", first(gif, gif.size() - 8), ImageErrorKind::Invalid},
  };
  for (const Case& c : cases) {
    auto img = decode_from_memory(c.bytes, ImageFormat::Gif, strict_options());
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().kind, c.want) << c.name << ": " << img.error().text;
  }
}

TEST(WebpDecode, AnimationGivesItsFirstFrame) {
  const Bytes webp = fx::make_animated_webp(16, 8, {fx::kBlue, fx::kRed, fx::kGreen});
  auto img = decode_from_memory(webp, ImageFormat::WebP, strict_options());
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img.value().width, 16u);
  EXPECT_EQ(img.value().height, 8u);
  expect_near_rgb(fx::mean_rgb(img.value(), 0, 0, 16, 8), fx::kBlue, 1, "first frame");
  const Bytes part(webp.begin(), webp.end() - 10);
  EXPECT_FALSE(decode_from_memory(part, ImageFormat::WebP, strict_options()));
}

TEST(WebpDecode, LosslessAlphaKeepsItsColours) {
  const Image source = fx::quadrants(16, 16, PixelLayout::Rgba);
  auto img = decode_from_memory(fx::make_webp(source, true), ImageFormat::WebP);
  ASSERT_TRUE(img);
  EXPECT_EQ(img.value().layout, PixelLayout::Rgba);
  expect_quadrants(img.value(), 1, "lossless");
}

TEST(TiffDecode, CompressionsAndLayouts) {
  for (std::uint16_t compression : {1, 5, 8, 32773}) {
    for (PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Grey, PixelLayout::Rgba}) {
      auto img = decode_from_memory(fx::make_tiff(fx::quadrants(16, 16, layout), compression),
                                    ImageFormat::Tiff, strict_options());
      ASSERT_TRUE(img) << compression;
      EXPECT_EQ(img.value().layout, layout);
      if (layout == PixelLayout::Rgb) expect_quadrants(img.value(), 0, "tiff");
    }
  }
}

TEST(BmpDecode, EveryDepthAndHeaderKind) {
  struct Case {
    std::string name;
    fx::BmpSpec shape;
    PixelLayout layout;
  };
  const std::vector<Case> cases = {
      {"1 bit", {1, 40, false, 0, {}}, PixelLayout::Rgb},
      {"2 bits", {2, 40, false, 0, {}}, PixelLayout::Rgb},
      {"4 bits core", {4, 12, false, 0, {}}, PixelLayout::Rgb},
      {"8 bits top-down", {8, 40, true, 0, {}}, PixelLayout::Rgb},
      {"16 bits 555", {16, 40, false, 0, {}}, PixelLayout::Rgb},
      {"16 bits 565 masks", {16, 40, false, 3, {0xf800, 0x07e0, 0x001f, 0}}, PixelLayout::Rgb},
      {"24 bits core", {24, 12, false, 0, {}}, PixelLayout::Rgb},
      {"24 bits v5 top-down", {24, 124, true, 0, {}}, PixelLayout::Rgb},
      {"32 bits", {32, 40, false, 0, {}}, PixelLayout::Rgb},
      {"32 bits alpha v3",
       {32, 56, false, 3, {0xff0000, 0xff00, 0xff, 0xff000000}},
       PixelLayout::Rgba},
      {"32 bits alpha v5",
       {32, 124, false, 3, {0xff000000, 0xff0000, 0xff00, 0xff}},
       PixelLayout::Rgba},
  };
  // One and two bits hold only two and four colours: those images use just that many.
  for (const Case& c : cases) {
    Image source = fx::quadrants(16, 16, PixelLayout::Rgba);
    if (c.shape.bpp == 1) {
      for (std::size_t i = 0; i < source.pixels.size(); i += 4) {
        if (source.pixels[i + 1] == 200) std::memcpy(&source.pixels[i], fx::kRed.data(), 3);
        if (source.pixels[i + 2] == 255 && source.pixels[i] == 0)
          std::memcpy(&source.pixels[i], fx::kWhite.data(), 3);
      }
    }
    auto img =
        decode_from_memory(fx::make_bmp(source, c.shape), ImageFormat::Bmp, strict_options());
    ASSERT_TRUE(img) << c.name << ": " << img.error().text;
    EXPECT_EQ(img.value().layout, c.layout) << c.name;
    if (c.shape.bpp != 1) {
      expect_quadrants(img.value(), c.shape.bpp == 16 ? 5 : 0, c.name);
    } else {
      expect_near_rgb(fx::mean_rgb(img.value(), 0, 0, 8, 8), fx::kRed, 0, c.name);
      expect_near_rgb(fx::mean_rgb(img.value(), 0, 8, 8, 16), fx::kWhite, 0, c.name);
    }
    if (c.layout == PixelLayout::Rgba) {
      EXPECT_EQ(img.value().pixels[3], 255) << c.name;
      EXPECT_EQ(img.value().pixels.back(), 0) << c.name;
    }
  }
}

TEST(BmpDecode, RunLengthCodes) {
  // Palette: 0 black, 1 red, 2 blue. Bottom row: a run of four red pixels, end of line. Top
  // row: a move one pixel right, a literal run of three blue pixels (padded), end of bitmap.
  const Bytes codes = {4, 1, 0, 0, 0, 2, 1, 0, 0, 3, 2, 2, 2, 0, 0, 1};
  const std::vector<fx::Rgb> palette = {{0, 0, 0}, fx::kRed, fx::kBlue};
  auto img = decode_from_memory(fx::make_rle8_bmp(4, 2, palette, codes), ImageFormat::Bmp,
                                strict_options());
  ASSERT_TRUE(img) << img.error().text;
  expect_near_rgb(fx::mean_rgb(img.value(), 0, 1, 4, 2), fx::kRed, 0, "bottom");
  expect_near_rgb(fx::mean_rgb(img.value(), 0, 0, 1, 1), {0, 0, 0}, 0, "skipped");
  expect_near_rgb(fx::mean_rgb(img.value(), 1, 0, 4, 1), fx::kBlue, 0, "literal");
  // Without its end-of-bitmap code the data is cut short: refused by a strict decode, while a
  // lenient one shows every row that was painted.
  const Bytes no_end(codes.begin(), codes.end() - 2);
  const Bytes cut = fx::make_rle8_bmp(4, 2, palette, no_end);
  EXPECT_FALSE(decode_from_memory(cut, ImageFormat::Bmp, strict_options()));
  auto lenient = decode_from_memory(cut, ImageFormat::Bmp);
  ASSERT_TRUE(lenient);
  expect_near_rgb(fx::mean_rgb(lenient.value(), 0, 1, 4, 2), fx::kRed, 0, "bottom");
  expect_near_rgb(fx::mean_rgb(lenient.value(), 1, 0, 4, 1), fx::kBlue, 0, "literal");
}

TEST(BmpDecode, HeaderFieldsOutOfBoundsFail) {
  const Bytes good = fx::make_bmp(fx::quadrants(8, 8), {});
  struct Patch {
    std::string name;
    std::size_t at;
    std::uint32_t value;
  };
  for (const Patch& p : {Patch{"header size past the end", 14, 0x7fffffff},
                         Patch{"pixel offset past the end", 10, 0x7fffffff},
                         Patch{"zero width", 18, 0}, Patch{"negative width", 18, 0x80000000},
                         Patch{"zero height", 22, 0}, Patch{"most negative height", 22, 0x80000000},
                         Patch{"RLE8 at 24 bits", 30, 1}, Patch{"JPEG inside", 30, 4}}) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[p.at + i] = (p.value >> (8 * i)) & 0xFF;
    EXPECT_FALSE(decode_from_memory(b, ImageFormat::Bmp)) << p.name;
  }
}

// A header that claims more than its file could ever hold is damage; only a picture the
// bytes really make (a deflate bomb) is merely too large to decode here. Either way the
// size is still probed.
TEST(MemoryBombs, HugeDeclaredSizesAreDamagedUnlessTheirBytesCouldHoldThem) {
  std::vector<fx::HostileImage> cases = fx::hostile_images();
  cases.push_back({"jpeg header over 16 x 16 data", "jpg", ImageFormat::Jpeg, fx::jpeg_bomb(),
                   65500, 65500, false});
  cases.push_back({"png header over 16 x 16 data", "png", ImageFormat::Png, fx::png_bomb(), 65500,
                   65500, false});
  for (const fx::HostileImage& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageErrorKind want =
        c.fits_its_bytes ? ImageErrorKind::TooLarge : ImageErrorKind::Invalid;
    for (const bool strict : {true, false}) {
      DecodeOptions options;
      options.strict = strict;
      auto img = decode_from_memory(c.bytes, c.format, options);
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().kind, want) << img.error().text;
    }
    auto info = probe_image(c.bytes, c.format);
    ASSERT_TRUE(info) << info.error().text;
    EXPECT_EQ(info.value().width, c.width);
    EXPECT_EQ(info.value().height, c.height);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Runs `work` in a child whose address space may grow by only 64 MiB; an allocation for any
// of the declared pictures would fail there and show as a different outcome.
bool passes_in_little_memory(const std::function<bool()>& work) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
    _exit(work() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(MemoryBombs, RefusingThemNeedsLittleMemory) {
  for (const fx::HostileImage& c : fx::hostile_images()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(passes_in_little_memory([&] {
      // A check's decode, a preview's strict one and its lenient one, and a probe.
      DecodeOptions check;
      check.strict = true;
      check.scaled_jpeg_side = 1;
      check.oversize_jpeg_side = 1;
      DecodeOptions preview;
      preview.oversize_jpeg_side = 640;
      DecodeOptions strict_preview = preview;
      strict_preview.strict = true;
      const ImageErrorKind want =
          c.fits_its_bytes ? ImageErrorKind::TooLarge : ImageErrorKind::Invalid;
      bool refused = true;
      for (const DecodeOptions& options : {check, strict_preview, preview}) {
        auto img = decode_declared(c.bytes, c.format, options);
        refused = refused && !img && img.error().kind == want;
      }
      return refused && probe_image(c.bytes, c.format).ok();
    }));
  }
}
#endif

TEST(Formats, ExtensionsAndMagic) {
  struct Case {
    std::string_view ext;
    std::optional<ImageFormat> format;
  };
  for (const Case& c :
       {Case{"png", ImageFormat::Png}, Case{"jpg", ImageFormat::Jpeg},
        Case{"jpeg", ImageFormat::Jpeg}, Case{"gif", ImageFormat::Gif},
        Case{"webp", ImageFormat::WebP}, Case{"tif", ImageFormat::Tiff},
        Case{"tiff", ImageFormat::Tiff}, Case{"bmp", ImageFormat::Bmp}, Case{"JPG", std::nullopt},
        Case{"heic", std::nullopt}, Case{"", std::nullopt}, Case{"jpgx", std::nullopt}}) {
    EXPECT_EQ(image_format_for_ext(c.ext), c.format) << c.ext;
  }
  const Image q = fx::quadrants(4, 4);
  EXPECT_EQ(sniff_image_format(fx::make_png(q)), ImageFormat::Png);
  EXPECT_EQ(sniff_image_format(fx::make_jpeg(q)), ImageFormat::Jpeg);
  EXPECT_EQ(sniff_image_format(fx::make_gif(4, 4, {{0, 0, 4, 4, 1, false}})), ImageFormat::Gif);
  EXPECT_EQ(sniff_image_format(fx::make_webp(q, true)), ImageFormat::WebP);
  EXPECT_EQ(sniff_image_format(fx::make_tiff(q, 1)), ImageFormat::Tiff);
  EXPECT_EQ(sniff_image_format(fx::make_bmp(q, {})), ImageFormat::Bmp);
  EXPECT_EQ(sniff_image_format(Bytes{0, 0, 0, 0}), std::nullopt);
}

}  // namespace
}  // namespace tsn
