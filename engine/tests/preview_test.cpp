#include <gtest/gtest.h>

#include "engine/preview.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/worn_copies.h"
#include "engine/verify.h"
#include "imaging/decode.h"
#include "imaging/tests/fixtures.h"

namespace tsn {
namespace {

using fixtures::quadrants;

FoundFile file_over(std::uint64_t size, std::string ext) {
  FoundFile f;
  f.size = size;
  f.ext = std::move(ext);
  f.extents = {{0, size}};
  return f;
}

PreviewImage preview_of(const Bytes& bytes, const char* ext, std::uint32_t max_px) {
  VecSource source(bytes);
  return build_preview(source, file_over(bytes.size(), ext), max_px);
}

Image decoded(const PreviewImage& p) {
  EXPECT_TRUE(p.jpeg.has_value());
  if (!p.jpeg) return {};
  auto image = decode_from_memory(*p.jpeg, ImageFormat::Jpeg);
  EXPECT_TRUE(image.ok());
  return image.ok() ? image.value() : Image{};
}

// The four quadrants of quadrants(): red, green / blue, white, within JPEG's error.
void expect_quadrants(const Image& image, bool alpha_kept_as_stored = true) {
  ASSERT_GT(image.width, 4u);
  const std::uint32_t w = image.width, h = image.height;
  auto near = [](std::array<double, 3> got, fixtures::Rgb want) {
    for (int c = 0; c < 3; ++c) {
      if (std::abs(got[c] - want[c]) > 20) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(fixtures::mean_rgb(image, 0, 0, w / 2 - 2, h / 2 - 2), fixtures::kRed));
  EXPECT_TRUE(near(fixtures::mean_rgb(image, w / 2 + 2, 0, w, h / 2 - 2), fixtures::kGreen));
  if (alpha_kept_as_stored) {
    EXPECT_TRUE(near(fixtures::mean_rgb(image, 0, h / 2 + 2, w / 2 - 2, h), fixtures::kBlue));
    EXPECT_TRUE(near(fixtures::mean_rgb(image, w / 2 + 2, h / 2 + 2, w, h), fixtures::kWhite));
  }
}

// Walks the marker segments before the scan; the preview must carry no EXIF or ICC data.
bool has_app1_or_app2(const Bytes& jpeg) {
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA) {
    if (jpeg[i + 1] == 0xE1 || jpeg[i + 1] == 0xE2) return true;
    i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  return false;
}

TEST(BuildPreview, SizesFitTheSquare) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* ext;
    std::uint32_t max_px;
    std::uint32_t out_w, out_h;
    std::uint32_t photo_w, photo_h;
  };
  const Case cases[] = {
      {"jpeg shrunk", fixtures::make_jpeg(quadrants(400, 300)), "jpg", 80, 80, 60, 400, 300},
      {"png enlarged", fixtures::make_png(quadrants(100, 50)), "png", 800, 800, 400, 100, 50},
      {"thin image", fixtures::make_png(quadrants(3, 1)), "png", 64, 64, 21, 3, 1},
      {"portrait gif", fixtures::make_gif(30, 60, {{0, 0, 30, 60, fixtures::kGifQuadrants}}), "gif",
       64, 32, 64, 30, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewImage p = preview_of(c.bytes, c.ext, c.max_px);
    EXPECT_EQ(p.condition, Condition::Intact);
    EXPECT_EQ(p.width, c.photo_w);
    EXPECT_EQ(p.height, c.photo_h);
    const Image out = decoded(p);
    EXPECT_EQ(out.width, c.out_w);
    EXPECT_EQ(out.height, c.out_h);
    EXPECT_FALSE(has_app1_or_app2(*p.jpeg));
    if (c.out_w > 8 && c.photo_w > 3) expect_quadrants(out);
  }
}

TEST(BuildPreview, ExifFactsAndNoRotation) {
  fixtures::ExifSpec shape;
  shape.make = "Vendor";
  shape.model = "Vendor Cam 1";
  shape.date_time_original = "2021:07:04 18:30:00";
  shape.orientation = 6;  // a quarter turn, which the preview does not apply
  const Bytes jpeg = fixtures::with_jpeg_app1(fixtures::make_jpeg(quadrants(400, 300)),
                                              fixtures::make_exif_block(shape));
  const PreviewImage p = preview_of(jpeg, "jpg", 80);
  EXPECT_EQ(p.taken, "2021-07-04 18:30:00");
  EXPECT_EQ(p.camera, "Vendor Cam 1");
  const Image out = decoded(p);
  EXPECT_EQ(out.width, 80u);
  EXPECT_EQ(out.height, 60u);
  expect_quadrants(out);
  EXPECT_FALSE(has_app1_or_app2(*p.jpeg));

  // A TIFF names its orientation in its own header; its preview too keeps the rows as stored,
  // the picture sent the shape of the size reported.
  const PreviewImage tiff = preview_of(fixtures::make_tiff(quadrants(200, 100), 1, 6), "tif", 80);
  EXPECT_EQ(tiff.width, 200u);
  EXPECT_EQ(tiff.height, 100u);
  const Image stored = decoded(tiff);
  EXPECT_EQ(stored.width, 80u);
  EXPECT_EQ(stored.height, 40u);
  expect_quadrants(stored);

  fixtures::ExifSpec only_date;
  only_date.date_time = "2019:01:02 03:04:05";
  const Bytes dated = fixtures::with_jpeg_app1(fixtures::make_jpeg(quadrants(16, 16)),
                                               fixtures::make_exif_block(only_date, true));
  EXPECT_EQ(preview_of(dated, "jpg", 64).taken, "2019-01-02 03:04:05");
}

TEST(BuildPreview, AJpegCutShortIsDamagedButKeepsItsFacts) {
  fixtures::ExifSpec shape;
  shape.make = "Vendor Optical Co.";
  shape.model = "Cam 1";
  shape.date_time = "2020:02:29 12:00:00";
  const Bytes whole = fixtures::with_jpeg_app1(fixtures::make_jpeg(quadrants(64, 64)),
                                               fixtures::make_exif_block(shape));
  const Bytes cut(whole.begin(), whole.end() - 100);
  const PreviewImage p = preview_of(cut, "jpg", 64);
  EXPECT_EQ(p.condition, Condition::Damaged);
  EXPECT_EQ(p.taken, "2020-02-29 12:00:00");
  EXPECT_EQ(p.camera, "Vendor Optical Co. Cam 1");
}

// A damaged photo stays damaged, but shows the part of it that decodes at the photo's size;
// one of which nothing decodes has no picture.
TEST(BuildPreview, DamagedPhotosShowWhatDecodes) {
  const Image q = quadrants(128, 128);
  const Bytes jpeg = fixtures::make_jpeg(q, 95);
  const std::size_t scan = fixtures::jpeg_scan_start(jpeg);
  const Bytes png = fixtures::make_png(q);
  Bytes no_header = png;
  no_header[20] ^= 0x40;  // the header's CRC no longer holds
  struct Case {
    const char* name;
    Bytes bytes;
    const char* ext;
    bool picture;
  };
  const Case cases[] = {
      {"jpeg cut in its scan", Bytes(jpeg.begin(), jpeg.begin() + (scan + jpeg.size()) / 2), "jpg",
       true},
      {"png cut in its data", Bytes(png.begin(), png.begin() + png.size() * 3 / 4), "png", true},
      {"png without a readable header", no_header, "png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewImage p = preview_of(c.bytes, c.ext, 64);
    EXPECT_EQ(p.condition, Condition::Damaged);
    EXPECT_EQ(p.jpeg.has_value(), c.picture);
    if (!c.picture) continue;
    EXPECT_EQ(p.width, 128u);
    EXPECT_EQ(p.height, 128u);
    const Image out = decoded(p);
    EXPECT_EQ(out.width, 64u);
    const auto top_left = fixtures::mean_rgb(out, 2, 2, 30, 14);
    EXPECT_GT(top_left[0], 200);
    EXPECT_LT(top_left[1], 60);
  }
}

// Random bytes in the middle of a photo stop its decoder outright, where a cut file only
// makes it complain; the rows above them still make its preview.
TEST(BuildPreview, APhotoWithRandomBytesInItsMiddleShowsWhatIsAboveThem) {
  const Bytes whole = fixtures::make_jpeg(fixtures::noisy_photo(480, 360));
  const Bytes hit = fixtures::overwrite_random(whole, whole.size() * 6 / 10, 4096, 1);
  const PreviewImage p = preview_of(hit, "jpg", 240);
  EXPECT_EQ(p.condition, Condition::Damaged);
  ASSERT_TRUE(p.jpeg.has_value());
  EXPECT_EQ(p.width, 480u);
  EXPECT_EQ(p.height, 360u);
  const Image out = decoded(p);
  EXPECT_EQ(out.width, 240u);
  EXPECT_EQ(out.height, 180u);
}

// Crafted headers over the decode limits give no picture: the ones whose file could never
// hold them are damaged, the deflate bomb is left undecided.
TEST(BuildPreview, HugeDeclaredPicturesAreRefused) {
  for (const fixtures::HostileImage& c : fixtures::hostile_images()) {
    SCOPED_TRACE(c.name);
    const PreviewImage p = preview_of(c.bytes, c.ext.c_str(), 640);
    EXPECT_FALSE(p.jpeg.has_value());
    EXPECT_EQ(p.condition, c.fits_its_bytes ? std::nullopt : std::optional(Condition::Damaged));
  }
}

// Above the decoder's pixel cap a JPEG is previewed through its DCT scaling and still
// decides the condition; the reported size is the photo's own.
TEST(BuildPreview, APhotoOverThePixelCap) {
  const Bytes big = fixtures::make_flat_jpeg(12000, 12000, fixtures::kBlue);
  const PreviewImage p = preview_of(big, "jpg", 800);
  EXPECT_EQ(p.condition, Condition::Intact);
  EXPECT_EQ(p.width, 12000u);
  EXPECT_EQ(p.height, 12000u);
  const Image out = decoded(p);
  EXPECT_EQ(out.width, 800u);
  EXPECT_EQ(out.height, 800u);
  const auto mean = fixtures::mean_rgb(out, 0, 0, out.width, out.height);
  EXPECT_LT(mean[0], 20);
  EXPECT_GT(mean[2], 235);
}

TEST(BuildPreview, PngAlphaIsDroppedNotBlended) {
  // The bottom half is fully transparent; its colours must show as stored.
  const Bytes png = fixtures::make_png(quadrants(64, 64, PixelLayout::Rgba));
  const PreviewImage p = preview_of(png, "png", 64);
  EXPECT_EQ(p.condition, Condition::Intact);
  expect_quadrants(decoded(p));
}

// A camera RAW file: TIFF-structured EXIF first, then a small thumbnail and the larger
// preview JPEG, as cameras write them.
Bytes raw_file(const Bytes& first_jpeg, const Bytes& second_jpeg) {
  fixtures::ExifSpec shape;
  shape.make = "VENDOR CORPORATION";
  shape.model = "VENDOR CAM 1";
  shape.pixel_x = 6000;
  shape.pixel_y = 4000;
  Bytes raw = fixtures::make_exif_block(shape);
  raw.resize(raw.size() + 100, 0x11);
  raw.insert(raw.end(), first_jpeg.begin(), first_jpeg.end());
  raw.resize(raw.size() + 300, 0x22);
  raw.insert(raw.end(), second_jpeg.begin(), second_jpeg.end());
  raw.resize(raw.size() + 50, 0x33);
  return raw;
}

TEST(BuildPreview, RawFilesShowTheirLongestEmbeddedJpeg) {
  const Bytes thumb = fixtures::make_jpeg(Image(quadrants(16, 12)), 50);
  const Bytes large = fixtures::make_jpeg(quadrants(160, 120), 95);
  ASSERT_LT(thumb.size(), large.size());
  const PreviewImage p = preview_of(raw_file(thumb, large), "cr2", 80);
  EXPECT_EQ(p.condition, std::nullopt);
  EXPECT_EQ(p.width, 6000u);  // the photo's own size, from EXIF
  EXPECT_EQ(p.height, 4000u);
  EXPECT_EQ(p.camera, "VENDOR CAM 1");
  const Image out = decoded(p);
  EXPECT_EQ(out.width, 80u);
  EXPECT_EQ(out.height, 60u);
  expect_quadrants(out);
}

// The frame marker of a JPEG made by the fixtures, changed to another kind of frame.
Bytes with_frame(Bytes jpeg, std::uint8_t marker) {
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && !(jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xC2)) {
    i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  EXPECT_LT(i + 4, jpeg.size());
  jpeg[i + 1] = marker;
  return jpeg;
}

// A RAW file's sensor data is often its longest JPEG, a lossless one the decoder cannot read;
// the preview comes from the longest JPEG it can read. Extended and progressive frames can be.
TEST(BuildPreview, RawFilesShowTheLongestJpegTheDecoderReads) {
  // Told apart by their shapes: the preview is enlarged to the same width either way.
  const Bytes preview = fixtures::make_jpeg(quadrants(64, 64), 90);
  const Bytes sensor = fixtures::make_jpeg(quadrants(400, 300), 95);
  const Bytes progressive = fixtures::make_jpeg(quadrants(400, 300), 95, true);
  ASSERT_LT(preview.size(), sensor.size());
  ASSERT_LT(preview.size(), progressive.size());
  struct Case {
    const char* name;
    Bytes longest;
    std::uint32_t height;
  };
  const Case cases[] = {
      {"lossless", with_frame(sensor, 0xC3), 400},
      {"lossless, arithmetic", with_frame(sensor, 0xCB), 400},
      {"extended", with_frame(sensor, 0xC1), 300},
      {"progressive", progressive, 300},
  };
  for (const Case& c : cases) {
    const PreviewImage p = preview_of(raw_file(preview, c.longest), "cr2", 400);
    const Image out = decoded(p);
    EXPECT_EQ(out.width, 400u) << c.name;
    EXPECT_EQ(out.height, c.height) << c.name;
    expect_quadrants(out);
  }
}

// Pads a JPEG with a comment segment after its start marker to reach an exact length.
Bytes padded_to(const Bytes& jpeg, std::size_t length) {
  const std::size_t extra = length - jpeg.size();
  EXPECT_GE(extra, 4u);
  Bytes out(length, 'c');
  const std::uint8_t head[] = {
      0xFF, 0xD8, 0xFF, 0xFE, std::uint8_t((extra - 2) >> 8), std::uint8_t(extra - 2)};
  std::copy(std::begin(head), std::end(head), out.begin());
  std::copy(jpeg.begin() + 2, jpeg.end(), out.begin() + 2 + extra);
  return out;
}

TEST(BuildPreview, OfEqualJpegsTheFirstWins) {
  Image red = quadrants(64, 48), blue = quadrants(64, 48);
  for (std::size_t i = 0; i < red.pixels.size(); i += 3) {
    red.pixels[i] = 255, red.pixels[i + 1] = 0, red.pixels[i + 2] = 0;
    blue.pixels[i] = 0, blue.pixels[i + 1] = 0, blue.pixels[i + 2] = 255;
  }
  Bytes a = fixtures::make_jpeg(red), b = fixtures::make_jpeg(blue);
  const std::size_t len = std::max(a.size(), b.size()) + 16;
  const PreviewImage p = preview_of(raw_file(padded_to(a, len), padded_to(b, len)), "nef", 32);
  const Image out = decoded(p);
  const auto mean = fixtures::mean_rgb(out, 0, 0, out.width, out.height);
  EXPECT_GT(mean[0], 200);
  EXPECT_LT(mean[2], 60);
}

TEST(BuildPreview, NothingToShow) {
  // Recorded size over the limit: nothing is read, even though the extents hold little.
  VecSource tiny(Bytes(100, 7));
  FoundFile huge = file_over(MAX_DECODE_SIZE + 1, "jpg");
  huge.extents = {{0, 100}};
  EXPECT_EQ(build_preview(tiny, huge, 64), PreviewImage{});

  // A RAW file without any JPEG in it.
  const PreviewImage none = preview_of(Bytes(5000, 0x42), "arw", 64);
  EXPECT_EQ(none.condition, std::nullopt);
  EXPECT_FALSE(none.jpeg);

  // Unreadable: the extents run off the source.
  FoundFile beyond = file_over(1000, "png");
  EXPECT_EQ(build_preview(tiny, beyond, 64).condition, Condition::Damaged);
}

// A preview of a file holding an unreadable sector shows nothing and finds the file damaged;
// a copy that ends right before one previews as a copy clear of any does.
TEST(BuildPreview, OnAWornCardOnlyTheFileHoldingTheBadSectorFails) {
  const Image grain = fixtures::noisy_photo(320, 240);
  const Bytes thumb = fixtures::make_jpeg(Image(quadrants(16, 12)), 50);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* ext;
    std::optional<Condition> readable;
  };
  const Case cases[] = {
      {"photo", fixtures::make_jpeg(grain, 90), "jpg", Condition::Intact},
      {"picture", fixtures::make_png(grain), "png", Condition::Intact},
      {"camera RAW", raw_file(thumb, fixtures::make_jpeg(grain, 95)), "cr2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const carve_test::WornCopies copies =
        carve_test::worn_copies(c.bytes, c.ext, c.bytes.size() / 2, 91);
    const PreviewImage clear = build_preview(*copies.card, copies.clear, 200);
    EXPECT_TRUE(clear.jpeg.has_value());
    EXPECT_EQ(clear.condition, c.readable);
    EXPECT_EQ(build_preview(*copies.card, copies.before_bad, 200), clear);

    const PreviewImage holding = build_preview(*copies.card, copies.holding, 200);
    EXPECT_FALSE(holding.jpeg.has_value());
    EXPECT_EQ(holding.condition, Condition::Damaged);
  }
}

TEST(CameraText, Table) {
  struct Case {
    std::optional<std::string> make, model, camera;
  };
  const Case cases[] = {
      {"Vendor", "Vendor Cam 1", "Vendor Cam 1"},
      {"VENDOR CORPORATION", "VENDOR CAM 1", "VENDOR CAM 1"},
      {"Vendor Optical Co.", "Cam 1", "Vendor Optical Co. Cam 1"},
      {"vendor", "VENDOR X", "VENDOR X"},
      {"Vendor", std::nullopt, "Vendor"},
      {std::nullopt, "Cam 1", "Cam 1"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(camera_text(c.make, c.model), c.camera);
}

}  // namespace
}  // namespace tsn
