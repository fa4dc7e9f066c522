#include "imaging/orientation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <tiffio.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/file_io.h"
#include "imaging/decode.h"
#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

namespace fx = fixtures;
using Bytes = std::vector<std::uint8_t>;
using Grid = std::vector<std::vector<int>>;

// The picture as a file stores it: three pixels across, two down, each named by a number.
const Grid kStored = {{0, 1, 2}, {10, 11, 12}};

// What each orientation shows upright, worked out by hand from its meaning: where the stored
// first row and first column end up on the screen.
struct Case {
  std::uint8_t orientation;
  Grid upright;
};
const std::vector<Case> kCases = {
    {1, {{0, 1, 2}, {10, 11, 12}}},    // as stored
    {2, {{2, 1, 0}, {12, 11, 10}}},    // mirrored left to right
    {3, {{12, 11, 10}, {2, 1, 0}}},    // half a turn
    {4, {{10, 11, 12}, {0, 1, 2}}},    // mirrored top to bottom
    {5, {{0, 10}, {1, 11}, {2, 12}}},  // first row down the left, first column along the top
    {6, {{10, 0}, {11, 1}, {12, 2}}},  // first row down the right: a quarter turn clockwise
    {7, {{12, 2}, {11, 1}, {10, 0}}},  // first row down the right, first column at the bottom
    {8, {{2, 12}, {1, 11}, {0, 10}}},  // first row down the left: a quarter turn anticlockwise
};

// A picture whose every byte tells which numbered pixel and which byte of it it is.
Image numbered(const Grid& grid, PixelLayout layout, SampleDepth depth) {
  const auto height = static_cast<std::uint32_t>(grid.size());
  const auto width = static_cast<std::uint32_t>(grid.front().size());
  auto made = Image::blank(width, height, layout, depth);
  EXPECT_TRUE(made);
  Image img = std::move(made).value();
  const std::size_t px = img.channels() * img.bytes_per_sample();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      for (std::size_t b = 0; b < px; ++b) {
        img.pixels[(std::size_t{y} * width + x) * px + b] =
            static_cast<std::uint8_t>(grid[y][x] * 9 + b + 1);
      }
    }
  }
  return img;
}

// The same numbers as colours of an 8-bit RGB picture, far apart so no format blurs them.
Image coloured(const Grid& grid) {
  Image img = numbered(grid, PixelLayout::Rgb, SampleDepth::U8);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    const int id = (img.pixels[i] - 1) / 9;
    img.pixels[i] = static_cast<std::uint8_t>(id * 20);
    img.pixels[i + 1] = static_cast<std::uint8_t>(250 - id * 15);
    img.pixels[i + 2] = static_cast<std::uint8_t>(id % 2 ? 200 : 40);
  }
  return img;
}

Bytes exif_with(std::optional<std::uint16_t> orientation, bool big_endian = false) {
  fx::ExifSpec fields;
  fields.make = "Maker";
  fields.orientation = orientation;
  return fx::make_exif_block(fields, big_endian);
}

// A TIFF of the image with its own orientation field, written by libtiff through a file.
Bytes tiff_with(const Image& rgb, std::uint16_t orientation) {
  std::string path = (std::filesystem::temp_directory_path() / "tsn-orient-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  ::close(fd);
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tif, nullptr);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, rgb.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rgb.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rgb.height);
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    TIFFWriteScanline(tif, const_cast<std::uint8_t*>(rgb.pixels.data() + y * rgb.row_bytes()), y,
                      0);
  }
  TIFFClose(tif);
  auto bytes = read_file_bytes(path, 1 << 20);
  ::unlink(path.c_str());
  EXPECT_TRUE(bytes);
  return bytes.value_or(Bytes{});
}

TEST(ApplyOrientation, TurnsEveryLayoutAndDepth) {
  for (PixelLayout layout :
       {PixelLayout::Grey, PixelLayout::GreyAlpha, PixelLayout::Rgb, PixelLayout::Rgba}) {
    for (SampleDepth depth : {SampleDepth::U8, SampleDepth::U16}) {
      const Image stored = numbered(kStored, layout, depth);
      for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "orientation " << int{c.orientation} << ", channels "
                                        << channel_count(layout) << ", "
                                        << (depth == SampleDepth::U16 ? 16 : 8) << " bits");
        auto turned = apply_orientation(stored, c.orientation);
        ASSERT_TRUE(turned);
        const Image want = numbered(c.upright, layout, depth);
        EXPECT_EQ(turned.value().width, want.width);
        EXPECT_EQ(turned.value().height, want.height);
        EXPECT_EQ(turned.value().layout, layout);
        EXPECT_EQ(turned.value().depth, depth);
        EXPECT_EQ(turned.value().pixels, want.pixels);
      }
    }
  }
}

