/*
 * Tests the preview and data-URL helpers. It checks the base64 text of jpeg_bytes_data_url, the
 * box fitting of fit_within, and the JPEG inside preview_data_url and jpeg_data_url, decoded back
 * with decode_from_memory or parsed segment by segment. The segments helper walks a JPEG's marker
 * segments so its quantisation tables and frame header can be checked byte by byte.
 */
#include "enhance/data_url.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "enhance/tests/data_url_reading.h"
#include "imaging/decode.h"
#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;

constexpr std::string_view kPrefix = fx::kJpegDataUrlPrefix;
using fx::jpeg_of;

// The offset of each marker segment of a JPEG file up to its scan.
std::vector<std::pair<std::uint8_t, std::size_t>> segments(const std::vector<std::uint8_t>& b) {
  std::vector<std::pair<std::uint8_t, std::size_t>> out;
  // Starts past the two-byte start-of-image marker. Each segment's big-endian length counts itself
  // but not its marker, hence the extra 2 when stepping. The walk stops at the start-of-scan
  // marker, after which entropy-coded data carries no length, or at any byte that is not a marker.
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && b[pos] == 0xFF) {
    out.emplace_back(b[pos + 1], pos);
    if (b[pos + 1] == 0xDA) break;
    pos += 2 + ((b[pos + 2] << 8) | b[pos + 3]);
  }
  return out;
}

TEST(JpegBytesDataUrl, IsStandardBase64WithPadding) {
  // The cases cover empty input, one and two padding characters, no padding, and bytes that need
  // '+' and '/'.
  const struct {
    std::vector<std::uint8_t> bytes;
    std::string_view base64;
  } cases[] = {
      {{}, ""},
      {{0xFB, 0xFF}, "+/8="},
      {{0xFB, 0xEF, 0xFF}, "++//"},
      {{0xFF, 0xD8, 0xFF, 0xD9}, "/9j/2Q=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jpeg_bytes_data_url(c.bytes), std::string(kPrefix) + std::string(c.base64));
  }
}

TEST(FitWithin, KeepsProportionsWithinTheBox) {
  const struct {
    std::uint32_t width, height, fit_width, fit_height;
  } cases[] = {
      {1000, 800, 1000, 800},  {1000, 1000, 1000, 1000}, {999, 20, 999, 20},
      {4000, 3000, 1000, 750}, {3000, 2000, 1000, 667},  {2000, 3000, 667, 1000},
      {1001, 10, 1000, 10},    {5000, 1, 1000, 1},       {1, 5000, 1, 1000},
      {2000, 1001, 1000, 501},  // 500.5, half away from zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EXPECT_EQ(fit_within(c.width, c.height, 1000), std::make_pair(c.fit_width, c.fit_height));
  }
}

TEST(PreviewDataUrl, IsAJpegFittedWithinAThousandPixels) {
  const struct {
    std::uint32_t width, height, preview_width, preview_height;
  } cases[] = {
      {1000, 800, 1000, 800},  {1000, 1000, 1000, 1000}, {4000, 3000, 1000, 750},
      {3000, 2000, 1000, 667}, {1001, 10, 1000, 10},     {5000, 1, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const auto url = preview_data_url(fx::quadrants(c.width, c.height));
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->starts_with(kPrefix));
    // Padded base64 always has a length that is a multiple of 4.
    EXPECT_EQ((url->size() - kPrefix.size()) % 4, 0u);
    const auto jpeg = jpeg_of(*url);
    auto back = decode_from_memory(jpeg, ImageFormat::Jpeg);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value().width, c.preview_width);
    EXPECT_EQ(back.value().height, c.preview_height);
  }
}

