/*
 * Checks crop_image against seeded-noise photos with a flat grey band painted in. It covers when a
 * band at the bottom is cut off, how many rows are kept, and that the kept rows, layout and depth
 * come through unchanged. The helpers build on each other: noise gives random samples, set_sample
 * and paint_rows overwrite them, and painted, banded and stray_pixel shape each case's band. Per
 * the expected heights, the kept rows are those above the band rounded down to a multiple of 16.
 * No crop is expected when the band is 16 rows or fewer, misses the last row, or leaves fewer than
 * 16 rows.
 */
#include "enhance/crop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

namespace tsn {
namespace {

// Every sample random, so no row of it is ever close to one flat colour.
Image noise(std::uint32_t width, std::uint32_t height, PixelLayout layout = PixelLayout::Rgb,
            SampleDepth depth = SampleDepth::U8) {
  Image image = Image::blank(width, height, layout, depth).value();
  // A fixed seed and a linear congruential step make every call produce the same bytes, so each
  // case sees the same picture on every run; bits 16 to 23 of the state become each byte.
  std::uint32_t state = 12345;
  for (auto& byte : image.pixels) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 16);
  }
  return image;
}

void set_sample(Image& image, std::uint32_t x, std::uint32_t y, unsigned c, std::uint16_t v) {
  // For 16-bit images the sample index is doubled into a byte offset and the value is copied in
  // native byte order; 8-bit images keep only the low byte of v.
  const std::size_t index = (std::size_t{y} * image.width + x) * image.channels() + c;
  if (image.depth == SampleDepth::U8) {
    image.pixels[index] = static_cast<std::uint8_t>(v);
  } else {
    std::memcpy(image.pixels.data() + index * 2, &v, 2);
  }
}

// Rows [from, to) of the colour channels painted one colour; alpha is left as it was.
void paint_rows(Image& image, std::uint32_t from, std::uint32_t to, std::uint16_t r,
                std::uint16_t g, std::uint16_t b) {
  // Layouts with fewer than three channels get only r; the others get r, g and b, so any channel
  // after the third keeps its noise.
  const unsigned colours = image.channels() >= 3 ? 3 : 1;
  const std::uint16_t rgb[3] = {r, g, b};
  for (std::uint32_t y = from; y < to; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      for (unsigned c = 0; c < colours; ++c) set_sample(image, x, y, c, rgb[c]);
    }
  }
}

// A photo with rows [from, to) flat grey 100.
Image painted(std::uint32_t width, std::uint32_t height, std::uint32_t from, std::uint32_t to,
              PixelLayout layout = PixelLayout::Rgb) {
  Image image = noise(width, height, layout);
  paint_rows(image, from, to, 100, 100, 100);
  return image;
}

// A photo whose last `band` rows are flat grey 100.
Image banded(std::uint32_t width, std::uint32_t height, std::uint32_t band) {
  // For example banded(64, 64, 40) paints rows 24 to 63; band must not exceed height, since the
  // subtraction is unsigned.
  return painted(width, height, height - band, height);
}

// The band's bottom row with one pixel (not the reference one) off by `delta` in channel c.
Image stray_pixel(unsigned c, int delta) {
  // Rows 24 to 63 are grey 100 and pixel (10, 63) sits in the last row, so these cases show how
  // far one sample may stray before that row stops counting as flat: 3 is tolerated, 4 is not.
  Image image = banded(64, 64, 40);
  set_sample(image, 10, 63, c, static_cast<std::uint16_t>(100 + delta));
  return image;
}

// One expectation: a name for the trace, a builder for the input, and the height the crop must
// give.
struct CropCase {
  const char* name;
  std::function<Image()> make;
  std::optional<std::uint32_t> height;  // of the result; none when nothing is cropped
};

