#include "imaging/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;

const char* filter_name(ResampleFilter filter) {
  return filter == ResampleFilter::Triangle ? "triangle" : "lanczos3";
}

Image grey_row(const std::vector<std::uint8_t>& values) {
  Image img =
      Image::blank(static_cast<std::uint32_t>(values.size()), 1, PixelLayout::Grey, SampleDepth::U8)
          .value();
  img.pixels = values;
  return img;
}

// Every sample of the image set to one value.
Image flat(std::uint32_t width, std::uint32_t height, PixelLayout layout, SampleDepth depth,
           std::uint16_t value) {
  Image img = Image::blank(width, height, layout, depth).value();
  const std::size_t samples = std::size_t{width} * height * img.channels();
  for (std::size_t i = 0; i < samples; ++i) {
    if (depth == SampleDepth::U8) {
      img.pixels[i] = static_cast<std::uint8_t>(value);
    } else {
      std::memcpy(img.pixels.data() + 2 * i, &value, 2);
    }
  }
  return img;
}

// Noise over the whole 16-bit range, so that a sample moved by one step shows.
Image noisy16(std::uint32_t width, std::uint32_t height, PixelLayout layout) {
  Image img = Image::blank(width, height, layout, SampleDepth::U16).value();
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    img.pixels[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return img;
}

TEST(Resample, SameSizeGivesTheSamePixels) {
  for (ResampleFilter filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    for (const Image& src : {fx::noisy_photo(37, 23), fx::noisy_photo(16, 9, PixelLayout::Grey),
                             fx::noisy_photo(5, 31, PixelLayout::GreyAlpha),
                             fx::noisy_photo(12, 12, PixelLayout::Rgba),
                             noisy16(19, 7, PixelLayout::Rgb), noisy16(8, 8, PixelLayout::Rgba)}) {
      auto out = resample(src, src.width, src.height, filter);
      ASSERT_TRUE(out) << filter_name(filter);
      EXPECT_EQ(out.value().pixels, src.pixels)
          << filter_name(filter) << " " << src.width << "x" << src.height << " " << src.channels()
          << " channels, " << src.bytes_per_sample() << " bytes";
    }
  }
}

TEST(Resample, FlatStaysFlatAtEverySize) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  struct Fill {
    PixelLayout layout;
    SampleDepth depth;
    std::uint16_t value;
  };
  for (ResampleFilter filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    for (const Fill& fill : {Fill{PixelLayout::Rgb, SampleDepth::U8, 200},
                             Fill{PixelLayout::Grey, SampleDepth::U8, 255},
                             Fill{PixelLayout::Rgba, SampleDepth::U16, 40000},
                             Fill{PixelLayout::GreyAlpha, SampleDepth::U16, 65535}}) {
      for (const Case& c : {Case{10, 10, 20, 20}, Case{30, 20, 10, 7}, Case{7, 5, 13, 3},
                            Case{1, 1, 5, 3}, Case{100, 3, 1, 1}, Case{4, 4, 16, 16}}) {
        const Image src = flat(c.sw, c.sh, fill.layout, fill.depth, fill.value);
        auto out = resample(src, c.dw, c.dh, filter);
        ASSERT_TRUE(out);
        EXPECT_EQ(out.value().pixels, flat(c.dw, c.dh, fill.layout, fill.depth, fill.value).pixels)
            << filter_name(filter) << " " << fill.value << ": " << c.sw << "x" << c.sh << " to "
            << c.dw << "x" << c.dh;
      }
    }
  }
}

