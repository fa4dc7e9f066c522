// The record of a source's sectors that do not read: each patch is found once, exactly, with few
// failing reads, none of them asked twice, and read around by everyone after.
#include "engine/unreadable_sectors.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <random>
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

// Another source seen through that fails every read once one has failed, as a card pulled out
// of its reader does with some readers.
class FailingAfterFirst final : public Source {
 public:
  explicit FailingAfterFirst(SharedSource inner) : inner_(std::move(inner)) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (failed_.load()) return IoError::from_errno(5);
    auto n = inner_->read_at(offset, buf);
    if (!n) failed_ = true;
    return n;
  }

 private:
  SharedSource inner_;
  mutable std::atomic<bool> failed_{false};
};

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
      {"30 MiB", {{20 * kMiB + 4 * kKiB, 50 * kMiB + 4 * kKiB}}, 20 * kMiB, 512 * kKiB, 60},
      {"to the end", {{20 * kMiB, kCard}}, 20 * kMiB - 4 * kKiB, 512 * kKiB, 24},
      {"a small read over two sectors, of which the second fails",
       {{20 * kMiB + 512, 20 * kMiB + 1024}},
       20 * kMiB + 500,
       100,
       3},
      {"the card's last sector", {{kCard - 512, kCard}}, kCard - 8 * kKiB, 8 * kKiB, 4},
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
      for (std::uint64_t i = 0; i < before; ++i) {
        const std::uint64_t at = c.read_at + i;
        ASSERT_EQ(buf[i], at < kChecked ? card_bytes()[at] : 0) << "byte " << at;
      }
    }
    const std::vector<Stretch> want = c.known.empty() ? c.bad : c.known;
    EXPECT_EQ(record.patches(), want);
    const auto failed = card->failed();
    EXPECT_LE(failed.size(), c.most_failed);
    EXPECT_EQ(card->failed_again(), 0u) << "a failing read was asked again as it was";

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

// Whether [from, to) of the record's reads holds the card's bytes wherever it was not told the
// bytes did not read.
void expect_card_bytes(const Bytes& got, std::uint64_t from, const std::vector<Stretch>& unread) {
  std::uint64_t at = 0;
  const auto same = [&](std::uint64_t a, std::uint64_t b) {
    const auto first = static_cast<std::ptrdiff_t>(a);
    const auto last = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(b, kChecked - from));
    if (last <= first) return true;
    return std::equal(got.begin() + first, got.begin() + last,
                      card_bytes().begin() + static_cast<std::ptrdiff_t>(from) + first);
  };
  for (const Stretch& u : unread) {
    EXPECT_TRUE(same(at, u.from)) << "bytes " << at << " to " << u.from << " from " << from;
    at = u.to;
  }
  EXPECT_TRUE(same(at, got.size())) << "bytes " << at << " on from " << from;
}

