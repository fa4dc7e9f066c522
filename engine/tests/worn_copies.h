// Three copies of one found file on a worn card of noise, for the tests of what reads found
// files: one clear of any bad sector, one holding an unreadable sector `inside` bytes from its
// start, and one that ends on a sector border with an unreadable sector right after it, where a
// read of one byte past the file would fail; its extent runs on over that sector, as a file's
// last cluster does past its end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/found_file.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn::carve_test {

struct WornCopies {
  std::unique_ptr<ScriptedSource> card;
  FoundFile clear, holding, before_bad;
};

inline WornCopies worn_copies(const Bytes& bytes, const std::string& ext, std::uint64_t inside,
                              std::uint32_t seed) {
  constexpr std::uint64_t kSector = 512;
  // Files on a card start on its clusters.
  constexpr std::uint64_t kCluster = 32 << 10;
  const auto round_up = [](std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; };
  const std::uint64_t slot = round_up(bytes.size() + kSector, kCluster) + kCluster;
  Bytes card = noise(3 * slot, seed);
  const auto place = [&](std::uint64_t at) {
    std::copy(bytes.begin(), bytes.end(), card.begin() + static_cast<std::ptrdiff_t>(at));
    FoundFile f;
    f.size = bytes.size();
    f.ext = ext;
    f.extents = {{at, bytes.size()}};
    return f;
  };
  WornCopies copies;
  copies.clear = place(0);
  copies.holding = place(slot);
  const std::uint64_t end = 2 * slot + round_up(bytes.size(), kSector);
  copies.before_bad = place(end - bytes.size());
  copies.before_bad.extents[0].len += kSector;
  copies.card = std::make_unique<ScriptedSource>(std::move(card));
  const std::uint64_t bad = (slot + inside) / kSector * kSector;
  copies.card->fail_range(bad, bad + kSector);
  copies.card->fail_range(end, end + kSector);
  return copies;
}

}  // namespace tsn::carve_test
