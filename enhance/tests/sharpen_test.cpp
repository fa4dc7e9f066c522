/*
 * Tests the tiled sharpening path: how upscale_factor picks the enlargement, how unsharp_mask
 * builds sigma, threshold and kernel, how tile_bounds cuts the 6 x 4 grid, and what
 * sharpen_in_tiles produces as a whole. Most tests go through the local sharpen helper. It runs
 * sharpen_in_tiles with a callback that records every tile report and can raise the stop flag from
 * inside, so tile order, done counts, preview sizes and stopping can all be checked. sharpen_whole
 * recomputes the picture in one pass as the reference that the tiled output must match exactly,
 * and preview_size reads a preview's dimensions from its JPEG header.
 */
#include "enhance/sharpen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "enhance/tests/data_url_reading.h"
#include "imaging/decode.h"
#include "imaging/resample.h"
#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;

// Labels for failure messages; "?" is returned only for a value outside the three enumerators,
// after the switch falls through.
const char* strength_name(Strength s) {
  switch (s) {
    case Strength::Gentle:
      return "gentle";
    case Strength::Standard:
      return "standard";
    case Strength::Strong:
      return "strong";
  }
  return "?";
}

// One callback report: the tile's column and row, the count of tiles finished including this one,
// and the tile's preview data URL when one was made.
struct Call {
  std::uint32_t col, row, done;
  std::optional<std::string> url;
};

struct Sharpened {
  ImageResult<std::optional<Image>> result;
  std::vector<Call> calls;
};

// Sharpens with a callback that keeps every call; stop_after sets the stop flag from inside
// the callback once that many tiles are done.
Sharpened sharpen(const Image& image, std::uint32_t scale, Strength strength,
                  bool stop_first = false, std::uint32_t stop_after = 0) {
  // Starting the flag at stop_first lets a test raise it before sharpen_in_tiles looks at the
  // first tile.
  std::atomic<bool> stop{stop_first};
  std::vector<Call> calls;
  auto result = sharpen_in_tiles(image, scale, strength, stop,
                                 [&](std::uint32_t col, std::uint32_t row, std::uint32_t done,
                                     std::optional<std::string> url) {
                                   calls.push_back({col, row, done, std::move(url)});
                                   // The done counts seen in these tests start at 1, so the
                                   // default stop_after of 0 never raises the flag.
                                   if (done == stop_after) stop = true;
                                 });
  return {std::move(result), std::move(calls)};
}

// The width and height of the JPEG inside a preview.
std::pair<std::uint32_t, std::uint32_t> preview_size(const std::optional<std::string>& url) {
  // A missing URL or an unreadable JPEG gives {0, 0}, which matches no expected size, so the test
  // fails instead of crashing.
  if (!url) return {0, 0};
  auto info = probe_image(fx::jpeg_of(*url), ImageFormat::Jpeg);
  if (!info) return {0, 0};
  return {info.value().width, info.value().height};
}

Image flat_rgb(std::uint32_t width, std::uint32_t height, fx::Rgb colour) {
  Image img = Image::blank(width, height, PixelLayout::Rgb, SampleDepth::U8).value();
  // Pixels are interleaved R, G, B, so i % 3 picks the channel.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = colour[i % 3];
  return img;
}

// The whole picture blurred and sharpened at once, edge pixels repeated at the picture's own
// edges: what the tiles must add up to. The sums run across and then down, each in the
// kernel's order, as the tiles' do, so the two agree to the last bit.
Image sharpen_whole(const Image& rgb, const UnsharpMask& mask) {
  const int w = static_cast<int>(rgb.width), h = static_cast<int>(rgb.height);
  // The kernel has 2r + 1 weights; a length of 5 gives r = 2.
  const int r = static_cast<int>(mask.kernel.size() / 2);
  auto index = [&](int x, int y, int c) {
    // Clamping repeats the edge pixels: with r = 2 and x = 0, the reads at x = -2 and x = -1 both
    // take column 0.
    return (static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)) * 3 +
           c;
  };
  std::vector<float> across(rgb.pixels.size()), blur(rgb.pixels.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0;
        // Horizontal pass; the results stay unrounded floats, and the vertical pass below reads
        // them.
        for (int k = 0; k <= 2 * r; ++k) sum += mask.kernel[k] * rgb.pixels[index(x - r + k, y, c)];
        across[index(x, y, c)] = sum;
      }
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0;
        for (int k = 0; k <= 2 * r; ++k) sum += mask.kernel[k] * across[index(x, y - r + k, c)];
        blur[index(x, y, c)] = sum;
      }
    }
  }
  Image out = rgb;
  for (std::size_t i = 0; i < out.pixels.size(); ++i) {
    const int o = rgb.pixels[i];
    // The blur is rounded before it is compared, so a pixel changes only when the rounded
    // difference is strictly above the threshold. Then it moves away from the blur by that
    // difference: o = 107 and b = 102 give 2*107 - 102 = 112, clamped to 0..255.
    const int b = static_cast<int>(std::round(blur[i]));
    if (std::abs(b - o) > mask.threshold) {
      out.pixels[i] = static_cast<std::uint8_t>(std::clamp(2 * o - b, 0, 255));
    }
  }
  return out;
}

