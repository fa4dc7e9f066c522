// The record of a source's sectors that do not read: each patch is found once, exactly, with few
// failing reads, none of them asked twice, and read around by everyone after.
#include "engine/unreadable_sectors.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kCard = 64 * kMiB;

// Bytes that differ from sector to sector, made quickly, as far as a served prefix is checked
// against them; the card reads as zeros past them.
constexpr std::uint64_t kChecked = 22 * kMiB;

const Bytes& card_bytes() {
  static const Bytes bytes = [] {
    Bytes made(kChecked);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (i % 8 == 0) x = x * 6364136223846793005ull + 1442695040888963407ull;
      made[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
    }
    return made;
  }();
  return bytes;
}

// A card that fails every read touching its bad ranges, and keeps the reads that failed.
std::shared_ptr<carve_test::CountingSource> failing_card(const std::vector<Stretch>& bad) {
  auto card = std::make_shared<carve_test::ScriptedSource>(card_bytes(), kCard);
  for (const Stretch& b : bad) card->fail_range(b.from, b.to);
  return std::make_shared<carve_test::CountingSource>(std::move(card));
}

struct PatchCase {
  const char* name;
  std::vector<Stretch> bad;
  // Where the first read goes, and how long it is.
  std::uint64_t read_at;
  std::uint64_t read_len;
  std::uint64_t most_failed;
  // The patches then known, when not the bad ranges.
  std::vector<Stretch> known = {};
};

// Each patch taken as one run from its first failing sector to its last; the first read serves
// every byte before it, and each read after it that runs into it stops short without asking.
TEST(UnreadableSectors, FindsEachPatchExactlyWithFewFailingReads) {
  const PatchCase cases[] = {
      {"a page on a page",
       {{20 * kMiB, 20 * kMiB + 4 * kKiB}},
       20 * kMiB - 300 * kKiB,
       512 * kKiB,
       5},
      {"a page across two pages",
       {{20 * kMiB + 1536, 20 * kMiB + 5632}},
       20 * kMiB - 8 * kKiB,
       512 * kKiB,
       6},
      {"one sector", {{20 * kMiB + 3072, 20 * kMiB + 3584}}, 20 * kMiB, 1 * kMiB, 5},
      {"a read of the very sector",
       {{20 * kMiB + 1024, 20 * kMiB + 1536}},
       20 * kMiB + 1024,
       512,
       5},
      {"a read of the very page", {{20 * kMiB, 20 * kMiB + 4 * kKiB}}, 20 * kMiB, 4 * kKiB, 5},
      {"30 MiB", {{20 * kMiB + 4 * kKiB, 50 * kMiB + 4 * kKiB}}, 20 * kMiB, 512 * kKiB, 40},
      {"to the end", {{20 * kMiB, kCard}}, 20 * kMiB - 4 * kKiB, 512 * kKiB, 24},
      {"a page, and another further on",
       {{20 * kMiB, 20 * kMiB + 4 * kKiB}, {20 * kMiB + 300 * kKiB, 20 * kMiB + 304 * kKiB}},
       20 * kMiB - 4 * kKiB,
       64 * kKiB,
       5,
       {{20 * kMiB, 20 * kMiB + 4 * kKiB}}},
  };
  for (const PatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto card = failing_card(c.bad);
    const UnreadableSectors record(card);
    Bytes buf(c.read_len);
    auto n = record.read_at(c.read_at, buf);
    const std::uint64_t bad_from = c.bad.front().from;
    const std::uint64_t before = bad_from > c.read_at ? bad_from - c.read_at : 0;
    if (before == 0) {
      EXPECT_FALSE(n.ok());
    } else {
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(n.value(), before);
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(before),
                             card_bytes().begin() + static_cast<std::ptrdiff_t>(c.read_at)));
    }
    const std::vector<Stretch> want = c.known.empty() ? c.bad : c.known;
    EXPECT_EQ(record.patches(), want);
    const auto failed = card->failed();
    EXPECT_LE(failed.size(), c.most_failed);
    std::set<std::pair<std::uint64_t, std::uint64_t>> asked;
    for (const Stretch& f : failed) asked.emplace(f.from, f.to);
    EXPECT_EQ(asked.size(), failed.size()) << "a failing read was asked again as it was";

    // Read around by everyone after: not one more failing read.
    Bytes around(1 * kMiB + 100 * kKiB);
    const std::uint64_t from = std::min(bad_from - 1 * kMiB, kCard - around.size());
    auto unread = record.read_around(from, around);
    ASSERT_TRUE(unread.ok());
    ASSERT_EQ(unread.value().size(), 1u);
    EXPECT_EQ(unread.value().front().from, bad_from - from);
    EXPECT_EQ(card->failed().size(), failed.size());
  }
}

// Readers on several threads that meet the same patch at once: it is searched for once.
TEST(UnreadableSectors, ReadersMeetingOnePatchAtOnceSearchForItOnce) {
  const Stretch bad{30 * kMiB + 8 * kKiB, 30 * kMiB + 12 * kKiB};
  const auto card = failing_card({bad});
  UnreadableSectors record(card);
  std::mutex seen_mu;
  std::vector<Stretch> seen;
  record.on_patch([&](Stretch patch) {
    std::lock_guard lock(seen_mu);
    seen.push_back(patch);
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&record, i] {
      Bytes buf(256 * kKiB);
      const std::uint64_t at = 30 * kMiB - static_cast<std::uint64_t>(i) * 16 * kKiB;
      auto unread = record.read_around(at, buf);
      EXPECT_TRUE(unread.ok());
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(seen, std::vector<Stretch>{bad});
  EXPECT_LE(card->failed().size(), 8u + 6u) << "each reader's first read, and one search";
}

// A reader's own budget of failing reads and its zeros: a walk told to read on over what does
// not read is given zeros there, and told which stretches they were.
TEST(UnreadableSectors, AReaderWithZerosIsToldWhatItWasGiven) {
  const std::vector<Stretch> bad = {{10 * kMiB, 10 * kMiB + 4 * kKiB},
                                    {10 * kMiB + 64 * kKiB, 10 * kMiB + 68 * kKiB}};
  const auto card = failing_card(bad);
  const UnreadableSectors record(card);
  PatchReading reading;
  reading.zeros = true;
  const PatchReader reader(record, reading);
  Bytes buf(128 * kKiB);
  ASSERT_TRUE(reader.read_exact_at(10 * kMiB - 4 * kKiB, buf).ok());
  EXPECT_EQ(reading.zeroed, bad);
  EXPECT_TRUE(std::all_of(buf.begin() + 4 * kKiB, buf.begin() + 8 * kKiB,
                          [](std::uint8_t b) { return b == 0; }));

  // Out of failing reads, a reader's read that meets a patch not yet known fails.
  const auto other = failing_card(bad);
  const UnreadableSectors fresh(other);
  PatchReading poor;
  poor.zeros = true;
  poor.failing_reads_left = 0;
  EXPECT_FALSE(PatchReader(fresh, poor).read_exact_at(10 * kMiB - 4 * kKiB, buf).ok());
  EXPECT_TRUE(fresh.patches().empty());
}

}  // namespace
}  // namespace tsn