TEST(PreviewDataUrl, ShowsTheEightBitReadingOfDeepAndTransparentImages) {
  // Alpha is 0 in the bottom half: the stored blue and white must show, not black.
  for (std::uint32_t side : {64u, 2000u}) {
    for (PixelLayout layout : {PixelLayout::Rgba, PixelLayout::Rgb}) {
      SCOPED_TRACE(testing::Message() << side << " px, channels " << channel_count(layout));
      const Image source = fx::quadrants(side, side, layout, SampleDepth::U16);
      const auto url = preview_data_url(source);
      ASSERT_TRUE(url);
      auto back = decode_from_memory(jpeg_of(*url), ImageFormat::Jpeg);
      ASSERT_TRUE(back);
      const Image& preview = back.value();
      // Centres of the four quadrants of the decoded preview: top left, top right, bottom left,
      // bottom right, paired by index with red, green, blue and white.
      const std::uint32_t s = preview.width, q = s / 4;
      const std::array<std::array<std::uint32_t, 2>, 4> centres{
          {{q, q}, {3 * q, q}, {q, 3 * q}, {3 * q, 3 * q}}};
      const std::array<fx::Rgb, 4> colours{fx::kRed, fx::kGreen, fx::kBlue, fx::kWhite};
      for (std::size_t i = 0; i < 4; ++i) {
        const auto [x, y] = centres[i];
        // An 8 × 8 window mean with a tolerance of 6 absorbs JPEG loss around each expected
        // colour.
        const auto mean = fx::mean_rgb(preview, x - 4, y - 4, x + 4, y + 4);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean[c], colours[i][c], 6) << "quadrant " << i;
      }
    }
  }
}

TEST(PreviewDataUrl, NoneForAnImageTheEncoderRefuses) {
  // A zero width, a zero height or both must give no URL from either helper.
  for (const auto& [width, height] : {std::pair{0u, 10u}, std::pair{10u, 0u}, std::pair{0u, 0u}}) {
    Image empty;
    empty.width = width;
    empty.height = height;
    EXPECT_FALSE(preview_data_url(empty));
    EXPECT_FALSE(jpeg_data_url(empty));
  }
}

TEST(JpegDataUrl, QualityEightyWithFullResolutionColour) {
  // The example tables of the JPEG standard, in the zigzag order a DQT segment holds them.
  constexpr std::array<int, 64> kLuma{16,  11, 12, 14,  12,  10,  16,  14,  13, 14,  18,  17,  16,
                                      19,  24, 40, 26,  24,  22,  22,  24,  49, 35,  37,  29,  40,
                                      58,  51, 61, 60,  57,  51,  56,  55,  64, 72,  92,  78,  64,
                                      68,  87, 69, 55,  56,  80,  109, 81,  87, 95,  98,  103, 104,
                                      103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
  constexpr std::array<int, 64> kChroma{
      17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  const auto url = jpeg_data_url(fx::quadrants(40, 24));
  ASSERT_TRUE(url);
  const auto jpeg = jpeg_of(*url);
  ASSERT_FALSE(jpeg.empty());
  int tables = 0;
  bool frame = false;
  for (const auto& [marker, at] : segments(jpeg)) {
    if (marker == 0xDB) {
      // The segment ends at its offset plus the 2 marker bytes plus its length. One such segment
      // may hold several 65-byte tables: a byte with precision in the high nibble and table number
      // in the low one, then 64 entries.
      const std::size_t end = at + 2 + ((jpeg[at + 2] << 8) | jpeg[at + 3]);
      for (std::size_t p = at + 4; p + 65 <= end; p += 65, ++tables) {
        ASSERT_EQ(jpeg[p] >> 4, 0) << "8-bit entries";
        const auto& standard = (jpeg[p] & 15) == 0 ? kLuma : kChroma;
        for (std::size_t i = 0; i < 64; ++i) {
          // Each entry is the standard one scaled to 40 % with halves rounded up: the first
          // luminance entry 16 becomes (640 + 50) / 100 = 6.
          EXPECT_EQ(jpeg[p + 1 + i], (40 * standard[i] + 50) / 100)
              << "table " << (jpeg[p] & 15) << " entry " << i;
        }
      }
    }
    if (marker == 0xC0) {
      frame = true;
      // In the frame header, offset 9 holds the component count and each component's sampling byte
      // follows at 11, 14 and 17; 0x11 means one by one, so colour is kept at full resolution.
      ASSERT_EQ(jpeg[at + 9], 3);
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_EQ(jpeg[at + 11 + 3 * c], 0x11) << "component " << c;
    }
  }
  // Exactly two tables are expected, one for luminance and one for colour.
  EXPECT_EQ(tables, 2);
  EXPECT_TRUE(frame);
}

}  // namespace
}  // namespace tsn
