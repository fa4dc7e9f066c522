// Files cut short, whose headers declare more than survives, with whole files written right
// after the cut: the later files are found whole inside the length the cut one declares, and
// the cut one keeps that length.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/golden_fixtures.h"

namespace tsn {
namespace {

struct Sample {
  const char* script;
  const char* folder;
  const char* file;
  const char* ext;
};

struct Case {
  const char* name;
  Sample cut;
  Sample after;
  // How much of the cut file survives, in hundredths.
  std::size_t kept = 75;
};

const Sample kCr2{"tiff_samples.sh", "tiff-samples", "canon.cr2", "cr2"};
const Sample kPef{"tiff_samples.sh", "tiff-samples", "pentax.pef", "pef"};
const Sample kAvi{"riff_samples.sh", "riff-samples", "movie.avi", "avi"};
const Sample kWma{"container_samples.sh", "container-samples", "audio.wma", "wma"};

Bytes sample_bytes(const Sample& s) {
  return carve_test::read_file(carve_test::made_samples(s.script, s.folder) / s.file);
}

TEST(GoldenCutShort, LaterFilesInsideADeclaredLengthAreFound) {
  const Case cases[] = {
      // The strip of raw data declares its end; the cut falls inside it.
      {"a CR2 cut short before a PEF", kCr2, kPef},
      // The cut falls before the strip of raw data starts, among the pictures the file points
      // at before it.
      {"a CR2 cut to a quarter before a PEF", kCr2, kPef, 25},
      // The movie's list of frames declares its size; the cut falls inside it.
      {"an AVI cut short before a WMA", kAvi, kWma},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes whole = sample_bytes(c.cut);
    const Bytes after = sample_bytes(c.after);
    ASSERT_GT(whole.size(), 16384u);
    ASSERT_FALSE(after.empty());
    const Bytes cut(whole.begin(), whole.begin() + whole.size() * c.kept / 100);
    const carve_test::Image image = carve_test::plant({cut, after}, {0, 0}, 4 * 1024 * 1024);
    const std::vector<FoundFile> found = carve_test::deep_scan(image.bytes);
    // Before the later file ends, the cut file's declared length does.
    ASSERT_LT(image.planted[1].offset, image.planted[0].offset + whole.size());
    std::string listed;
    for (const FoundFile& f : found) {
      listed += " " + f.name + "@" + std::to_string(f.extents.at(0).offset) + "+" +
                std::to_string(f.size);
    }
    ASSERT_EQ(found.size(), 2u) << "planted at " << image.planted[0].offset << " and "
                                << image.planted[1].offset << "; found" << listed;
    EXPECT_EQ(found[0].extents, (std::vector<Extent>{{image.planted[0].offset, whole.size()}}));
    EXPECT_EQ(found[0].ext, c.cut.ext);
    EXPECT_EQ(found[1].extents,
              (std::vector<Extent>{{image.planted[1].offset, image.planted[1].size}}));
    EXPECT_EQ(found[1].ext, c.after.ext);
  }
}

}  // namespace
}  // namespace tsn