// Pictures of many rows, turned in several steps, against what the steps add up to.
TEST(ApplyOrientation, TurnsComposeOnPicturesOfManyRows) {
  auto made = Image::blank(70, 45, PixelLayout::Rgb, SampleDepth::U16);
  ASSERT_TRUE(made);
  Image img = std::move(made).value();
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    img.pixels[i] = static_cast<std::uint8_t>(i * 31 + i / 251);
  }
  auto turn = [](const Image& from, std::initializer_list<std::uint8_t> steps) {
    Image out = from;
    for (std::uint8_t o : steps) {
      auto next = apply_orientation(out, o);
      EXPECT_TRUE(next);
      out = std::move(next).value();
    }
    return out;
  };
  struct Case {
    const char* what;
    std::initializer_list<std::uint8_t> steps;
    std::uint8_t same_as;
  };
  for (const Case& c :
       {Case{"two quarter turns make a half", {6, 6}, 3},
        Case{"a quarter turn each way", {6, 8}, 1}, Case{"four quarter turns", {8, 8, 8, 8}, 1},
        Case{"mirrored twice on one diagonal", {5, 5}, 1},
        Case{"mirrored twice on the other", {7, 7}, 1},
        Case{"a quarter turn and a mirror", {6, 2}, 5}}) {
    SCOPED_TRACE(c.what);
    const Image got = turn(img, c.steps);
    const Image want = turn(img, {c.same_as});
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.pixels, want.pixels);
  }
}

TEST(ApplyOrientation, UnknownValuesLeaveThePictureAsItIs) {
  const Image stored = numbered(kStored, PixelLayout::Rgb, SampleDepth::U8);
  for (std::uint8_t o : {0, 9, 255}) {
    auto same = apply_orientation(stored, o);
    ASSERT_TRUE(same);
    EXPECT_EQ(same.value().width, stored.width);
    EXPECT_EQ(same.value().pixels, stored.pixels);
  }
  Image broken = stored;
  broken.pixels.pop_back();
  EXPECT_FALSE(apply_orientation(broken, 6));
}

TEST(PendingOrientation, ReadsTheExifValueOfEachContainer) {
  const Image img = coloured(kStored);
  const Bytes jpeg = fx::make_jpeg(img);
  const Bytes png = fx::make_png(img);
  const Bytes webp = fx::make_webp(img, true);
  struct Named {
    const char* what;
    Bytes file;
    ImageFormat format;
    std::uint8_t pending;
  };
  const std::vector<Named> cases = {
      {"JPEG, 6", fx::with_jpeg_app1(jpeg, exif_with(6)), ImageFormat::Jpeg, 6},
      {"JPEG, big-endian 8", fx::with_jpeg_app1(jpeg, exif_with(8, true)), ImageFormat::Jpeg, 8},
      {"PNG, 3", fx::with_png_exif(png, exif_with(3)), ImageFormat::Png, 3},
      {"WebP, 5", fx::with_webp_exif(webp, exif_with(5)), ImageFormat::WebP, 5},
      {"JPEG without EXIF", jpeg, ImageFormat::Jpeg, 1},
      {"EXIF without orientation", fx::with_jpeg_app1(jpeg, exif_with(std::nullopt)),
       ImageFormat::Jpeg, 1},
      {"orientation 0", fx::with_jpeg_app1(jpeg, exif_with(0)), ImageFormat::Jpeg, 1},
      {"orientation 9", fx::with_jpeg_app1(jpeg, exif_with(9)), ImageFormat::Jpeg, 1},
      {"broken EXIF", fx::with_jpeg_app1(jpeg, Bytes{'M', 'M', 0, 42, 0xFF}), ImageFormat::Jpeg, 1},
      {"TIFF, 6", tiff_with(img, 6), ImageFormat::Tiff, 6},
      {"GIF", fx::make_gif(4, 4, {{0, 0, 4, 4, 1}}), ImageFormat::Gif, 1},
  };
  for (const Named& c : cases) {
    EXPECT_EQ(pending_orientation(c.file, c.format), c.pending) << c.what;
  }
}

// Whatever the container, the decoded picture with the orientation still pending applied is
// the picture upright.
TEST(PendingOrientation, DecodedAndTurnedIsUprightInEveryFormat) {
  const Image stored = coloured(kStored);
  for (const Case& c : kCases) {
    const Image upright = coloured(c.upright);
    struct Named {
      const char* what;
      Bytes file;
      ImageFormat format;
    };
    const std::vector<Named> files = {
        {"PNG", fx::with_png_exif(fx::make_png(stored), exif_with(c.orientation)),
         ImageFormat::Png},
        {"WebP", fx::with_webp_exif(fx::make_webp(stored, true), exif_with(c.orientation)),
         ImageFormat::WebP},
        {"TIFF", tiff_with(stored, c.orientation), ImageFormat::Tiff},
    };
    for (const Named& f : files) {
      SCOPED_TRACE(testing::Message() << f.what << ", orientation " << int{c.orientation});
      auto decoded = decode_from_memory(f.file, f.format);
      ASSERT_TRUE(decoded);
      auto turned = apply_orientation(decoded.value(), pending_orientation(f.file, f.format));
      ASSERT_TRUE(turned);
      auto rgb = to_rgb8(turned.value());
      ASSERT_TRUE(rgb);
      EXPECT_EQ(rgb.value().width, upright.width);
      EXPECT_EQ(rgb.value().height, upright.height);
      EXPECT_EQ(rgb.value().pixels, upright.pixels);
    }
  }
}

}  // namespace
}  // namespace tsn