TEST(UpscaleFactor, FollowsTheScaleWhileTheLongerSideStaysWithin8192) {
  struct Case {
    std::uint32_t scale, width, height, want;
  };
  // In these cases the factor is the largest of 1, 2 and 4 not above the scale, halved while the
  // longer side times the factor exceeds 8192. For example, 4 on 1536x2049 gives 8196, so the
  // factor drops to 2, while 0x0 keeps 4.
  for (const Case& c :
       {Case{0, 100, 80, 1}, Case{1, 100, 80, 1}, Case{2, 100, 80, 2}, Case{3, 100, 80, 2},
        Case{4, 100, 80, 4}, Case{9, 100, 80, 4}, Case{4, 2048, 1536, 4}, Case{4, 1536, 2049, 2},
        Case{4, 3000, 2000, 2}, Case{4, 5000, 3000, 1}, Case{2, 4096, 3000, 2},
        Case{2, 4097, 3000, 1}, Case{2, 10, 4097, 1}, Case{4, 0, 0, 4}}) {
    EXPECT_EQ(upscale_factor(c.scale, c.width, c.height), c.want)
        << "scale " << c.scale << " on " << c.width << "x" << c.height;
  }
}

TEST(UnsharpMask, SigmaThresholdAndKernelByStrengthAndEnlargement) {
  struct Case {
    Strength strength;
    std::uint32_t factor;
    float sigma;
    int threshold;
    std::size_t length;
  };
  for (const Case& c :
       {Case{Strength::Gentle, 1, 0.8f, 4, 3}, Case{Strength::Standard, 1, 1.1f, 3, 5},
        Case{Strength::Strong, 1, 1.6f, 1, 9}, Case{Strength::Gentle, 2, 1.1f, 4, 5},
        Case{Strength::Standard, 2, 1.4f, 3, 7}, Case{Strength::Strong, 2, 1.9f, 1, 11},
        Case{Strength::Gentle, 4, 1.1f, 4, 5}, Case{Strength::Standard, 4, 1.4f, 3, 7},
        Case{Strength::Strong, 4, 1.9f, 1, 11}}) {
    const std::string where =
        std::string(strength_name(c.strength)) + " at " + std::to_string(c.factor) + "x";
    const UnsharpMask mask = unsharp_mask(c.strength, c.factor);
    EXPECT_FLOAT_EQ(mask.sigma, c.sigma) << where;
    EXPECT_EQ(mask.threshold, c.threshold) << where;
    ASSERT_EQ(mask.kernel.size(), c.length) << where;
    // A Gaussian of that sigma around the middle weight, normalised.
    const std::size_t mid = c.length / 2;
    float sum = 0;
    for (std::size_t i = 0; i < c.length; ++i) {
      const float d = static_cast<float>(i) - static_cast<float>(mid);
      // Dividing by the middle weight removes the normalisation, so this checks only the Gaussian
      // shape: at d = 1 with sigma 0.8 the ratio is exp(-1 / 1.28).
      EXPECT_NEAR(mask.kernel[i] / mask.kernel[mid], std::exp(-d * d / (2 * c.sigma * c.sigma)),
                  1e-5)
          << where << " weight " << i;
      sum += mask.kernel[i];
    }
    // Weights summing to 1 let a flat area blur to its own value, which
    // FlatPicturesKeepTheirValues relies on.
    EXPECT_NEAR(sum, 1.0f, 1e-6) << where;
  }
}