TEST(CropImage, FindsTheFlatBandAtTheBottom) {
  // Expected heights follow from the rows above the band: 64 − 17 = 47 gives 32, 64 − 48 = 16
  // gives 16, 480 − 180 = 300 gives 288, while a band of only 16 rows or 15 surviving rows gives
  // no crop.
  const CropCase cases[] = {
      {"no width", [] { return Image::blank(0, 40, PixelLayout::Rgb, SampleDepth::U8).value(); },
       std::nullopt},
      {"one row", [] { return Image::blank(64, 1, PixelLayout::Rgb, SampleDepth::U8).value(); },
       std::nullopt},
      {"no band", [] { return noise(64, 64); }, std::nullopt},
      {"red 3 above", [] { return stray_pixel(0, 3); }, 16},
      {"green 3 below", [] { return stray_pixel(1, -3); }, 16},
      {"blue 3 above", [] { return stray_pixel(2, 3); }, 16},
      {"red 4 above", [] { return stray_pixel(0, 4); }, std::nullopt},
      {"green 4 below", [] { return stray_pixel(1, -4); }, std::nullopt},
      {"blue 4 above", [] { return stray_pixel(2, 4); }, std::nullopt},
      {"band of 16", [] { return banded(64, 64, 16); }, std::nullopt},
      {"band of 17", [] { return banded(64, 64, 17); }, 32},
      {"flat throughout", [] { return banded(64, 200, 200); }, std::nullopt},
      {"15 rows survive", [] { return banded(64, 64, 49); }, std::nullopt},
      {"16 rows survive", [] { return banded(64, 64, 48); }, 16},
      {"640 x 480, 180 flat", [] { return banded(640, 480, 180); }, 288},
      {"flat top", [] { return painted(64, 64, 0, 40); }, std::nullopt},
      {"flat left and right",
       [] {
         // Flat grey columns at both edges must not be taken for a band; only flat rows at the
         // bottom count.
         Image image = noise(64, 64);
         for (std::uint32_t y = 0; y < 64; ++y) {
           for (std::uint32_t x : {0u, 1u, 2u, 61u, 62u, 63u}) {
             for (unsigned c = 0; c < 3; ++c) set_sample(image, x, y, c, 100);
           }
         }
         return image;
       },
       std::nullopt},
      {"band above a last row of other colours", [] { return painted(64, 64, 20, 63); },
       std::nullopt},
      {"grey photo", [] { return painted(64, 64, 30, 64, PixelLayout::Grey); }, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image input = c.make();
    const auto cropped = crop_image(input);
    // ASSERT returns from the whole test body, so a crop/no-crop mismatch also skips the cases
    // after it.
    ASSERT_EQ(cropped.has_value(), c.height.has_value());
    if (!cropped) continue;
    EXPECT_EQ(cropped->width, input.width);
    EXPECT_EQ(cropped->height, *c.height);
    EXPECT_EQ(cropped->layout, input.layout);
    EXPECT_EQ(cropped->depth, input.depth);
    // The result must be exactly the input's first rows, byte for byte, so cropping only drops
    // rows from the bottom.
    const std::vector<std::uint8_t> top(input.pixels.begin(),
                                        input.pixels.begin() + input.row_bytes() * *c.height);
    EXPECT_EQ(cropped->pixels, top);
  }
}

TEST(CropImage, SixteenBitPhotoIsJudgedOnItsEightBitReadingAndKeepsItsSamples) {
  // Rows 40 to 79 form the band, leaving 40 rows, which round down to 32.
  Image image = noise(48, 80, PixelLayout::Rgb, SampleDepth::U16);
  // The band's samples spread over hundreds of 16-bit steps yet read within 2 of 128.
  for (std::uint32_t y = 40; y < 80; ++y) {
    for (std::uint32_t x = 0; x < 48; ++x) {
      for (unsigned c = 0; c < 3; ++c) {
        set_sample(image, x, y, c,
                   static_cast<std::uint16_t>(0x8000 + (x * 37 + y * 11 + c) % 500));
      }
    }
  }
  const auto cropped = crop_image(image);
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->depth, SampleDepth::U16);
  EXPECT_EQ(cropped->height, 32u);
  EXPECT_EQ(cropped->pixels,
            std::vector<std::uint8_t>(image.pixels.begin(),
                                      image.pixels.begin() + image.row_bytes() * 32));
}

TEST(CropImage, AlphaPlaysNoPartAndIsKept) {
  for (SampleDepth depth : {SampleDepth::U8, SampleDepth::U16}) {
    // Noise everywhere, alpha included; the band flattens only the colours.
    Image image = noise(32, 64, PixelLayout::Rgba, depth);
    // 40 × 257 is the 16-bit sample whose 8-bit reading is 40, so both depths present the same
    // band.
    const std::uint16_t grey = depth == SampleDepth::U8 ? 40 : 40 * 257;
    paint_rows(image, 20, 64, grey, grey, grey);
    // Rows 20 to 63 are flat in colour while alpha stays noise; the 20 rows above round down to
    // 16, which shows alpha plays no part in finding the band.
    const auto cropped = crop_image(image);
    ASSERT_TRUE(cropped);
    EXPECT_EQ(cropped->layout, PixelLayout::Rgba);
    EXPECT_EQ(cropped->height, 16u);
    EXPECT_EQ(cropped->pixels,
              std::vector<std::uint8_t>(image.pixels.begin(),
                                        image.pixels.begin() + image.row_bytes() * 16));
  }
}

}  // namespace
}  // namespace tsn
