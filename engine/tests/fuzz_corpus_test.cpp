// Replays every seed of the engine's fuzz targets through the same entry points the fuzzers
// call, so the seeds, and every input that once broke a walk, a carver or a structure check,
// run under the sanitizers in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "engine/fuzz/entries.h"

namespace tsn {
namespace {

using Entry = void (*)(const std::uint8_t*, std::size_t);

std::vector<std::filesystem::path> corpus(const char* target) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(TSN_ENGINE_CORPUS) / target)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Target {
  const char* name;
  Entry entry;
  std::size_t min_seeds;
  // Cut seeds too: a truncated drive or file is the commonest damage there is.
  bool cuts;
};

void PrintTo(const Target& target, std::ostream* os) {
  *os << target.name;
}

class FuzzCorpus : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, SeedsReplay) {
  const Target& target = GetParam();
  const auto files = corpus(target.name);
  ASSERT_GE(files.size(), target.min_seeds);
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const auto bytes = slurp(path);
    target.entry(bytes.data(), bytes.size());
    if (!target.cuts) continue;
    for (std::size_t keep : {std::size_t{0}, bytes.size() / 3, bytes.size() - 1}) {
      target.entry(bytes.data(), std::min(keep, bytes.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         testing::Values(Target{"volumes", fuzz::volumes_one, 5, true},
                                         Target{"deep", fuzz::deep_one, 5, true},
                                         Target{"deep_scaled", fuzz::deep_scaled_one, 5, false},
                                         Target{"structure", fuzz::structure_one, 20, true}),
                         [](const testing::TestParamInfo<Target>& info) {
                           std::string name = info.param.name;
                           std::erase(name, '_');
                           return name;
                         });

}  // namespace
}  // namespace tsn
