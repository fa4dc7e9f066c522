// Replays a fuzz target's seed corpus through the entry point its libFuzzer program calls, so
// the seeds, and the inputs that once broke a parser, run under the sanitizers in every build.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace tsn::test {

using FuzzEntry = void (*)(const std::uint8_t* data, std::size_t size);

// Every file of the folder whole, and cut to the lengths a truncating fuzzer tries first (as
// when a save is cut off or a peer goes away). Returns how many seeds it replayed.
inline std::size_t replay_corpus(const std::filesystem::path& folder, FuzzEntry one) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>()};
    for (std::size_t keep : {bytes.size(), std::size_t{0}, bytes.size() / 3, bytes.size() - 1}) {
      one(bytes.data(), std::min(keep, bytes.size()));
    }
    ++seeds;
  }
  return seeds;
}

}  // namespace tsn::test
