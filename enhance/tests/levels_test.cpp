/*
 * Tests auto_levels on one-row pictures built from runs of colours, checking the first pixel of
 * each input colour against the value it must take. Per the expectations, each channel is
 * stretched on its own between its low and high values after half a percent of the pixels is set
 * aside at each end. The gain is at most 3, halves round away from zero, and a single-value
 * channel goes to 0. Every result is 8-bit RGB.
 */
#include "enhance/levels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace tsn {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// One row of pixels: each colour repeated its count of times, in order.
Image row_of(const std::vector<std::pair<Rgb, unsigned>>& runs) {
  std::vector<std::uint8_t> pixels;
  for (const auto& [colour, count] : runs) {
    for (unsigned i = 0; i < count; ++i) pixels.insert(pixels.end(), colour.begin(), colour.end());
  }
  Image image;
  // Three bytes per pixel, so the width is the byte count over 3; only width, height and pixels
  // are set here.
  image.width = static_cast<std::uint32_t>(pixels.size() / 3);
  image.height = 1;
  image.pixels = std::move(pixels);
  return image;
}

Rgb pixel(const Image& image, std::size_t i) {
  return {image.pixels[i * 3], image.pixels[i * 3 + 1], image.pixels[i * 3 + 2]};
}

Rgb grey(std::uint8_t v) {
  return {v, v, v};
}

// The first pixel of the input with each colour, and what it must become.
struct LevelsCase {
  const char* name;
  std::vector<std::pair<Rgb, unsigned>> runs;
  std::vector<std::pair<Rgb, Rgb>> expect;
};

TEST(AutoLevels, StretchesEachChannel) {
  // The range 100 to 150 would need a gain of 5.1, held at 3, so 125 becomes 25 × 3 = 75. Next,
  // 105 becomes 95 × 255 / 190 = 127.5, rounded to 128. With 2 of 200 pixels at each end only 1 is
  // set aside, so the range is 3 to 250 and 10 becomes 7 × 255 / 247 ≈ 7.2, or 7. In the cast,
  // blue spans only 90 to 150, so its gain is held at 3 while red and green reach 255.
  const LevelsCase cases[] = {
      {"a narrow range is stretched by at most 3",
       {{grey(100), 1}, {grey(125), 1}, {grey(150), 1}},
       {{grey(100), grey(0)}, {grey(125), grey(75)}, {grey(150), grey(150)}}},
      {"halves round away from zero",
       {{grey(10), 1}, {grey(105), 1}, {grey(200), 1}},
       {{grey(10), grey(0)}, {grey(105), grey(128)}, {grey(200), grey(255)}}},
      // 200 pixels clip 1 at each end (N x 0.005 in single precision; in double it would be 0).
      {"half a percent at each end is ignored",
       {{grey(3), 1}, {grey(10), 99}, {grey(200), 99}, {grey(250), 1}},
       {{grey(3), grey(0)}, {grey(10), grey(0)}, {grey(200), grey(255)}, {grey(250), grey(255)}}},
      {"more than half a percent at an end is kept",
       {{grey(3), 2}, {grey(10), 98}, {grey(200), 98}, {grey(250), 2}},
       {{grey(3), grey(0)}, {grey(10), grey(7)}, {grey(200), grey(203)}, {grey(250), grey(255)}}},
      {"one colour becomes black", {{{30, 140, 220}, 50}}, {{{30, 140, 220}, grey(0)}}},
      {"one pixel becomes black", {{{30, 140, 220}, 1}}, {{{30, 140, 220}, grey(0)}}},
      {"a colour cast is evened out",
       {{{60, 20, 90}, 1}, {{110, 80, 120}, 1}, {{160, 140, 150}, 1}},
       {{{60, 20, 90}, {0, 0, 0}},
        {{110, 80, 120}, {128, 128, 90}},
        {{160, 140, 150}, {255, 255, 180}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image input = row_of(c.runs);
    const auto levelled = auto_levels(input);
    ASSERT_TRUE(levelled);
    ASSERT_TRUE(levelled.value().is_rgb8());
    // Only the first pixel of each listed colour is checked, hence the break.
    for (const auto& [from, to] : c.expect) {
      for (std::size_t i = 0; i < input.width; ++i) {
        if (pixel(input, i) != from) continue;
        EXPECT_EQ(pixel(levelled.value(), i), to)
            << int{from[0]} << "," << int{from[1]} << "," << int{from[2]};
        break;
      }
    }
  }
}

TEST(AutoLevels, FullRangeImageIsUnchanged) {
  // Every value in every channel, with 1 % of the pixels at 0 and at 255.
  std::vector<std::pair<Rgb, unsigned>> runs{{grey(0), 30}, {grey(255), 30}};
  // 3000 pixels set aside 15 at each end, fewer than the 30 at 0 and at 255, so every channel
  // already spans 0 to 255. Multiplying by 7, an odd number, still reaches every value in each run
  // of 256.
  for (unsigned i = 0; i < 2940; ++i) {
    runs.push_back({{static_cast<std::uint8_t>(i % 256), static_cast<std::uint8_t>(i * 7 % 256),
                     static_cast<std::uint8_t>(255 - i % 256)},
                    1});
  }
  const Image input = row_of(runs);
  const auto levelled = auto_levels(input);
  ASSERT_TRUE(levelled);
  EXPECT_EQ(levelled.value().pixels, input.pixels);
}

TEST(AutoLevels, AlphaAndSixteenBitsComeOutAsEightBitRgb) {
  // Two columns: 16-bit red reading 100 then 150 over a transparent and an opaque pixel.
  Image image = Image::blank(2, 1, PixelLayout::Rgba, SampleDepth::U16).value();
  // Samples go in native byte order and read as 100 and 150. Red spans 100 to 150 with its gain
  // held at 3, giving 0 and 150; green and blue hold one value and become 0; the transparent pixel
  // is levelled like any other.
  const std::uint16_t samples[8] = {100 * 257, 40 * 257, 40 * 257, 0,
                                    150 * 257, 40 * 257, 40 * 257, 65535};
  std::memcpy(image.pixels.data(), samples, sizeof samples);
  const auto levelled = auto_levels(image);
  ASSERT_TRUE(levelled);
  EXPECT_TRUE(levelled.value().is_rgb8());
  EXPECT_EQ(levelled.value().width, 2u);
  EXPECT_EQ(levelled.value().height, 1u);
  EXPECT_EQ(levelled.value().pixels, (std::vector<std::uint8_t>{0, 0, 0, 150, 0, 0}));
}

TEST(AutoLevels, EmptyImageGivesAnEmptyImage) {
  // A zero width succeeds, keeps the height and gives no pixels.
  const auto levelled = auto_levels(Image::blank(0, 5, PixelLayout::Grey, SampleDepth::U8).value());
  ASSERT_TRUE(levelled);
  EXPECT_EQ(levelled.value().width, 0u);
  EXPECT_EQ(levelled.value().height, 5u);
  EXPECT_TRUE(levelled.value().pixels.empty());
}

}  // namespace
}  // namespace tsn
