// Small images made on the spot with the image libraries' own encoders, and by hand for the
// formats and containers written here. Everything is deterministic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.h"

namespace tsn::fixtures {

using Bytes = std::vector<std::uint8_t>;
using Rgb = std::array<std::uint8_t, 3>;

inline constexpr Rgb kRed{255, 0, 0}, kGreen{0, 200, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Four flat quadrants: red top left, green top right, blue bottom left, white bottom right.
// Alpha, where the layout has it, is 255 in the top half and 0 in the bottom half.
Image quadrants(std::uint32_t width, std::uint32_t height, PixelLayout layout = PixelLayout::Rgb,
                SampleDepth depth = SampleDepth::U8);

// The mean colour of a region of an 8-bit RGB reading of the image.
std::array<double, 3> mean_rgb(const Image& image, std::uint32_t x0, std::uint32_t y0,
                               std::uint32_t x1, std::uint32_t y1);

Bytes make_jpeg(const Image& image, int quality = 90, bool progressive = false);
// One colour throughout, made a row at a time: a picture of any size in a small file.
Bytes make_flat_jpeg(std::uint32_t width, std::uint32_t height, Rgb colour);
struct JpegShape {
  int quality = 90;
  bool progressive = false;
  bool full_chroma = false;   // 4:4:4 rather than the encoder's 4:2:0
  unsigned restart_rows = 0;  // a restart marker after every so many rows of MCUs; 0 none
};
// Grey stays one component; every other layout is written as YCbCr.
Bytes make_shaped_jpeg(const Image& image, const JpegShape& shape);
// Noise over gradients, which fills a JPEG's scan much as a camera photo does: damage to any
// part of it shows, where a flat picture's scan is a few repeated codes.
Image noisy_photo(std::uint32_t width, std::uint32_t height, PixelLayout layout = PixelLayout::Rgb,
                  std::uint32_t seed = 1);
// A CMYK (or YCCK) JPEG, every pixel one colour given in Adobe's inverted convention.
Bytes make_cmyk_jpeg(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> ink,
                     bool ycck);
Bytes make_png(const Image& image, bool interlaced = false);
// One colour throughout: a large picture in a small file, as a decompression bomb is.
Bytes make_flat_png(std::uint32_t width, std::uint32_t height, Rgb colour);
// An 8-colour palette PNG whose index 0 is fully transparent.
Bytes make_palette_png(std::uint32_t width, std::uint32_t height);
struct GifFrame {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  std::uint8_t index = 1;  // every pixel one palette index, or kGifQuadrants
  bool interlaced = false;
};
// The frame shows the four quadrants of quadrants() instead of one colour.
inline constexpr std::uint8_t kGifQuadrants = 255;
// Palette: 0 black, then the colours above: 1 red, 2 green, 3 blue, 4 white.
// transparent_index applies to the first frame.
Bytes make_gif(std::uint32_t width, std::uint32_t height, const std::vector<GifFrame>& frames,
               int transparent_index = -1);
Bytes make_webp(const Image& image, bool lossless);
// Frames of one flat colour each, 100 ms apart, on a canvas of the given size.
Bytes make_animated_webp(std::uint32_t width, std::uint32_t height, const std::vector<Rgb>& frames);
// Rows written as given, under the orientation field's value when it is not 1.
Bytes make_tiff(const Image& image, std::uint16_t compression, std::uint16_t orientation = 1);

struct BmpSpec {
  unsigned bpp = 24;
  std::uint32_t dib_size = 40;  // 12 core, 40 info, 56 with masks, 124 version 5
  bool top_down = false;
  std::uint32_t compression = 0;  // 0 plain, 3 colour masks
  std::array<std::uint32_t, 4> masks{};
};
// The image written as a BMP (palette formats take their colours from the image in order of
// first appearance, at most 2^bpp of them).
Bytes make_bmp(const Image& image, const BmpSpec& shape);
// An 8-bit RLE bitmap: the rows (bottom first) as run-length codes, then end of bitmap.
Bytes make_rle8_bmp(std::uint32_t width, std::uint32_t height, const std::vector<Rgb>& palette,
                    const Bytes& codes);

struct ExifSpec {
  std::optional<std::string> make, model, date_time, date_time_original;
  std::optional<std::uint32_t> pixel_x, pixel_y;  // written as LONG
  std::optional<std::uint16_t> orientation;
};
// TIFF-structured EXIF data.
Bytes make_exif_block(const ExifSpec& shape, bool big_endian = false);
Bytes with_jpeg_app1(const Bytes& jpeg, const Bytes& exif);
Bytes with_png_exif(const Bytes& png, const Bytes& exif);
Bytes with_webp_exif(const Bytes& webp, const Bytes& exif);
// A minimal HEIF file (ftyp, meta with iinf and iloc, mdat) whose Exif item holds the block;
// in_idat puts the item in the meta box's own data instead of the mdat.
Bytes make_heif_with_exif(const Bytes& exif, bool in_idat);

// Tiny files whose headers declare 65,500 x 65,500 pixels.
Bytes jpeg_bomb();
Bytes png_bomb();

// Crafted files whose headers declare pictures far over the decode limits, as a hostile card
// holds them. `fits_its_bytes` tells the ones whose bytes could hold their picture (a real
// deflate bomb, a small frame on a vast GIF screen: too large but not damaged) from those
// whose could not.
struct HostileImage {
  std::string name;
  std::string ext;
  ImageFormat format;
  Bytes bytes;
  std::uint32_t width, height;
  bool fits_its_bytes;
};
const std::vector<HostileImage>& hostile_images();

// The bytes with [from, from + count) removed.
Bytes cut(const Bytes& bytes, std::size_t from, std::size_t count);
// The bytes with [from, from + count) written over by random bytes of a fixed seed, as a
// stretch of a card's sectors that came back from other data is.
Bytes overwrite_random(const Bytes& bytes, std::size_t from, std::size_t count, std::uint32_t seed);
// The offset of the first start-of-scan marker's data in a JPEG.
std::size_t jpeg_scan_start(const Bytes& jpeg);

}  // namespace tsn::fixtures
