// Replays every seed of the image layer's fuzz targets through the same entry points the
// fuzzers call, so the seeds (memory bombs included) run under the sanitizers in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "imaging/fuzz/entries.h"

namespace tsn {
namespace {

std::vector<std::filesystem::path> corpus(const char* target) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TSN_IMAGING_CORPUS) / target)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

std::vector<std::uint8_t> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpus, DecodeSeedsReplay) {
  const auto files = corpus("decode");
  ASSERT_GE(files.size(), 10u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const auto bytes = slurp(path);
    fuzz::decode_one(bytes.data(), bytes.size());
    // Every prefix length a truncation fuzzer would try first.
    for (std::size_t keep : {std::size_t{0}, bytes.size() / 3, bytes.size() - 1}) {
      fuzz::decode_one(bytes.data(), std::min(keep, bytes.size()));
    }
  }
}

TEST(FuzzCorpus, ExifSeedsReplay) {
  const auto files = corpus("exif");
  ASSERT_GE(files.size(), 5u);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const auto bytes = slurp(path);
    fuzz::exif_one(bytes.data(), bytes.size());
    for (std::size_t keep = 0; keep < bytes.size(); keep += 7) fuzz::exif_one(bytes.data(), keep);
  }
}

}  // namespace
}  // namespace tsn