TEST(TileBounds, EdgesRoundDownOnTheGrid) {
  // 8192 x 6144, the largest enlargement: six columns, every row 1536 px.
  const std::uint32_t edges[] = {0, 1365, 2730, 4096, 5461, 6826, 8192};
  for (std::uint32_t col = 0; col < 6; ++col) {
    for (std::uint32_t row = 0; row < 4; ++row) {
      const TileBounds t = tile_bounds(col, row, 8192, 6144);
      EXPECT_EQ(t.x0, edges[col]) << col;
      EXPECT_EQ(t.x1, edges[col + 1]) << col;
      EXPECT_EQ(t.y0, row * 1536) << row;
      EXPECT_EQ(t.y1, (row + 1) * 1536) << row;
    }
  }
  // The previews show the same edges: tiles small enough are previewed at their own size.
  Sharpened run = sharpen(fx::noisy_photo(20, 4), 1, Strength::Standard);
  ASSERT_TRUE(run.result && run.result.value());
  // For a width of 20, the edges are 0, 3, 6, 10, 13, 16 and 20, which give these widths; each of
  // the four rows is 4 / 4 = 1 pixel high.
  const std::uint32_t widths[] = {3, 3, 4, 3, 3, 4};
  ASSERT_EQ(run.calls.size(), 24u);
  for (const Call& call : run.calls) {
    EXPECT_EQ(preview_size(call.url), std::pair(widths[call.col], 1u))
        << call.col << "," << call.row;
  }
}

TEST(SharpenInTiles, TilesAddUpToTheWholePictureSharpenedAtOnce) {
  struct Case {
    const char* what;
    Image image;
    std::uint32_t scale;
  };
  const Case cases[] = {
      {"rgb at its own size", fx::noisy_photo(61, 43), 1},
      {"rgb enlarged 2x", fx::noisy_photo(31, 22), 2},
      {"rgba enlarged 4x", fx::noisy_photo(13, 11, PixelLayout::Rgba), 4},
      {"grey at its own size", fx::noisy_photo(50, 37, PixelLayout::Grey), 1},
      {"16-bit rgba enlarged 2x", fx::quadrants(27, 19, PixelLayout::Rgba, SampleDepth::U16), 2},
  };
  for (const Case& c : cases) {
    const std::uint32_t f = upscale_factor(c.scale, c.image.width, c.image.height);
    // The reference starts from the same steps as the tiled path: a Lanczos3 enlargement when the
    // factor is above 1, then conversion to 8-bit RGB.
    Image working = c.image;
    if (f > 1) {
      working = resample(c.image, c.image.width * f, c.image.height * f, ResampleFilter::Lanczos3)
                    .value();
    }
    working = to_rgb8(working).value();
    for (Strength strength : {Strength::Gentle, Strength::Standard, Strength::Strong}) {
      const std::string where = std::string(c.what) + ", " + strength_name(strength);
      Sharpened run = sharpen(c.image, c.scale, strength);
      ASSERT_TRUE(run.result) << where;
      ASSERT_TRUE(run.result.value()) << where;
      const Image& out = *run.result.value();
      EXPECT_TRUE(out.is_rgb8()) << where;
      EXPECT_EQ(out.width, c.image.width * f) << where;
      EXPECT_EQ(out.height, c.image.height * f) << where;
      const Image whole = sharpen_whole(working, unsharp_mask(strength, f));
      EXPECT_EQ(out.pixels, whole.pixels) << where;
      // Guards against a vacuous match in which both sides are just the unsharpened input.
      EXPECT_NE(out.pixels, working.pixels) << where << ": nothing was sharpened";

      // Every tile once, row by row, each counted and previewed.
      ASSERT_EQ(run.calls.size(), 24u) << where;
      // Row-major order: call 7 is column 1 of row 1, with done = 8.
      for (std::uint32_t i = 0; i < 24; ++i) {
        EXPECT_EQ(run.calls[i].col, i % 6) << where;
        EXPECT_EQ(run.calls[i].row, i / 6) << where;
        EXPECT_EQ(run.calls[i].done, i + 1) << where;
        EXPECT_TRUE(run.calls[i].url) << where;
      }
    }
  }
}

TEST(SharpenInTiles, SmallPicturesHaveOneTilePerPixelAlongAShortSide) {
  struct Case {
    std::uint32_t width, height, scale, cols, rows;
  };
  // A side shorter than 6 columns or 4 rows gets one tile per pixel: 2x1 at scale 2 becomes 4x2,
  // hence 4 x 2 tiles. A zero width gives no tiles, yet a picture is still returned.
  for (const Case& c : {Case{4, 8, 1, 4, 4}, Case{10, 1, 1, 6, 1}, Case{2, 1, 2, 4, 2},
                        Case{1, 1, 4, 4, 4}, Case{1, 1, 1, 1, 1}, Case{0, 5, 1, 0, 0}}) {
    const std::string where = std::to_string(c.width) + "x" + std::to_string(c.height) + " scale " +
                              std::to_string(c.scale);
    Sharpened run =
        sharpen(Image::blank(c.width, c.height, PixelLayout::Rgb, SampleDepth::U8).value(), c.scale,
                Strength::Standard);
    ASSERT_TRUE(run.result && run.result.value()) << where;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> want, got;
    for (std::uint32_t row = 0; row < c.rows; ++row) {
      for (std::uint32_t col = 0; col < c.cols; ++col) want.emplace_back(col, row);
    }
    for (const Call& call : run.calls) got.emplace_back(call.col, call.row);
    EXPECT_EQ(got, want) << where;
  }
}

