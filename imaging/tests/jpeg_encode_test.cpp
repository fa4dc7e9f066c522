/*
 * Checks the JPEG encoder by decoding its output back and by reading the segments it writes before
 * the scan. The markers() walker feeds quant_tables() and the Huffman test, which compare the DQT
 * and DHT contents with the standard's example tables, the quantisation ones scaled by quality.
 * encode_streamed() gathers what encode_jpeg_to() hands its sink, so the streamed file and its
 * piece sizes can be checked against encode_jpeg()'s single buffer. The last tests give the
 * encoder sinks that refuse writes, or images whose sides the format cannot hold.
 */
#include "imaging/jpeg_encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>

#include "imaging/decode.h"
#include "imaging/tests/fixtures.h"
#include "imaging/tests/sink_checks.h"

namespace tsn {
namespace {

namespace fx = fixtures;

// The markers of a JPEG file up to its scan, each with the offset of its segment.
std::vector<std::pair<std::uint8_t, std::size_t>> markers(const std::vector<std::uint8_t>& b) {
  std::vector<std::pair<std::uint8_t, std::size_t>> out;
  // Starts just past the two-byte start-of-image marker. A segment's length field counts itself
  // but not its marker, so an APP0 at offset 2 with length 16 moves pos to 20.
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && b[pos] == 0xFF) {
    const std::uint8_t m = b[pos + 1];
    out.emplace_back(m, pos);
    // Entropy-coded data follows the start-of-scan header, so walking further would read scan
    // bytes as markers.
    if (m == 0xDA) break;
    pos += 2 + ((b[pos + 2] << 8) | b[pos + 3]);
  }
  return out;
}

TEST(EncodeJpeg, RoundTripKeepsColoursAndSize) {
  for (PixelLayout layout : {PixelLayout::Rgb, PixelLayout::Rgba, PixelLayout::Grey}) {
    // 16-bit sources make the encoder reduce depth too. The region 2..22 by 2..14 sits inside the
    // red quadrant, which ends at x 24 and y 16, and stays clear of its edges, where halved chroma
    // blurs colours across the border.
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
  // Offset 11 is the unit byte: 2 bytes of marker, 2 of length, 5 of identifier and 2 of version.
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
  // XORs each byte with the top four bits of a multiplicative hash, 0 to 15. The noise makes file
  // size depend on quality, where flat quadrants would compress almost alike at either setting.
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
        // In a start-of-frame segment, offset 11 follows the marker, length, precision, height,
        // width, component count and first component id.
        EXPECT_EQ(jpeg.value()[at + 11], full ? 0x11 : 0x22);
      }
    }
  }
}

// The example tables of the JPEG standard, row by row as a block is laid out.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Where each value of a table, in the order a file stores it, sits in the block.
constexpr std::array<int, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

using Bytes = std::vector<std::uint8_t>;