// Two bad runs with a readable stretch between: each is recorded as it is, and everything
// between them reads as the card holds it, however close they lie, down to a megabyte.
TEST(UnreadableSectors, RunsApartStayApart) {
  struct Case {
    const char* name;
    std::vector<Stretch> bad;
  };
  const Case cases[] = {
      {"4 MiB and 2 MiB, 2.7 MiB apart", {{11057152, 15254528}, {18051584, 20151296}}},
      {"a megabyte apart", {{10 * kMiB + 1536, 13 * kMiB}, {14 * kMiB, 16 * kMiB + 3584}}},
      {"4.1 MiB and half a megabyte, 3.9 MiB apart",
       {{12 * kMiB, 16 * kMiB + 100 * kKiB}, {20 * kMiB, 20 * kMiB + 512 * kKiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto card = failing_card(c.bad);
    const UnreadableSectors record(card);
    const std::uint64_t from = 9 * kMiB;
    Bytes got(12 * kMiB);
    auto unread = record.read_around(from, got);
    ASSERT_TRUE(unread.ok()) << unread.error().text();
    EXPECT_EQ(record.patches(), c.bad);
    std::vector<Stretch> want;
    for (const Stretch& b : c.bad) want.push_back({b.from - from, b.to - from});
    EXPECT_EQ(unread.value(), want);
    expect_card_bytes(got, from, unread.value());
    std::uint64_t most = 0;
    for (const Stretch& b : c.bad) most += (b.to - b.from + kMiB - 1) / kMiB + 30;
    EXPECT_LE(card->failed_reads(), most);
  }
}

// A patch that runs to the source's end is a bad tail the scan steps over while it is short
// and the card reads before it; longer, or with nothing read before it, the card is dead there.
// A search never walks a long run to the end: it asks the last sector and stops.
TEST(UnreadableSectors, ABadTailIsToldFromADeadCard) {
  struct Case {
    const char* name;
    std::uint64_t bad_from;
    bool dead;
    std::uint64_t most_failed;
    // Every read fails once the card has failed one, as one pulled out of its reader does.
    bool pulled = false;
  };
  const Case cases[] = {
      {"the last sector", kCard - 512, false, 4},
      {"the last 4 MiB", kCard - 4 * kMiB, false, 20},
      {"the last 8 MiB", kCard - 8 * kMiB, false, 24},
      {"the last 9 MiB", kCard - 9 * kMiB, true, 30},
      {"dead from 20 MiB", 20 * kMiB, true, 30},
      {"pulled out 2 MiB before the end", kCard - 2 * kMiB, true, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<carve_test::ScriptedSource>(card_bytes(), kCard);
    scripted->fail_range(c.bad_from, kCard);
    const auto card = std::make_shared<carve_test::CountingSource>(scripted);
    std::shared_ptr<const Source> inner = card;
    if (c.pulled) inner = std::make_shared<FailingAfterFirst>(card);
    const UnreadableSectors record(inner);
    Bytes buf(512 * kKiB);
    const std::uint64_t at = std::min(c.bad_from, kCard - buf.size());
    auto n = record.read_at(at, buf);
    ASSERT_TRUE(n.ok() || c.bad_from == at);
    if (n.ok()) {
      EXPECT_EQ(n.value(), c.bad_from - at);
    }
    const auto patch = record.patch_at(c.bad_from);
    ASSERT_TRUE(patch.has_value());
    EXPECT_EQ(patch->from, c.bad_from);
    EXPECT_EQ(patch->to, kCard);
    EXPECT_EQ(record.is_dead_end(*patch), c.dead);
    EXPECT_LE(card->failed_reads(), c.most_failed);
  }
}

// A card pulled out of its reader mid-read answers no bytes at all after the failed read: the
// search for the patch meets the source's end short of its size, and the read fails as reads
// past the end do, serving nothing, and recording nothing.
TEST(UnreadableSectors, ACardThatAnswersNothingAfterAFailureServesNothing) {
  auto scripted = std::make_shared<carve_test::ScriptedSource>(card_bytes(), kCard);
  scripted->fail_range(10 * kMiB + 64 * kKiB, 10 * kMiB + 68 * kKiB);
  scripted->pull_at_first_failure();
  const UnreadableSectors record(scripted);
  Bytes buf(512 * kKiB, 0xA5);
  auto n = record.read_at(10 * kMiB, buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is_end_of_data()) << n.error().text();
  EXPECT_TRUE(record.patches().empty());
  Bytes other(64 * kKiB);
  EXPECT_FALSE(record.read_exact_at(2 * kMiB, other).ok());
}

// A bad page met first by a read that starts inside it, then by one from before it: the second
// search joins the first's patch at once, and no failing request is asked twice.
TEST(UnreadableSectors, APatchMetFromInsideThenFromBeforeCostsAFewFailingReads) {
  const Stretch bad{20 * kMiB + 8 * kKiB, 20 * kMiB + 12 * kKiB};
  const auto card = failing_card({bad});
  const UnreadableSectors record(card);
  Bytes buf(512 * kKiB);
  EXPECT_FALSE(record.read_at(bad.from + 1536, buf).ok());
  auto n = record.read_at(bad.from - 64 * kKiB, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 64 * kKiB);
  EXPECT_EQ(record.patches(), std::vector<Stretch>{bad});
  const auto failed = card->failed();
  EXPECT_LE(failed.size(), 6u);
  EXPECT_EQ(card->failed_again(), 0u) << "a failing read was asked again as it was";
}

// The reads of a card's reader split into requests, as the kernel splits them: a long read that
// fails in a later request comes back short, and whoever reads on must not ask that request
// again. The record reads on a page at a time from where the read stopped.
TEST(UnreadableSectors, AReadThatComesBackShortIsNotAskedAgain) {
  for (const std::uint64_t into : {0 * kKiB, 128 * kKiB, 300 * kKiB, 384 * kKiB + 1536}) {
    SCOPED_TRACE(into);
    const Stretch bad{20 * kMiB + into, 20 * kMiB + into + 4 * kKiB};
    const auto card = failing_card({bad});
    const UnreadableSectors record(std::make_shared<carve_test::SplitReads>(card, 128 * kKiB));
    Bytes buf(1 * kMiB);
    auto unread = record.read_around(20 * kMiB, buf);
    ASSERT_TRUE(unread.ok());
    EXPECT_EQ(record.patches(), std::vector<Stretch>{bad});
    expect_card_bytes(buf, 20 * kMiB, unread.value());
    const auto failed = card->failed();
    EXPECT_LE(failed.size(), 6u);
    EXPECT_EQ(card->failed_again(), 0u) << "a failing request was asked again";
  }
}

// A reader out of failing reads makes none: what its search learnt before it ran out is kept,
// and the reader after it neither asks for that again nor repeats a request that failed.
TEST(UnreadableSectors, WhatASearchCutShortLearntIsKept) {
  const Stretch bad{20 * kMiB + 4 * kKiB, 26 * kMiB + 4 * kKiB};
  const auto card = failing_card({bad});
  const UnreadableSectors record(card);
  PatchReading poor;
  poor.failing_reads_left = 8;
  Bytes buf(512 * kKiB);
  EXPECT_TRUE(PatchReader(record, poor).read_at(20 * kMiB, buf).ok());
  EXPECT_EQ(poor.failing_reads_left, 0u);
  EXPECT_EQ(card->failed_reads(), 8u);
  const auto learnt = record.patches();
  ASSERT_EQ(learnt.size(), 1u);
  EXPECT_EQ(learnt.front().from, bad.from);
  EXPECT_GT(learnt.front().to, bad.from + 4 * kKiB);
  // Out of failing reads: nothing more is asked of the card.
  EXPECT_FALSE(PatchReader(record, poor).read_at(27 * kMiB, buf).ok());
  EXPECT_EQ(card->failed_reads(), 8u);

  Bytes around(8 * kMiB);
  auto unread = record.read_around(19 * kMiB, around);
  ASSERT_TRUE(unread.ok());
  EXPECT_EQ(record.patches(), std::vector<Stretch>{bad});
  const auto failed = card->failed();
  EXPECT_EQ(card->failed_again(), 0u);
  for (const Stretch& f : std::span(failed).subspan(8)) {
    EXPECT_FALSE(f.from < learnt.front().to && f.to > learnt.front().from)
        << "asked " << f.from << " to " << f.to << " of what was learnt";
  }
}

// A reader whose one failing read left is its first read learns nothing of the patch; the
// reader after it that makes the same read searches from it without asking it again.
TEST(UnreadableSectors, AFailedReadNobodyFollowedUpIsNotAskedAgain) {
  const Stretch bad{20 * kMiB + 8 * kKiB, 20 * kMiB + 12 * kKiB};
  const auto card = failing_card({bad});
  const UnreadableSectors record(card);
  PatchReading poor;
  poor.failing_reads_left = 1;
  Bytes buf(64 * kKiB);
  EXPECT_FALSE(PatchReader(record, poor).read_at(20 * kMiB, buf).ok());
  EXPECT_TRUE(record.patches().empty());
  auto n = record.read_at(20 * kMiB, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 8 * kKiB);
  EXPECT_EQ(record.patches(), std::vector<Stretch>{bad});
  EXPECT_EQ(card->failed_again(), 0u);
  EXPECT_LE(card->failed_reads(), 4u);
}

// Readers on many threads, each reading the card whole or in part while others find its
// patches: no read comes back empty in the middle of the source, every byte served is the
// card's, and the record ends up holding the bad runs exactly.
TEST(UnreadableSectors, ReadersRacingOthersFindsAreServedTheCardsBytes) {
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    std::vector<Stretch> bad;
    for (std::uint64_t at = 1 * kMiB; at + 2 * kMiB < kChecked;) {
      at += (rng() % 64 + 1) * 32 * kKiB + (rng() % 8) * 512;
      const std::uint64_t len = (rng() % 3 == 0) ? (rng() % 96 + 1) * 16 * kKiB : 4 * kKiB;
      bad.push_back({at, at + len});
      at += len + 1 * kMiB;
    }
    const auto card = failing_card(bad);
    const UnreadableSectors record(card);
    std::vector<std::thread> readers;
    std::atomic<int> empty{0};
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&, seed = rng()] {
        std::mt19937_64 mine(seed);
        Bytes buf(128 * kKiB);
        for (int i = 0; i < 64; ++i) {
          const std::uint64_t at = mine() % (kChecked - buf.size()) / 512 * 512;
          auto n = record.read_at(at, buf);
          if (!n) continue;
          if (n.value() == 0) empty++;
          if (!std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()),
                          card_bytes().begin() + static_cast<std::ptrdiff_t>(at))) {
            wrong++;
          }
        }
      });
    }
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(empty.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // A run first met in its middle is known from there; its end is always found exactly.
    for (const Stretch& p : record.patches()) {
      EXPECT_TRUE(std::any_of(bad.begin(), bad.end(),
                              [&](const Stretch& b) { return p.from >= b.from && p.to == b.to; }))
          << "patch " << p.from << " to " << p.to << " is no bad run's end";
    }
  }
}

