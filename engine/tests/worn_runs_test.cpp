// Worn cards with runs of sectors that do not read, read as a card reader serves them: in
// requests of its own size, a long read that fails in a later request coming back short. Two
// runs a few megabytes apart cost only what they hold; a bad tail is stepped over like any
// other run; a card pulled out mid-scan ends the scan without a file of bytes it never gave;
// and no failing request is ever asked twice.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/scan.h"
#include "engine/source.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/tests/worn_card.h"

namespace tsn {
namespace {

using namespace worn_test;

// The largest request a card's reader is asked for here, as the kernel splits a long read.
constexpr std::uint64_t kRequest = 128 * kKiB;

// The 4 KiB pieces of [from, from + len), as the card's bad ranges.
std::vector<Bad> run_of(std::uint64_t from, std::uint64_t len) {
  std::vector<Bad> run;
  for (std::uint64_t at = from; at < from + len; at += 4 * kKiB) run.push_back({at});
  return run;
}

// The card read through the record as a card reader serves it, counting the requests refused.
struct ServedCard {
  std::shared_ptr<ScriptedSource> card;
  std::shared_ptr<carve_test::CountingSource> counted;
  SharedSource served;
};

ServedCard served_card(Bytes bytes, const std::vector<Bad>& bad) {
  ServedCard out;
  out.card = std::make_shared<ScriptedSource>(std::move(bytes));
  for (const Bad& b : bad) out.card->fail_range(b.from, b.to());
  out.counted = std::make_shared<carve_test::CountingSource>(out.card);
  out.served = std::make_shared<carve_test::SplitReads>(out.counted, kRequest);
  return out;
}

struct RunsCase {
  const char* name;
  std::vector<Bad> (*bad)(const Card&);
  // Failing requests the scan may make.
  std::uint64_t most_failed;
};

// Two runs, of 4.1 and 0.5 MiB, the second 8 MiB after the first begins, which starts in a
// photo: the 3.9 MiB between them hold whole photos.
std::vector<Bad> two_runs(const Card& c) {
  const Planted& p = photo_within_stretch(c, 16 * kMiB);
  const std::uint64_t from = sector_down(p.at.offset + p.at.len / 3);
  std::vector<Bad> bad = run_of(from, 4 * kMiB + 100 * kKiB);
  const std::vector<Bad> second = run_of(from + 8 * kMiB, 512 * kKiB);
  bad.insert(bad.end(), second.begin(), second.end());
  const auto between = std::count_if(c.files.begin(), c.files.end(), [&](const Planted& f) {
    return f.at.offset >= from + 4 * kMiB + 100 * kKiB && f.at.offset + f.at.len <= from + 8 * kMiB;
  });
  EXPECT_GE(between, 2) << "no whole photos between the runs";
  return bad;
}

const RunsCase kRuns[] = {
    {"two runs with photos between", two_runs, (5 + 30) + (1 + 30)},
    {"only the card's last sector",
     [](const Card&) { return std::vector<Bad>{{kCardBytes - 512}}; }, 6},
    {"the last 4 MiB", [](const Card&) { return run_of(kCardBytes - 4 * kMiB, 4 * kMiB); }, 40},
    {"200 pages scattered over the card",
     [](const Card&) {
       std::mt19937_64 rng(2024);
       std::vector<Bad> bad;
       for (int i = 0; i < 200; ++i) bad.push_back({sector_down(rng() % (kCardBytes - 8 * kKiB))});
       std::sort(bad.begin(), bad.end(),
                 [](const Bad& a, const Bad& b) { return a.from < b.from; });
       return bad;
     },
     800},
};

// Every file clear of the runs is found whole, the scan reaches the card's end, and no
// failing request is asked twice.
TEST(WornRuns, RunsCostOnlyWhatTheyHold) {
  for (const bool entries : {false, true}) {
    const Card card = make_card(entries);
    for (const RunsCase& c : kRuns) {
      const std::string what =
          std::string(c.name) + (entries ? ", files deleted" : ", quick-formatted");
      SCOPED_TRACE(what);
      const std::vector<Bad> bad = c.bad(card);
      const ServedCard served = served_card(card.bytes, bad);
      const ScanOutcome run = scan(served.served, {});
      ASSERT_TRUE(run.status.ok()) << run.status.error().text();
      expect_card_found(card, bad, run.found, entries, what);
      ASSERT_FALSE(run.progress.empty());
      EXPECT_EQ(run.progress.back(), kCardBytes);
      const auto failed = served.counted->failed();
      EXPECT_LE(failed.size(), c.most_failed);
      EXPECT_EQ(served.counted->failed_again(), 0u);
    }
  }
}

// A card pulled out of its reader mid-scan: the read in flight fails, and every read after it
// answers nothing. The scan ends with an error, and lists no file of bytes the card did not
// give: every file it carved is one written there, whole.
TEST(WornRuns, ACardPulledOutListsNothingItDidNotGive) {
  const Card card = make_card(false);
  const auto pull_points = [&]() -> std::vector<std::pair<std::string, std::uint64_t>> {
    const Planted& p = photo_within_stretch(card, 2 * kDeepChunk);
    const Planted& film = file_named(card, "MVI_0100.MP4");
    return {{"inside a photo", sector_down(p.at.offset + p.at.len / 2)},
            {"at a chunk boundary", 3 * kDeepChunk},
            {"inside a film", sector_down(film.at.offset + film.at.len / 2)},
            {"a photo's first sector", photo_within_stretch(card, 4 * kDeepChunk).at.offset}};
  }();
  for (const auto& [name, at] : pull_points) {
    SCOPED_TRACE(name);
    auto scripted = std::make_shared<ScriptedSource>(card.bytes);
    scripted->fail_range(at, at + 4 * kKiB);
    scripted->pull_at_first_failure();
    const ScanOutcome run = scan(std::make_shared<carve_test::SplitReads>(scripted, kRequest), {});
    EXPECT_FALSE(run.status.ok()) << "the scan ended as if the card read to its end";
    for (const FoundFile& x : run.found) {
      if (x.found_by != FoundBy::DeepScan) continue;
      const bool written = std::any_of(card.files.begin(), card.files.end(), [&](const Planted& f) {
        return x.extents == std::vector<Extent>{f.at} && x.ext == f.ext;
      });
      EXPECT_TRUE(written) << x.name << " at " << x.extents.at(0).offset << " of " << x.size
                           << " bytes is no file written there";
    }
    const std::uint64_t saved = run.progress.empty() ? 0 : run.progress.back();
    EXPECT_LE(saved, at);
    for (const Planted& f : card.files) {
      if (f.at.offset + f.at.len > at / kDeepChunk * kDeepChunk) continue;
      const auto whole = std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
        return x.extents == std::vector<Extent>{f.at} && x.ext == f.ext;
      });
      EXPECT_EQ(whole, 1) << f.name;
    }
  }
}

}  // namespace
}  // namespace tsn
