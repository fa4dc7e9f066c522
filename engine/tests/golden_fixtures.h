// Real files, made at test time by a script of tools/fixtures, planted in noise and scanned by
// the deep pass: what the golden carving tests share.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "engine/scan.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/scan_fixtures.h"

namespace tsn::carve_test {

struct Sample {
  const char* file;
  const char* ext;
  FileKind kind;
};

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The folder of the build tree that `script` (a name under tools/fixtures) fills, made on
// first use; the script does nothing when the folder is already complete.
inline std::filesystem::path made_samples(const std::string& script, const std::string& folder) {
  std::filesystem::path dir = std::filesystem::path(TSN_BINARY_DIR) / "fixtures" / folder;
  const std::string make =
      std::string(TSN_SOURCE_DIR) + "/tools/fixtures/" + script + " '" + dir.string() + "'";
  EXPECT_EQ(std::system(make.c_str()), 0) << make;
  return dir;
}

inline std::uint64_t sector_after(std::uint64_t end) {
  return (end + 511) / 512 * 512;
}

struct Planted {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

struct Image {
  Bytes bytes;
  std::vector<Planted> planted;
};

// Plants each file on a sector boundary after the one before, or at the offset wanted for it
// when that lies further on, with a few sectors of noise between and `tail` bytes after the
// last. Noise everywhere else but the first sector, so no partition table is seen by chance.
inline Image plant(const std::vector<Bytes>& files, const std::vector<std::uint64_t>& wanted,
                   std::uint64_t tail) {
  Image image;
  std::uint64_t next = 64 * 1024;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint64_t at = std::max(next, wanted[i]);
    image.planted.push_back({at, files[i].size()});
    next = sector_after(at + files[i].size()) + 3 * 512;
  }
  image.bytes = noise(next + tail, 11);
  std::fill(image.bytes.begin(), image.bytes.begin() + 512, 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::copy(files[i].begin(), files[i].end(), image.bytes.begin() + image.planted[i].offset);
  }
  return image;
}

inline std::vector<FoundFile> deep_scan(Bytes bytes) {
  Recorder rec;
  ScanFlag stop{false};
  ScanFlag pause{false};
  ScanPlan plan;
  plan.quick = false;
  const Status status =
      scan_source(std::make_shared<VecSource>(std::move(bytes)), plan, stop, pause, rec.sink());
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(grammar_error(rec.events), "");
  return rec.found();
}

// Each sample found exactly once where it was planted, whole, named as the kind it is; and
// nothing else found.
inline void expect_found(const std::vector<Sample>& samples, const Image& image,
                         const std::vector<FoundFile>& found) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    const Planted& p = image.planted[i];
    std::vector<std::size_t> at;
    for (std::size_t k = 0; k < found.size(); ++k) {
      if (!found[k].extents.empty() && found[k].extents.front().offset == p.offset) at.push_back(k);
    }
    ASSERT_LE(at.size(), 1u) << s.file;
    if (at.empty()) {
      ADD_FAILURE() << s.file << " was not found";
      continue;
    }
    const FoundFile& f = found[at.front()];
    EXPECT_EQ(f.extents, (std::vector<Extent>{{p.offset, p.size}})) << s.file;
    EXPECT_EQ(f.ext, s.ext) << s.file;
    EXPECT_EQ(f.kind, s.kind) << s.file;
    EXPECT_EQ(f.kind, category_for_ext(s.ext)) << s.file;
    EXPECT_EQ(f.name, carved_name(at.front() + 1, s.ext)) << s.file;
  }
  EXPECT_EQ(found.size(), samples.size());
}

// The samples of `dir` planted in the order given, the one named `across_chunk` so that it
// starts before the first chunk boundary of the deep pass and ends after it; each found once.
inline void expect_found_in_noise(const std::vector<Sample>& samples,
                                  const std::filesystem::path& dir, std::string_view across_chunk) {
  std::vector<Bytes> files;
  std::vector<std::uint64_t> wanted;
  for (const Sample& s : samples) {
    files.push_back(read_file(dir / s.file));
    ASSERT_FALSE(files.back().empty()) << s.file;
    wanted.push_back(s.file == across_chunk ? kDeepChunk - 8192 : 0);
  }
  const Image image = plant(files, wanted, 64 * 1024);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].file != across_chunk) continue;
    ASSERT_LT(image.planted[i].offset, kDeepChunk);
    ASSERT_GT(image.planted[i].offset + image.planted[i].size, kDeepChunk);
  }
  expect_found(samples, image, deep_scan(image.bytes));
}

}  // namespace tsn::carve_test