// A card's reader that takes its time over the reads of one range, until the test lets them go,
// and tells when a read of another range has come: a search in progress stays in progress while
// the test looks at what waits for it.
class HeldSource final : public Source {
 public:
  HeldSource(SharedSource inner, Stretch held, Stretch watched)
      : inner_(std::move(inner)), held_(held), watched_(watched) {}
  std::uint64_t size() const override { return inner_->size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    const auto touches = [&](Stretch s) { return offset < s.to && offset + buf.size() > s.from; };
    if (touches(held_) || touches(watched_)) {
      std::unique_lock lock(mu_);
      if (touches(watched_)) ++watched_reads_;
      if (touches(held_)) ++held_reads_;
      changed_.notify_all();
      if (touches(held_)) changed_.wait(lock, [&] { return released_; });
    }
    return inner_->read_at(offset, buf);
  }
  void wait_for_held_read() const { wait_for(held_reads_); }
  void wait_for_watched_read() const { wait_for(watched_reads_); }
  void release() const {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void wait_for(const int& count) const {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return count > 0; });
  }

  SharedSource inner_;
  Stretch held_;
  Stretch watched_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int held_reads_ = 0;
  mutable int watched_reads_ = 0;
  mutable bool released_ = false;
};

// A reader of the scan waiting for another reader's search ends when the scan is stopped,
// without waiting for that search; and the reader whose search was stopped keeps what it found.
TEST(UnreadableSectors, AStoppedReaderDoesNotWaitForAnothersSearch) {
  const Stretch slow{30 * kMiB, 40 * kMiB};
  const Stretch other{10 * kMiB, 10 * kMiB + 4 * kKiB};
  const auto card = failing_card({slow, other});
  // The search along the slow run waits at its first probe past the run's first page.
  const auto held =
      std::make_shared<HeldSource>(card, Stretch{slow.from + 4 * kKiB, slow.to}, other);
  const auto record = std::make_shared<const UnreadableSectors>(held);
  ScanFlag searcher_stop{false};
  std::thread searcher([&] {
    Bytes buf(4 * kKiB);
    EXPECT_FALSE(StoppingReader(record, searcher_stop).read_at(slow.from, buf).ok());
  });
  held->wait_for_held_read();
  ScanFlag stop{false};
  auto waiting = std::async(std::launch::async, [&] {
    Bytes buf(64 * kKiB);
    return StoppingReader(record, stop).read_at(other.from - 4 * kKiB, buf);
  });
  held->wait_for_watched_read();
  stop = true;
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a stopped reader waited for another reader's search";
  const auto ended = waiting.get();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind(), IoErrorKind::Interrupted);
  EXPECT_FALSE(record->patch_at(other.from).has_value());

  searcher_stop = true;
  held->release();
  searcher.join();
  const auto kept = record->patch_at(slow.from);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->from, slow.from);
  EXPECT_GE(kept->to, slow.from + 8 * kKiB);
}

}  // namespace
}  // namespace tsn