TEST(SharpenInTiles, PreviewsFitWithin170Pixels) {
  struct Case {
    std::uint32_t width, height, want_w, want_h;
  };
  // Tiles of 455 x 512 (the proportions of 1365 x 1536), 170 x 170, and 171 x 1.
  for (const Case& c :
       {Case{2730, 2048, 151, 170}, Case{1020, 680, 170, 170}, Case{1026, 4, 170, 1}}) {
    Sharpened run = sharpen(flat_rgb(c.width, c.height, {40, 90, 160}), 1, Strength::Gentle);
    ASSERT_TRUE(run.result && run.result.value());
    ASSERT_EQ(run.calls.size(), 24u);
    for (const Call& call : run.calls) {
      EXPECT_EQ(preview_size(call.url), std::pair(c.want_w, c.want_h))
          << c.width << "x" << c.height << " tile " << call.col << "," << call.row;
    }
  }
}

TEST(SharpenInTiles, StopIsSeenBeforeEachTile) {
  const Image photo = fx::noisy_photo(30, 20);
  // Before the first tile: no tile and no callback.
  Sharpened before = sharpen(photo, 2, Strength::Standard, true);
  ASSERT_TRUE(before.result);
  EXPECT_FALSE(before.result.value());
  EXPECT_TRUE(before.calls.empty());
  // Set while a tile is reported: the tiles already done are all there is. After the last
  // tile it comes too late, and the picture is whole.
  for (std::uint32_t k : {1u, 7u, 23u, 24u}) {
    Sharpened run = sharpen(photo, 2, Strength::Standard, false, k);
    ASSERT_TRUE(run.result) << k;
    EXPECT_EQ(run.calls.size(), k);
    // Only k = 24 raises the flag after the last tile, so only that run keeps its picture.
    EXPECT_EQ(run.result.value().has_value(), k == 24) << k;
  }
}

TEST(SharpenInTiles, OnlyDifferencesAboveTheThresholdAreSharpened) {
  struct Case {
    Strength strength;
    std::uint8_t spike, want;
  };
  // A lone pixel on a flat grey 100: its blur moves towards the grey by a share of the
  // difference (0.27 for gentle, 0.06 for strong), and the rounded blur is what is compared.
  for (const Case& c : {
           Case{Strength::Gentle, 106, 106},  // blur 102: 4 from it, kept
           Case{Strength::Gentle, 107, 112},  // blur 102: 5 from it, pushed away
           Case{Strength::Gentle, 94, 94},    // blur 98: 4
           Case{Strength::Gentle, 93, 88},    // blur 98: 5
           Case{Strength::Strong, 101, 101},  // blur 100: 1
           Case{Strength::Strong, 102, 104},  // blur 100: 2
       }) {
    Image img = flat_rgb(9, 9, {100, 100, 100});
    // The red sample of the pixel at (4, 4) in a 9-wide RGB picture.
    const std::size_t centre = (4 * 9 + 4) * 3;
    img.pixels[centre] = c.spike;
    Sharpened run = sharpen(img, 1, c.strength);
    ASSERT_TRUE(run.result && run.result.value());
    EXPECT_EQ(run.result.value()->pixels[centre], c.want)
        << strength_name(c.strength) << " spike " << int{c.spike};
    // Only the red channel carries the spike; green stays flat, so it is left at 100.
    EXPECT_EQ(run.result.value()->pixels[centre + 1], 100);  // the flat channels beside it
  }
}

TEST(SharpenInTiles, FlatPicturesKeepTheirValues) {
  const fx::Rgb colour{10, 128, 250};
  const Image flat = flat_rgb(7, 5, colour);
  for (Strength strength : {Strength::Gentle, Strength::Standard, Strength::Strong}) {
    for (std::uint32_t scale : {1u, 2u, 4u}) {
      Sharpened run = sharpen(flat, scale, strength);
      ASSERT_TRUE(run.result && run.result.value());
      const Image& out = *run.result.value();
      // A flat picture blurs to itself, so no difference passes any threshold, and the expected
      // output is the same colour at the enlarged size.
      EXPECT_EQ(out.pixels, flat_rgb(7 * scale, 5 * scale, colour).pixels)
          << strength_name(strength) << " at " << scale << "x";
    }
  }
}

}  // namespace
}  // namespace tsn
