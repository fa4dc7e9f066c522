/*
 * Tests the PNG encoder by encoding generated images through a sink that appends every span to a
 * byte vector, then inspecting the result. A strict decode must return the same size, layout,
 * depth and pixels for four layouts at both depths. The chunk order must be IHDR, IDAT, IEND, the
 * zlib header must give the fastest level, and rows must use more than one filter type. Images
 * with no pixels or a short buffer must fail before any byte is written, and a refusing or
 * throwing sink must end the encode.
 */
#include "imaging/png_encode.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <set>
#include <string>

#include "imaging/decode.h"
#include "imaging/tests/sink_checks.h"

namespace tsn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every byte different from its neighbours, and 16-bit samples whose two bytes differ, so
// that a swapped byte order or a shifted row cannot come back equal.
Image pattern(std::uint32_t width, std::uint32_t height, PixelLayout layout, SampleDepth depth) {
  auto made = Image::blank(width, height, layout, depth);
  EXPECT_TRUE(made);
  Image img = std::move(made).value();
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    // Byte i gets (37i + i/7) xor (i/8), cut to 8 bits; for example, i = 1 gives 37 and i = 2
    // gives 74.
    img.pixels[i] = static_cast<std::uint8_t>((i * 37 + i / 7) ^ (i >> 3));
  }
  return img;
}

// The sink always accepts, so only the encoder itself can fail; the failure's text is reported and
// whatever bytes arrived are still returned.
Bytes encode(const Image& image) {
  Bytes out;
  auto made = encode_png(image, [&](std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  });
  EXPECT_TRUE(made) << (made ? "" : made.error().text);
  return out;
}

struct Chunk {
  std::string type;
  Bytes data;
};

std::vector<Chunk> chunks(const Bytes& png) {
  std::vector<Chunk> out;
  // Chunks start after the 8-byte signature.
  std::size_t pos = 8;
  // Each chunk has a 4-byte big-endian length, a 4-byte type, its data and a 4-byte CRC, so 12
  // bytes of framing; a length of 13 at position 8 puts the next chunk at 33.
  while (pos + 12 <= png.size()) {
    // The first byte is widened before the shift, so moving it into the top bits cannot overflow
    // an int.
    const std::size_t len =
        (std::size_t{png[pos]} << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    // A length that runs past the end stops the walk instead of reading outside the buffer.
    if (pos + 12 + len > png.size()) break;
    out.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                   Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
    pos += 12 + len;
  }
  return out;
}

TEST(EncodePng, KeepsEveryLayoutAndDepthExactly) {
  for (PixelLayout layout :
       {PixelLayout::Grey, PixelLayout::GreyAlpha, PixelLayout::Rgb, PixelLayout::Rgba}) {
    for (SampleDepth depth : {SampleDepth::U8, SampleDepth::U16}) {
      SCOPED_TRACE(testing::Message() << "channels " << channel_count(layout) << ", "
                                      << (depth == SampleDepth::U16 ? 16 : 8) << " bits");
      const Image src = pattern(13, 7, layout, depth);
      const Bytes png = encode(src);
      // Strict decoding makes the round trip fail on anything a strict decoder rejects, not only
      // on pixel differences.
      DecodeOptions strict;
      strict.strict = true;
      auto back = decode_from_memory(png, ImageFormat::Png, strict);
      ASSERT_TRUE(back);
      EXPECT_EQ(back.value().width, src.width);
      EXPECT_EQ(back.value().height, src.height);
      EXPECT_EQ(back.value().layout, src.layout);
      EXPECT_EQ(back.value().depth, src.depth);
      EXPECT_EQ(back.value().pixels, src.pixels);
    }
  }
}

TEST(EncodePng, WritesHeaderDataAndEndOnlyAtAFastLevel) {
  const Bytes png = encode(pattern(40, 30, PixelLayout::Rgba, SampleDepth::U8));
  ASSERT_GE(png.size(), 8u);
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  std::vector<std::string> types;
  for (const Chunk& c : chunks(png)) {
    // Neighbouring chunks of one type collapse into one entry, so any number of IDAT chunks in a
    // row count once.
    if (types.empty() || types.back() != c.type) types.push_back(c.type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const auto all = chunks(png);
  ASSERT_GE(all.size(), 2u);
  // The first IDAT's data begins with the two zlib header bytes; the second one carries the level
  // in its top two bits.
  ASSERT_GE(all[1].data.size(), 2u);
  // The zlib header's level field: 0 is the fastest deflate.
  EXPECT_EQ(all[1].data[1] >> 6, 0);
}

TEST(EncodePng, ChoosesAFilterForEachRow) {
  // Rows that repeat the one above favour one filter, rows of a steady ramp another.
  Image img = pattern(64, 16, PixelLayout::Grey, SampleDepth::U8);
  // Odd rows copy the row above, and even rows are a ramp rising by 3 per column.
  for (std::uint32_t y = 0; y < img.height; ++y) {
    std::uint8_t* row = img.pixels.data() + y * img.row_bytes();
    if (y % 2 == 1) {
      std::memcpy(row, row - img.row_bytes(), img.row_bytes());
    } else {
      for (std::uint32_t x = 0; x < img.width; ++x) row[x] = static_cast<std::uint8_t>(x * 3 + y);
    }
  }
  Bytes idat;
  for (const Chunk& c : chunks(encode(img))) {
    if (c.type == "IDAT") idat.insert(idat.end(), c.data.begin(), c.data.end());
  }
  // Each unfiltered row is one filter-type byte and then its samples: 64 grey 8-bit pixels give 65
  // bytes, times 16 rows is 1040.
  Bytes raw((img.row_bytes() + 1) * img.height);
  uLongf raw_size = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_size, idat.data(), idat.size()), Z_OK);
  // An exact size shows that no row is missing or added.
  ASSERT_EQ(raw_size, raw.size());
  std::set<std::uint8_t> filters;
  // The leading byte of each row is the filter type that row chose.
  for (std::uint32_t y = 0; y < img.height; ++y) filters.insert(raw[y * (img.row_bytes() + 1)]);
  EXPECT_GE(filters.size(), 2u);
}

TEST(EncodePng, RefusesAnImageWithoutPixels) {
  // The three cases are zero width, zero height, and a 4x4 RGB buffer of 47 bytes instead of 48.
  Image empty_wide = pattern(1, 1, PixelLayout::Rgb, SampleDepth::U8);
  empty_wide.width = 0;
  Image empty_high = pattern(1, 1, PixelLayout::Rgb, SampleDepth::U8);
  empty_high.height = 0;
  Image short_buffer = pattern(4, 4, PixelLayout::Rgb, SampleDepth::U8);
  short_buffer.pixels.pop_back();
  for (const Image& img : {empty_wide, empty_high, short_buffer}) {
    bool wrote = false;
    // The sink only records that it was called; the encode must fail without calling it.
    auto made = encode_png(img, [&](std::span<const std::uint8_t>) { return wrote = true; });
    EXPECT_FALSE(made);
    EXPECT_FALSE(wrote);
  }
}

TEST(EncodePng, StopsAtTheFirstRefusedWrite) {
  const Image img = pattern(200, 120, PixelLayout::Rgb, SampleDepth::U16);
  const std::size_t whole = encode(img).size();
  // The limits run from refusing the very first byte to refusing only the last one.
  sink_checks::expect_refusals_end_the_encode(
      [&](const ByteSink& sink) { return encode_png(img, sink); }, {0, 8, 100, whole - 1});
}

}  // namespace
}  // namespace tsn
