// Real files, as cameras' and phones' own encoders write them, planted in noise: the deep pass
// finds each once, with its exact length and extension.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/scan.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/scan_fixtures.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

struct Sample {
  const char* file;
  const char* ext;
  FileKind kind;
  // Where it is planted; one lies across the first chunk boundary.
  std::uint64_t offset;
};

const Sample kSamples[] = {
    {"photo.jpg", "jpg", FileKind::Photo, 64 * 1024},
    {"progressive.jpg", "jpg", FileKind::Photo, 1024 * 1024 + 512},
    {"image.png", "png", FileKind::Photo, kDeepChunk - 8192},
    {"movie.mp4", "mp4", FileKind::Video, kDeepChunk + 32768},
    {"faststart.mp4", "mp4", FileKind::Video, kDeepChunk + 65536},
    {"movie.mov", "mov", FileKind::Video, kDeepChunk + 131072 + 1536},
    {"photo.heic", "heic", FileKind::Photo, kDeepChunk + 200 * 1024},
    {"photo.avif", "avif", FileKind::Photo, kDeepChunk + 300 * 1024 + 512},
};

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(GoldenCarve, RealFilesInNoise) {
  const fs::path dir = fs::path(TSN_BINARY_DIR) / "fixtures" / "carve-samples";
  const std::string make =
      std::string(TSN_SOURCE_DIR) + "/tools/fixtures/carve_samples.sh '" + dir.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;

  // Noise everywhere but the first sector, so no partition table is seen by chance.
  Bytes image = carve_test::noise(kDeepChunk + 512 * 1024, 11);
  std::fill(image.begin(), image.begin() + 512, 0);
  std::vector<std::uint64_t> sizes;
  for (const Sample& s : kSamples) {
    const Bytes bytes = read_file(dir / s.file);
    ASSERT_FALSE(bytes.empty()) << s.file;
    ASSERT_LE(s.offset + bytes.size(), image.size());
    std::copy(bytes.begin(), bytes.end(), image.begin() + s.offset);
    sizes.push_back(bytes.size());
  }
  auto source = std::make_shared<VecSource>(image);

  carve_test::Recorder rec;
  ScanFlag stop{false};
  ScanFlag pause{false};
  ASSERT_TRUE(scan_source(source, {}, stop, pause, rec.sink()).ok());
  EXPECT_EQ(carve_test::grammar_error(rec.events), "");

  const std::vector<FoundFile> found = rec.found();
  ASSERT_EQ(found.size(), std::size(kSamples));
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Sample& s = kSamples[i];
    EXPECT_EQ(found[i].extents, (std::vector<Extent>{{s.offset, sizes[i]}})) << s.file;
    EXPECT_EQ(found[i].ext, s.ext) << s.file;
    EXPECT_EQ(found[i].kind, s.kind) << s.file;
    EXPECT_EQ(found[i].name, carved_name(i + 1, s.ext)) << s.file;
  }
}

}  // namespace
}  // namespace tsn
