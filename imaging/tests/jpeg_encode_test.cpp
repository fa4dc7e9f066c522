#include "imaging/jpeg_encode.h"

#include <gtest/gtest.h>

#include "imaging/decode.h"
#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;

// The markers of a JPEG file up to its scan, each with the offset of its segment.
std::vector<std::pair<std::uint8_t, std::size_t>> markers(const std::vector<std::uint8_t>& b) {
  std::vector<std::pair<std::uint8_t, std::size_t>> out;
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && b[pos] == 0xFF) {
    const std::uint8_t m = b[pos + 1];
    out.emplace_back(m, pos);
    if (m == 0xDA) break;
    pos += 2 + ((b[pos + 2] << 8) | b[pos + 3]);
  }
  return out;
}

TEST(EncodeJpeg, RoundTripKeepsColoursAndSize) {
  for (PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Rgba, PixelLayout::Grey}) {
    const Image src = fx::quadrants(48, 32, layout, SampleDepth::U16);
    auto jpeg = encode_jpeg(src);
    ASSERT_TRUE(jpeg);
    DecodeOptions strict;
    strict.strict = true;
    auto back = decode_from_memory(jpeg.value(), ImageFormat::Jpeg, strict);
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value().width, 48u);
    EXPECT_EQ(back.value().height, 32u);
    const auto want = fx::mean_rgb(src, 2, 2, 22, 14);
    const auto got = fx::mean_rgb(back.value(), 2, 2, 22, 14);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 8);
  }
}

TEST(EncodeJpeg, WritesJfifAndNeverExifOrIcc) {
  auto jpeg = encode_jpeg(fx::quadrants(16, 16));
  ASSERT_TRUE(jpeg);
  const auto& b = jpeg.value();
  ASSERT_GE(b.size(), 4u);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xD8);
  EXPECT_EQ(b[b.size() - 2], 0xFF);
  EXPECT_EQ(b[b.size() - 1], 0xD9);
  const auto segments = markers(b);
  ASSERT_FALSE(segments.empty());
  EXPECT_EQ(segments.front().first, 0xE0);  // JFIF
  const std::size_t jfif = segments.front().second;
  EXPECT_EQ(std::string(b.begin() + jfif + 4, b.begin() + jfif + 9), std::string("JFIF\0", 5));
  EXPECT_EQ(b[jfif + 11], 0);  // no density unit
  bool baseline = false;
  for (const auto& [m, at] : segments) {
    EXPECT_NE(m, 0xE1) << "APP1";
    EXPECT_NE(m, 0xE2) << "APP2";
    if (m == 0xC0) baseline = true;
    EXPECT_NE(m, 0xC2) << "progressive";
  }
  EXPECT_TRUE(baseline);
}

TEST(EncodeJpeg, QualityAndChromaOptions) {
  Image noisy = fx::quadrants(64, 64);
  for (std::size_t i = 0; i < noisy.pixels.size(); ++i) noisy.pixels[i] ^= (i * 2654435761u) >> 28;
  auto low = encode_jpeg(noisy, {30, false});
  auto high = encode_jpeg(noisy, {95, false});
  ASSERT_TRUE(low && high);
  EXPECT_LT(low.value().size(), high.value().size());
  for (bool full : {false, true}) {
    auto jpeg = encode_jpeg(noisy, {75, full});
    ASSERT_TRUE(jpeg);
    for (const auto& [m, at] : markers(jpeg.value())) {
      // The first component's sampling factors: 2x2 when chroma is halved, else 1x1.
      if (m == 0xC0) {
        EXPECT_EQ(jpeg.value()[at + 11], full ? 0x11 : 0x22);
      }
    }
  }
}

TEST(EncodeJpeg, RefusesSidesOutsideTheFormat) {
  EXPECT_FALSE(encode_jpeg(Image{}));
  Image wide;
  wide.width = kMaxJpegSide + 1;
  wide.height = 1;
  EXPECT_FALSE(encode_jpeg(wide));
}

}  // namespace
}  // namespace tsn
