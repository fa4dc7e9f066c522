// Camera JPEGs that store further images after the photo's end and list them in a
// multi-picture index: the deep pass carves the whole file, and only a sound index extends it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "engine/internal/carve.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/golden_fixtures.h"
#include "imaging/jpeg_encode.h"

namespace tsn {
namespace {

using namespace carve_test;

// A real JPEG from the image layer's encoder, of seeded noise so its size is no round number.
Bytes real_jpeg(std::uint32_t width, std::uint32_t height, std::uint64_t seed) {
  auto image = tsn::Image::blank(width, height, PixelLayout::Rgb, SampleDepth::U8);
  EXPECT_TRUE(image.ok());
  const Bytes pixels = noise(image.value().pixels.size(), seed);
  std::copy(pixels.begin(), pixels.end(), image.value().pixels.begin());
  auto jpeg = encode_jpeg(image.value());
  EXPECT_TRUE(jpeg.ok());
  return jpeg.value();
}

struct Listed {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

void put(Bytes& b, std::size_t at, std::uint64_t v, int n, bool little) {
  for (int i = 0; i < n; ++i) {
    b[at + i] = static_cast<std::uint8_t>(v >> (8 * (little ? i : n - 1 - i)));
  }
}

// The APP2 segment as cameras write it: "MPF", then one TIFF directory with the version, the
// number of images and the entry list, then the 16-byte entries.
Bytes mpf_segment(const std::vector<Listed>& images, bool little) {
  constexpr std::size_t kEntries = 8 + 2 + 3 * 12 + 4;
  Bytes tiff(kEntries + 16 * images.size(), 0);
  std::memcpy(tiff.data(), little ? "II\x2A\x00" : "MM\x00\x2A", 4);
  put(tiff, 4, 8, 4, little);
  put(tiff, 8, 3, 2, little);
  const std::uint32_t fields[3][4] = {
      {0xB000, 7, 4, 0},
      {0xB001, 4, 1, static_cast<std::uint32_t>(images.size())},
      {0xB002, 7, static_cast<std::uint32_t>(16 * images.size()), kEntries},
  };
  for (std::size_t f = 0; f < 3; ++f) {
    const std::size_t at = 10 + 12 * f;
    put(tiff, at, fields[f][0], 2, little);
    put(tiff, at + 2, fields[f][1], 2, little);
    put(tiff, at + 4, fields[f][2], 4, little);
    put(tiff, at + 8, fields[f][3], 4, little);
  }
  std::memcpy(tiff.data() + 18, "0100", 4);
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t at = kEntries + 16 * i;
    put(tiff, at, i == 0 ? 0x20030000 : 0x00010001, 4, little);
    put(tiff, at + 4, images[i].size, 4, little);
    put(tiff, at + 8, images[i].offset, 4, little);
  }
  Bytes segment = hex("FF E2");
  append(segment, be16(static_cast<std::uint16_t>(2 + 4 + tiff.size())));
  append(segment, hex("'MPF' 00"));
  append(segment, tiff);
  return segment;
}

using EditIndex = std::function<void(std::vector<Listed>&)>;

// A small EXIF segment, as cameras put before the index.
const Bytes kExif = hex("FF E1 00 10 'Exif' 00 00 'II' 2A 00 08 00 00 00");
// Where the index's TIFF header starts in the file, after SOI, EXIF and the APP2 header.
const std::uint64_t kTiffAt = 2 + kExif.size() + 8;

struct CameraFile {
  Bytes bytes;
  // The primary image's length: where a carver that ignores the index stops.
  std::uint64_t first = 0;
};

// SOI, the EXIF segment, the index, the rest of the primary image; then the further images.
// The index lists every image truly, then `edit` may spoil it; the index's own size depends
// on how many images it lists, so the list is made again once that number is known.
CameraFile camera_file(const Bytes& primary, const std::vector<Bytes>& more,
                       const EditIndex& edit = {}, bool little = true) {
  const auto build = [&](const std::vector<Listed>& images) {
    Bytes b(primary.begin(), primary.begin() + 2);
    append(b, kExif);
    append(b, mpf_segment(images, little));
    append(b, {primary.data() + 2, primary.size() - 2});
    return b;
  };
  std::size_t count = 1 + more.size();
  for (;;) {
    const std::uint64_t first = build(std::vector<Listed>(count)).size();
    std::vector<Listed> images = {{0, static_cast<std::uint32_t>(first)}};
    std::uint64_t at = first;
    for (const Bytes& m : more) {
      images.push_back(
          {static_cast<std::uint32_t>(at - kTiffAt), static_cast<std::uint32_t>(m.size())});
      at += m.size();
    }
    if (edit) edit(images);
    if (images.size() != count) {
      count = images.size();
      continue;
    }
    CameraFile file{build(images), first};
    for (const Bytes& m : more) append(file.bytes, m);
    return file;
  }
}

const Bytes& primary() {
  static const Bytes jpeg = real_jpeg(64, 48, 1);
  return jpeg;
}
const Bytes& preview() {
  static const Bytes jpeg = real_jpeg(24, 16, 2);
  return jpeg;
}

// In noise, as the deep pass meets it: a sound index carves the whole file, a spoilt one the
// primary image alone, and the image after it is not taken for a file of its own.
TEST(JpegMpf, DeepPassCarvesEveryListedImage) {
  const CameraFile sound = camera_file(primary(), {preview()});
  const CameraFile spoilt = camera_file(primary(), {preview()},
                                        [](std::vector<Listed>& images) { images[1].offset += 1; });
  Bytes image = noise(256 * 1024, 41);
  std::fill(image.begin(), image.begin() + 512, 0);
  constexpr std::uint64_t kSound = 64 * 1024;
  constexpr std::uint64_t kSpoilt = 128 * 1024;
  ASSERT_NE((kSpoilt + spoilt.first) % 512, 0u) << "the preview would be found on its own";
  std::copy(sound.bytes.begin(), sound.bytes.end(), image.begin() + kSound);
  std::copy(spoilt.bytes.begin(), spoilt.bytes.end(), image.begin() + kSpoilt);
  const std::vector<FoundFile> found = deep_scan(image);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].extents, (std::vector<Extent>{{kSound, sound.bytes.size()}}));
  EXPECT_EQ(found[0].ext, "jpg");
  EXPECT_EQ(found[1].extents, (std::vector<Extent>{{kSpoilt, spoilt.first}}));
  EXPECT_EQ(found[1].ext, "jpg");
}