TEST(Resample, MatchesWeightsWorkedByHand) {
  struct Case {
    const char* what;
    ResampleFilter filter;
    std::vector<std::uint8_t> src, want;
  };
  const Case cases[] = {
      // Centres at -0.25, 0.25, 0.75 and 1.25: the outer two lean wholly on the edge samples.
      {"triangle 2 to 4", ResampleFilter::Triangle, {0, 100}, {0, 25, 75, 100}},
      // The filter is twice as wide; what falls past an edge is counted on the edge sample:
      // (0 x 1 + 40 x 0.75 + 80 x 0.25) / 2 and (40 x 0.25 + 80 x 0.75 + 120 x 1) / 2.
      {"triangle 4 to 2", ResampleFilter::Triangle, {0, 40, 80, 120}, {25, 95}},
      // An impulse of 100 over 100 enlarged twice: sinc(x) sinc(x/3) at 0.25, 0.75 ... 2.75
      // from it, over their sum 0.99697, with the negative lobes of the ringing.
      {"lanczos3 impulse 10 to 20",
       ResampleFilter::Lanczos3,
       {100, 100, 100, 100, 200, 100, 100, 100, 100, 100},
       {100, 100, 100, 101, 103, 93,  87,  127, 189, 189,
        127, 87,  93,  103, 101, 100, 100, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<std::uint32_t>(c.want.size());
    auto across = resample(grey_row(c.src), n, 1, c.filter);
    ASSERT_TRUE(across) << c.what;
    EXPECT_EQ(across.value().pixels, c.want) << c.what << ", as a row";
    // As a column the same weights run down the picture; a shrink then sums before it
    // resamples across, an enlargement after.
    Image column = grey_row(c.src);
    std::swap(column.width, column.height);
    auto down = resample(column, 1, n, c.filter);
    ASSERT_TRUE(down) << c.what;
    EXPECT_EQ(down.value().pixels, c.want) << c.what << ", as a column";
  }
}

TEST(Resample, EnlargedStepRingsWithinTheSampleRange) {
  // A soft step shows the overshoot on both sides of the edge ...
  auto soft = resample(grey_row({20, 20, 20, 20, 20, 230, 230, 230, 230, 230}), 20, 1,
                       ResampleFilter::Lanczos3);
  ASSERT_TRUE(soft);
  const auto& s = soft.value().pixels;
  EXPECT_LT(*std::min_element(s.begin(), s.end()), 20);
  EXPECT_GT(*std::max_element(s.begin(), s.end()), 230);
  // ... and a full step is clamped where it overshoots, never wrapped round.
  auto hard =
      resample(grey_row({0, 0, 0, 0, 0, 255, 255, 255, 255, 255}), 20, 1, ResampleFilter::Lanczos3);
  ASSERT_TRUE(hard);
  const auto& h = hard.value().pixels;
  for (std::size_t i = 0; i < 9; ++i) EXPECT_LE(h[i], 10) << i;
  for (std::size_t i = 11; i < 20; ++i) EXPECT_GE(h[i], 245) << i;
  EXPECT_EQ(h[12], 255);  // the first lobe past the edge, over the top
  EXPECT_EQ(h[7], 0);     // and the one before it, under the bottom
}

TEST(Resample, OnePixelWideOrTallSource) {
  // Every target column of a one-column source is the same column, and likewise for rows.
  Image column = Image::blank(1, 4, PixelLayout::Grey, SampleDepth::U8).value();
  column.pixels = {10, 60, 110, 160};
  Image row = grey_row({10, 60, 110, 160});
  for (ResampleFilter filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    auto tall = resample(column, 3, 8, filter);
    ASSERT_TRUE(tall);
    auto wide = resample(row, 8, 3, filter);
    ASSERT_TRUE(wide);
    for (std::uint32_t i = 0; i < 8; ++i) {
      const std::uint8_t first = tall.value().pixels[i * 3];
      EXPECT_EQ(tall.value().pixels[i * 3 + 1], first) << filter_name(filter) << " row " << i;
      EXPECT_EQ(tall.value().pixels[i * 3 + 2], first) << filter_name(filter) << " row " << i;
      // Turned a quarter, the same numbers.
      for (std::uint32_t y = 0; y < 3; ++y) {
        EXPECT_EQ(wide.value().pixels[y * 8 + i], first) << filter_name(filter) << " " << i;
      }
    }
  }
}

TEST(Resample, KeepsLayoutDepthAndStoredAlpha) {
  const Image src = fx::quadrants(32, 32, PixelLayout::Rgba, SampleDepth::U16);
  for (ResampleFilter filter : {ResampleFilter::Triangle, ResampleFilter::Lanczos3}) {
    for (const auto& [w, h] : {std::pair{64u, 48u}, std::pair{8u, 8u}}) {
      auto out = resample(src, w, h, filter);
      ASSERT_TRUE(out);
      const Image& img = out.value();
      EXPECT_EQ(img.layout, PixelLayout::Rgba);
      EXPECT_EQ(img.depth, SampleDepth::U16);
      EXPECT_EQ(img.pixels.size(), std::size_t{w} * h * 8);
      // Corners are far from every seam: the quadrants' colours and alpha come back whole,
      // and the white stored under the transparent bottom right is kept, not blended.
      EXPECT_EQ(img.sample16(0, 0, 0), 65535) << filter_name(filter);
      EXPECT_EQ(img.sample16(0, 0, 3), 65535) << filter_name(filter);
      EXPECT_EQ(img.sample16(w - 1, h - 1, 0), 65535) << filter_name(filter);
      EXPECT_EQ(img.sample16(w - 1, h - 1, 3), 0) << filter_name(filter);
    }
  }
}

TEST(Resample, RefusesEmptySizes) {
  const Image src = fx::quadrants(4, 4);
  EXPECT_FALSE(resample(src, 0, 4, ResampleFilter::Lanczos3));
  EXPECT_FALSE(resample(src, 4, 0, ResampleFilter::Triangle));
  EXPECT_FALSE(resample(Image{}, 4, 4, ResampleFilter::Lanczos3));
}

}  // namespace
}  // namespace tsn
