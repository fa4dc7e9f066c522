/*
 * Tests resize_area and to_rgb8 on fixture images split into four coloured quadrants. The checks
 * cover output size, the mean colour of each quadrant away from the blended seams, area averages
 * worked by hand, kept layout, depth and stored alpha, refusal of empty sizes, and conversion to
 * 8-bit RGB. expect_quadrants measures four rectangles that stop short of the centre lines by a
 * margin the caller chooses.
 */
#include "imaging/scale.h"

#include <gtest/gtest.h>

#include <cstring>

#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;

void expect_near_rgb(const std::array<double, 3>& got, const fx::Rgb& want, double tolerance,
                     const std::string& where) {
  // Every channel must be within tolerance, and a failure names the place and the channel.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tolerance) << where << " channel " << c;
}

// Each quadrant of the result, judged away from the seams where colours blend: one pixel
// when shrinking, one enlarged source pixel when growing.
void expect_quadrants(const Image& img, double tolerance, const std::string& where,
                      std::uint32_t mx = 1, std::uint32_t my = 1) {
  // Rectangles end mx columns and my rows before the centre lines; at 80x60 with margins of 1, top
  // left covers columns 0 to 38 and rows 0 to 28.
  const std::uint32_t w = img.width, h = img.height, cx = w / 2, cy = h / 2;
  expect_near_rgb(fx::mean_rgb(img, 0, 0, cx - mx, cy - my), fx::kRed, tolerance, where + " TL");
  expect_near_rgb(fx::mean_rgb(img, cx + mx, 0, w, cy - my), fx::kGreen, tolerance, where + " TR");
  expect_near_rgb(fx::mean_rgb(img, 0, cy + my, cx - mx, h), fx::kBlue, tolerance, where + " BL");
  expect_near_rgb(fx::mean_rgb(img, cx + mx, cy + my, w, h), fx::kWhite, tolerance, where + " BR");
}

TEST(ResizeArea, QuadrantsSurviveEveryDirection) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  for (const Case& c : {Case{400, 300, 80, 60}, Case{101, 77, 13, 9}, Case{20, 10, 160, 80},
                        Case{64, 16, 32, 48}, Case{30, 30, 30, 30}}) {
    const std::string where = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " +
                              std::to_string(c.dw) + "x" + std::to_string(c.dh);
    auto out = resize_area(fx::quadrants(c.sw, c.sh), c.dw, c.dh);
    ASSERT_TRUE(out) << where;
    EXPECT_EQ(out.value().width, c.dw);
    EXPECT_EQ(out.value().height, c.dh);
    // The margin is dw/sw and dh/sh rounded up; 20x10 to 160x80 gives 8 each way, and 400x300 to
    // 80x60 gives 1.
    expect_quadrants(out.value(), 2, where, (c.dw + c.sw - 1) / c.sw, (c.dh + c.sh - 1) / c.sh);
  }
}

TEST(ResizeArea, ShrinkingAveragesWhatEachPixelCovers) {
  // Three source columns into two target columns: the middle column is shared half and half.
  Image src = Image::blank(3, 1, PixelLayout::Grey, SampleDepth::U8).value();
  src.pixels = {0, 90, 180};
  auto out = resize_area(src, 2, 1);
  ASSERT_TRUE(out);
  // The first target pixel covers 1.5 source columns, all of column 0 and half of column 1, giving
  // 45 / 1.5 = 30; the second gives 270 / 1.5 = 180. The tolerance of 1 allows for rounding.
  EXPECT_NEAR(out.value().pixels[0], (0 * 1.0 + 90 * 0.5) / 1.5, 1);
  EXPECT_NEAR(out.value().pixels[1], (90 * 0.5 + 180 * 1.0) / 1.5, 1);
  // A whole image into one pixel is its mean.
  auto one = resize_area(fx::quadrants(40, 20), 1, 1);
  ASSERT_TRUE(one);
  // Each channel is the mean of the four quadrants' values, rounded half up; red (255 + 0 + 0 +
  // 255) / 4 = 127.5 becomes 128.
  const fx::Rgb mean{static_cast<std::uint8_t>((255 + 0 + 0 + 255) / 4.0 + 0.5),
                     static_cast<std::uint8_t>((0 + 200 + 0 + 255) / 4.0 + 0.5),
                     static_cast<std::uint8_t>((0 + 0 + 255 + 255) / 4.0 + 0.5)};
  expect_near_rgb(fx::mean_rgb(one.value(), 0, 0, 1, 1), mean, 1, "one pixel");
}

TEST(ResizeArea, KeepsLayoutDepthAndStoredAlpha) {
  const Image src = fx::quadrants(32, 32, PixelLayout::Rgba, SampleDepth::U16);
  // Going from 32 to 8 is a factor of four each way, so each corner pixel lies wholly inside one
  // quadrant.
  auto out = resize_area(src, 8, 8);
  ASSERT_TRUE(out);
  EXPECT_EQ(out.value().layout, PixelLayout::Rgba);
  EXPECT_EQ(out.value().depth, SampleDepth::U16);
  expect_quadrants(out.value(), 1, "rgba16");
  EXPECT_EQ(out.value().sample16(0, 0, 3), 65535);
  EXPECT_EQ(out.value().sample16(7, 7, 3), 0);
  // The bottom right has alpha 0, yet its first channel keeps the full value.
  EXPECT_EQ(out.value().sample16(7, 7, 0), 65535);  // colour under transparency kept
}

TEST(ResizeArea, RefusesEmptySizes) {
  const Image src = fx::quadrants(4, 4);
  EXPECT_FALSE(resize_area(src, 0, 4));
  EXPECT_FALSE(resize_area(src, 4, 0));
  EXPECT_FALSE(resize_area(Image{}, 4, 4));
}

TEST(ToRgb8, DropsAlphaExpandsGreyNarrowsDepth) {
  const Image grey = fx::quadrants(4, 4, PixelLayout::GreyAlpha, SampleDepth::U16);
  // A 16-bit grey-alpha image must come back as 8-bit RGB, with its grey in all three channels and
  // the alpha gone.
  auto rgb = to_rgb8(grey);
  ASSERT_TRUE(rgb);
  EXPECT_TRUE(rgb.value().is_rgb8());
  const std::uint8_t g = grey.pixels[1];  // the high byte of the first sample
  EXPECT_EQ(rgb.value().pixels[0], g);
  EXPECT_EQ(rgb.value().pixels[1], g);
  EXPECT_EQ(rgb.value().pixels[2], g);
  auto rgba = to_rgb8(fx::quadrants(4, 4, PixelLayout::Rgba));
  ASSERT_TRUE(rgba);
  // The transparent bottom right keeps its stored white; nothing is blended in.
  const std::size_t last = rgba.value().pixels.size() - 3;
  // These are the first and third bytes of the last pixel, the bottom right's red and blue.
  EXPECT_EQ(rgba.value().pixels[last], 255);
  EXPECT_EQ(rgba.value().pixels[last + 2], 255);
}

}  // namespace
}  // namespace tsn