Bytes encode_streamed(const Image& image, const JpegEncodeOptions& options,
                      std::vector<std::size_t>* pieces = nullptr) {
  Bytes out;
  auto made = encode_jpeg_to(image, options, [&](std::span<const std::uint8_t> bytes) {
    // Records every piece's size for the 8 KiB check. Returning true accepts each write, so the
    // whole file is produced.
    if (pieces) pieces->push_back(bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  });
  EXPECT_TRUE(made);
  return out;
}

Image noisy(std::uint32_t side) {
  Image img = fx::quadrants(side, side);
  // A shift of 27 keeps five bits, so the noise here runs from 0 to 31.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] ^= (i * 2654435761u) >> 27;
  return img;
}

// The quantisation tables of the file by their number, each in block order.
std::map<int, std::array<int, 64>> quant_tables(const Bytes& b) {
  std::map<int, std::array<int, 64>> out;
  for (const auto& [m, at] : markers(b)) {
    if (m != 0xDB) continue;
    const std::size_t end = at + 2 + ((b[at + 2] << 8) | b[at + 3]);
    // Each table is one precision and id byte plus 64 values, 65 bytes in all. The values come in
    // zigzag order, so kZigzag puts each one back at its place in the block.
    for (std::size_t p = at + 4; p + 65 <= end; p += 65) {
      EXPECT_EQ(b[p] >> 4, 0) << "8-bit table";
      std::array<int, 64>& t = out[b[p] & 15];
      for (int k = 0; k < 64; ++k) t[kZigzag[k]] = b[p + 1 + k];
    }
  }
  return out;
}

TEST(EncodeJpeg, QualityScalesTheStandardTables) {
  struct Case {
    int quality;
    int percent;  // the tables' scale at this quality
  };
  // The scales follow 200 - 2q at quality 50 and above (92 gives 16, 80 gives 40) and 5000 / q
  // below it (10 gives 500). At quality 92, the first luminance entry 16 becomes (16 * 16 + 50) /
  // 100 = 3.
  for (const Case c : {Case{92, 16}, Case{80, 40}, Case{50, 100}, Case{10, 500}}) {
    SCOPED_TRACE(c.quality);
    const auto tables = quant_tables(encode_streamed(fx::quadrants(16, 16), {c.quality, true}));
    ASSERT_EQ(tables.size(), 2u);
    for (const auto& [id, standard] : {std::pair{0, kLuminance}, std::pair{1, kChrominance}}) {
      ASSERT_TRUE(tables.count(id));
      for (int k = 0; k < 64; ++k) {
        EXPECT_EQ(tables.at(id)[k], std::clamp((standard[k] * c.percent + 50) / 100, 1, 255))
            << "table " << id << ", entry " << k;
      }
    }
  }
}

TEST(EncodeJpeg, UsesTheStandardHuffmanTables) {
  // Code counts by length of the standard's four tables, keyed by class and number.
  const std::map<int, std::array<int, 16>> standard = {
      {0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
      {0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
      {0x10, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}},
      {0x11, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}}};
  const Bytes b = encode_streamed(noisy(64), {92, true});
  std::map<int, std::array<int, 16>> found;
  for (const auto& [m, at] : markers(b)) {
    if (m != 0xC4) continue;
    const std::size_t end = at + 2 + ((b[at + 2] << 8) | b[at + 3]);
    std::size_t p = at + 4;
    // An entry is a class and number byte (0x10 is AC table 0), 16 code counts, then as many
    // values as the counts add up to, which p skips past.
    while (p + 17 <= end) {
      std::array<int, 16>& counts = found[b[p]];
      int values = 0;
      for (int k = 0; k < 16; ++k) values += counts[k] = b[p + 1 + k];
      p += 17 + values;
    }
  }
  EXPECT_EQ(found, standard);
}

TEST(EncodeJpeg, StreamsTheSameFileInPiecesOfAtMost8KiB) {
  const Image img = noisy(256);
  // Both the defaults and full chroma at quality 92 are checked. A 256-pixel noisy picture is
  // large enough that the sink must be called more than once.
  for (const JpegEncodeOptions options : {JpegEncodeOptions{92, true}, JpegEncodeOptions{}}) {
    auto whole = encode_jpeg(img, options);
    ASSERT_TRUE(whole);
    std::vector<std::size_t> pieces;
    EXPECT_EQ(encode_streamed(img, options, &pieces), whole.value());
    EXPECT_GT(pieces.size(), 1u);
    for (std::size_t n : pieces) EXPECT_LE(n, 8192u);
  }
}

TEST(EncodeJpeg, StopsAtTheFirstRefusedWrite) {
  const Image img = noisy(256);
  const std::size_t whole = encode_streamed(img, {92, true}).size();
  sink_checks::expect_refusals_end_the_encode(
      [&](const ByteSink& sink) {
        return encode_jpeg_to(img, {92, true}, sink);
      },
      {0, 9000, whole - 1});
}

TEST(EncodeJpeg, RefusesSidesOutsideTheFormat) {
  EXPECT_FALSE(encode_jpeg(Image{}));
  Image wide;
  wide.width = kMaxJpegSide + 1;
  wide.height = 1;
  EXPECT_FALSE(encode_jpeg(wide));
  // A side over the limit must fail before any byte is written, so the flag stays false.
  bool wrote = false;
  EXPECT_FALSE(
      encode_jpeg_to(wide, {}, [&](std::span<const std::uint8_t>) { return wrote = true; }));
  EXPECT_FALSE(wrote);
}

}  // namespace
}  // namespace tsn