struct MpfCase {
  const char* name;
  CameraFile file;
  // Whether the carved length runs to the end of the file rather than the primary image's.
  bool whole;
};

TEST(JpegMpf, Table) {
  const Bytes third = real_jpeg(16, 16, 3);
  const MpfCase cases[] = {
      {"two images", camera_file(primary(), {preview()}), true},
      {"big-endian index", camera_file(primary(), {preview()}, {}, false), true},
      {"furthest image listed first",
       camera_file(primary(), {preview(), third},
                   [](std::vector<Listed>& images) { std::swap(images[1], images[2]); }),
       true},
      {"only the primary listed",
       camera_file(primary(), {preview()}, [](std::vector<Listed>& images) { images.pop_back(); }),
       false},
      {"an image one byte off its start",
       camera_file(primary(), {preview()},
                   [](std::vector<Listed>& images) { images[1].offset -= 1; }),
       false},
      {"one bad image of two",
       camera_file(primary(), {preview(), third},
                   [](std::vector<Listed>& images) { images[1].offset += 7; }),
       false},
      {"an image past the source",
       camera_file(primary(), {preview()},
                   [](std::vector<Listed>& images) { images[1].size = 0xFFFFFF00; }),
       false},
      {"an image of no bytes",
       camera_file(primary(), {preview()}, [](std::vector<Listed>& images) { images[1].size = 0; }),
       false},
      {"primary at another offset",
       camera_file(primary(), {preview()},
                   [](std::vector<Listed>& images) { images[0].offset = 16; }),
       false},
      // Thousands of entries, all naming the preview.
      {"an index of 4000 images",
       camera_file(primary(), {preview()},
                   [](std::vector<Listed>& images) { images.resize(4000, images[1]); }),
       false},
  };
  for (const MpfCase& c : cases) {
    for (std::uint64_t capacity : {std::uint64_t{1} << 20, 64ul}) {
      Bytes bytes = noise(1024, 42);
      append(bytes, c.file.bytes);
      append(bytes, noise(2000, 43));
      ScriptedSource source(bytes);
      WindowReader window(source, capacity);
      auto got = carve_candidate(window, 1024, {SniffClass::Jpeg});
      ASSERT_TRUE(got.ok()) << c.name;
      const std::uint64_t want = c.whole ? c.file.bytes.size() : c.file.first;
      EXPECT_EQ(got.value(), Carved(want, "jpg")) << c.name << " window " << capacity;
      if (capacity == WindowReader::kCapacity) {
        // One window holds it all; only a listed image's start may be read apart from it.
        EXPECT_LE(source.reads().size(), 3u) << c.name;
      }
    }
  }
}

// Only the deep pass follows the index: verification and previews still see the primary image.
TEST(JpegMpf, ImageEndStaysThePrimaryImage) {
  const CameraFile file = camera_file(primary(), {preview()});
  VecSource source(file.bytes);
  WindowReader window(source);
  auto end = jpeg_end(window, 0, file.bytes.size());
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(end.value(), std::optional<std::uint64_t>{file.first});
}

// Every listed image must end within the deep pass's 200 MiB of the start.
TEST(JpegMpf, ListedImagesEndWithinTheCap) {
  for (const auto& [where, whole] :
       {std::pair{100ull << 20, true}, std::pair{250ull << 20, false}}) {
    const std::uint64_t at = where;
    const CameraFile file = camera_file(primary(), {}, [at](std::vector<Listed>& images) {
      images.push_back(
          {static_cast<std::uint32_t>(at - kTiffAt), static_cast<std::uint32_t>(preview().size())});
    });
    PatchSource source(300ull << 20);
    source.place(0, file.bytes);
    source.place(at, preview());
    WindowReader window(source);
    auto got = carve_candidate(window, 0, {SniffClass::Jpeg});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), Carved(whole ? at + preview().size() : file.first, "jpg")) << at;
  }
}

TEST(JpegMpf, ReadErrorAtAListedImagePassesUp) {
  const CameraFile file = camera_file(primary(), {preview()});
  Bytes bytes = file.bytes;
  append(bytes, noise(2000, 44));
  ScriptedSource source(bytes);
  source.fail_range(file.first, file.first + 1);
  // The window ends before the preview, which is then read on its own.
  WindowReader window(source, file.first);
  EXPECT_FALSE(carve_candidate(window, 0, {SniffClass::Jpeg}).ok());
}

}  // namespace
}  // namespace tsn
