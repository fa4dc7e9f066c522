// Writes the seed corpora of the image layer's fuzz targets from the test fixtures, so the
// committed seeds can always be made again: tools/make-imaging-corpus.sh.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "imaging/tests/fixtures.h"

namespace fx = tsn::fixtures;
using tsn::PixelLayout;
using tsn::SampleDepth;

namespace {

// create_directories runs before every file, so the seeds can be written in any order. The stream
// is a temporary that closes at the end of the statement, and an existing file of the same name is
// truncated.
void write(const std::filesystem::path& dir, const std::string& name, const fx::Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Takes one argument, the corpus root, and returns 2 for any other count. Seeds for decode_one go
// under decode/ and seeds for exif_one go under exif/.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const auto decode = root / "decode";
  const auto exif = root / "exif";

  // This one 8×8 image and its JPEG are reused: the JPEG is the base for the cut-short seed and
  // the host of the APP1 EXIF seed, and the image is the source of the RGB PNG and the lossy WebP.
  const tsn::Image rgb = fx::quadrants(8, 8);
  const fx::Bytes jpeg = fx::make_jpeg(rgb, 80);
  write(decode, "rgb.jpg", jpeg);
  write(decode, "grey.jpg", fx::make_jpeg(fx::quadrants(8, 8, PixelLayout::Grey), 80));
  write(decode, "progressive.jpg", fx::make_jpeg(fx::quadrants(16, 16), 80, true));
  write(decode, "cmyk.jpg", fx::make_cmyk_jpeg(8, 8, {255, 0, 0, 255}, false));
  write(decode, "ycck.jpg", fx::make_cmyk_jpeg(8, 8, {255, 0, 0, 255}, true));
  // Built from the same bytes as rgb.jpg, so the two seeds differ only in what cut does to it.
  write(decode, "cut-short.jpg", fx::cut(jpeg, jpeg.size() - 20, 20));
  write(decode, "bomb.jpg", fx::jpeg_bomb());
  write(decode, "rgb.png", fx::make_png(rgb));
  write(decode, "rgba16-interlaced.png",
        fx::make_png(fx::quadrants(8, 8, PixelLayout::Rgba, SampleDepth::U16), true));
  write(decode, "grey-alpha.png", fx::make_png(fx::quadrants(8, 8, PixelLayout::GreyAlpha)));
  write(decode, "palette.png", fx::make_palette_png(8, 8));
  write(decode, "bomb.png", fx::png_bomb());
  write(decode, "two-frames.gif",
        fx::make_gif(8, 8, {{0, 0, 8, 8, 1, false}, {2, 2, 4, 4, 2, true}}, 0));
  write(decode, "lossy.webp", fx::make_webp(rgb, false));
  write(decode, "lossless-alpha.webp", fx::make_webp(fx::quadrants(8, 8, PixelLayout::Rgba), true));
  write(decode, "animated.webp", fx::make_animated_webp(8, 8, {fx::kRed, fx::kBlue}));
  write(decode, "plain.tif", fx::make_tiff(rgb, 1));
  write(decode, "lzw.tif", fx::make_tiff(rgb, 5));
  write(decode, "deflate-rgba.tif", fx::make_tiff(fx::quadrants(8, 8, PixelLayout::Rgba), 8));
  // Every BMP seed is drawn from the same 8×8 RGBA image, so these seeds differ only in the
  // BmpSpec each name is paired with.
  const std::vector<std::pair<std::string, fx::BmpSpec>> bmps = {
      {"1bit.bmp", {1, 40, false, 0, {}}},
      {"4bit-core.bmp", {4, 12, false, 0, {}}},
      {"8bit-top-down.bmp", {8, 40, true, 0, {}}},
      {"16bit-565.bmp", {16, 40, false, 3, {0xf800, 0x07e0, 0x001f, 0}}},
      {"24bit.bmp", {24, 40, false, 0, {}}},
      {"32bit-alpha-v5.bmp", {32, 124, false, 3, {0xff0000, 0xff00, 0xff, 0xff000000}}},
  };
  for (const auto& [name, shape] : bmps) {
    write(decode, name, fx::make_bmp(fx::quadrants(8, 8, PixelLayout::Rgba), shape));
  }
  write(decode, "rle8.bmp",
        fx::make_rle8_bmp(4, 2, {fx::kRed, fx::kBlue}, {4, 0, 0, 0, 0, 3, 1, 0, 1, 0, 0, 0, 0, 1}));

  // One set of facts feeds every EXIF seed.
  fx::ExifSpec facts;
  facts.make = "Vendor";
  facts.model = "Vendor Cam 1";
  // Both dates use the "YYYY:MM:DD HH:MM:SS" form that display_text rewrites with dashes, so that
  // conversion runs on every seed.
  facts.date_time = "2021:07:04 18:30:00";
  facts.date_time_original = "2021:07:04 18:30:00";
  facts.pixel_x = 6000;
  facts.pixel_y = 4000;
  facts.orientation = 6;
  // The little-endian block is built once and wrapped in each container below, so read_exif
  // reaches the same block through its JPEG, PNG, WebP and both HEIF paths. The bare little- and
  // big-endian blocks cover both byte orders in parse_exif_block.
  const fx::Bytes le = fx::make_exif_block(facts, false);
  write(exif, "block-le.tif", le);
  write(exif, "block-be.tif", fx::make_exif_block(facts, true));
  write(exif, "app1.jpg", fx::with_jpeg_app1(jpeg, le));
  write(exif, "exif.png", fx::with_png_exif(fx::make_png(rgb), le));
  write(exif, "exif.webp", fx::with_webp_exif(fx::make_webp(rgb, true), le));
  write(exif, "mdat.heic", fx::make_heif_with_exif(le, false));
  write(exif, "idat.heic", fx::make_heif_with_exif(le, true));
  // Found by fuzzing: a text field of no characters.
  write(exif, "empty-text-field.tif",
        {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return 0;
}
