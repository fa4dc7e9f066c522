#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

#include "engine/internal/fs_read.h"
#include "engine/internal/walk_common.h"
#include "engine/tests/carve_fixtures.h"
#include "engine/unreadable_sectors.h"

namespace tsn {
namespace {

using carve_test::CountingSource;

ClusterGeometry geometry(std::vector<std::uint32_t> fat, std::uint32_t count,
                         std::uint64_t cluster_bytes = 4096, std::uint64_t first = 0x10000) {
  ClusterGeometry g;
  g.fat = std::move(fat);
  g.cluster_count = count;
  g.cluster_bytes = cluster_bytes;
  g.first_cluster_offset = first;
  return g;
}

// One run per cluster, adjacent ones merged, as the chain operations give them.
ClusterRuns runs_of(const std::vector<std::uint32_t>& clusters) {
  ClusterRuns runs;
  for (std::uint32_t c : clusters) {
    if (!runs.empty() && runs.back().first + runs.back().count == c) {
      runs.back().count += 1;
    } else {
      runs.push_back({c, 1});
    }
  }
  return runs;
}

TEST(FollowChain, Table) {
  // fat[c] is the next cluster after c.
  std::vector<std::uint32_t> fat(20, 0);
  fat[5] = 6;
  fat[6] = 5;  // a loop
  for (std::uint32_t c = 10; c < 19; ++c) fat[c] = c + 1;
  fat[19] = 0x0FFFFFFF;  // end of a FAT32 chain
  fat[3] = 4;
  fat[4] = 0xFFF8;  // end of a FAT16 chain
  fat[7] = 8;
  fat[8] = 0xFFFFFFFF;  // end of an exFAT chain
  fat[2] = 30;          // points past the fat: valid cluster, but no entry to follow
  struct Case {
    std::uint32_t first;
    std::uint64_t most;
    std::vector<std::uint32_t> chain;
  };
  const Case cases[] = {
      {5, 100, {5, 6}}, {10, 3, {10, 11, 12}}, {10, 100, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {1, 100, {}},     {0, 100, {}},          {3, 100, {3, 4}},
      {7, 100, {7, 8}}, {2, 100, {2, 30}},     {10, 0, {}},
      {40, 100, {}},  // beyond cluster_count + 1
  };
  auto g = geometry(fat, 30);
  for (const Case& c : cases) {
    EXPECT_EQ(follow_chain(g, c.first, c.most), runs_of(c.chain)) << c.first;
  }
}

TEST(ReadChain, CapAndOrder) {
  Bytes disk(0x10000 + 4 * 4096);
  for (std::size_t i = 0; i < disk.size(); ++i) disk[i] = static_cast<std::uint8_t>(i / 4096);
  auto g = geometry({}, 4);
  g.source = std::make_shared<VecSource>(disk);

  const ClusterRuns two = runs_of({3, 2});
  auto capped = read_chain(g, two, 100);
  ASSERT_TRUE(capped.ok());
  ASSERT_EQ(capped.value().bytes.size(), 100u);
  EXPECT_EQ(capped.value().bytes[0], disk[0x10000 + 4096]);
  EXPECT_TRUE(capped.value().unread.empty());

  auto all = fat_read_clusters(g, two);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().bytes.size(), 8192u);
  EXPECT_EQ(all.value().bytes[0], disk[0x10000 + 4096]);
  EXPECT_EQ(all.value().bytes[4096], disk[0x10000]);

  const ClusterRuns outside = runs_of({2, 9});  // cluster 9 lies past the end of the source
  auto failed = fat_read_clusters(g, outside);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_end_of_data());
}

// A chain on a card where some sectors no longer read: the sectors that read are kept, the ones
// that do not read as zeros and are answered as unread, in bytes of what the chain gave.
TEST(ReadChain, ASectorThatDoesNotReadCostsOnlyItself) {
  constexpr std::uint64_t kFirst = 0x10000;
  Bytes disk = carve_test::noise(kFirst + 8 * 4096, 7);
  auto g = geometry({}, 8);
  // Sector 1 of cluster 5 and sectors 6 and 7 of cluster 3, which runs into cluster 4.
  auto source = std::make_shared<carve_test::ScriptedSource>(disk);
  source->fail_range(kFirst + 3 * 4096 + 512 + 10, kFirst + 3 * 4096 + 512 + 11);
  source->fail_range(kFirst + 1 * 4096 + 6 * 512, kFirst + 2 * 4096);
  g.source = source;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> clusters;
    std::uint64_t cap;
    std::vector<Stretch> unread;
  };
  const Case cases[] = {
      {"clear clusters", {2, 4}, UINT64_MAX, {}},
      {"one sector", {5}, UINT64_MAX, {{512, 1024}}},
      {"the end of one cluster before another",
       {3, 4, 5},
       UINT64_MAX,
       {{6 * 512, 4096}, {2 * 4096 + 512, 2 * 4096 + 1024}}},
      {"cut at the cap inside an unread stretch", {3, 4}, 7 * 512, {{6 * 512, 7 * 512}}},
      {"cut at the cap before an unread stretch", {5}, 512, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_chain(g, runs_of(c.clusters), c.cap);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value().unread, c.unread);
    Bytes want;
    for (std::uint32_t cl : c.clusters) {
      const auto at = disk.begin() + static_cast<std::ptrdiff_t>(kFirst + (cl - 2) * 4096);
      want.insert(want.end(), at, at + 4096);
    }
    if (want.size() > c.cap) want.resize(c.cap);
    for (const Stretch& s : c.unread) std::fill(want.begin() + s.from, want.begin() + s.to, 0);
    EXPECT_EQ(got.value().bytes, want);
  }
}

TEST(MeetsAny, Table) {
  const std::vector<Stretch> stretches = {{10, 20}, {30, 40}};
  struct Case {
    std::uint64_t from;
    std::uint64_t to;
    bool meets;
  };
  for (const Case& c :
       {Case{0, 10, false}, Case{0, 11, true}, Case{19, 20, true}, Case{20, 30, false},
        Case{25, 45, true}, Case{40, 50, false}, Case{15, 15, false}, Case{5, 100, true}}) {
    EXPECT_EQ(meets_any(stretches, c.from, c.to), c.meets) << c.from << "-" << c.to;
  }
  EXPECT_FALSE(meets_any({}, 0, 100));
}

// An entry of the table that no copy read ends a chain after the cluster it belongs to, and the
// chain is known to end there for that reason.
TEST(FollowChain, EndsAtAnEntryTheTableDidNotGive) {
  std::vector<std::uint32_t> fat(40, 0);
  for (std::uint32_t c = 10; c < 20; ++c) fat[c] = c + 1;
  fat[20] = 0x0FFFFFFF;
  auto g = geometry(fat, 38);
  // Entries 12 and 13, as 4-byte entries of bytes 48 to 55 of the table.
  const std::vector<Stretch> unread = {{50, 53}};
  mark_unknown_entries(g, unread, 4);
  EXPECT_TRUE(g.unknown.contains(12));
  EXPECT_TRUE(g.unknown.contains(13));
  EXPECT_FALSE(g.unknown.contains(11));
  EXPECT_FALSE(g.unknown.contains(14));
  const ClusterRuns cut = follow_chain(g, 10, 100);
  EXPECT_EQ(cut, runs_of({10, 11, 12}));
  EXPECT_TRUE(ends_unknown(g, cut));
  const ClusterRuns whole = follow_chain(g, 14, 100);
  EXPECT_EQ(whole, runs_of({14, 15, 16, 17, 18, 19, 20}));
  EXPECT_FALSE(ends_unknown(g, whole));
  EXPECT_FALSE(ends_unknown(g, ClusterRuns{}));
}

// A table kept in several copies, as a FAT volume keeps its FATs, on a card where some sectors
// no longer read. A part of the first copy that does not read is read whole from the next copy
// that reads it; only a part that no copy reads whole is read around its bad sectors, each sector
// from the first copy that reads it, and a sector that no copy reads is zeros and unknown.
TEST(ReadTableCopies, TakesAFailingPartWholeFromAnotherCopy) {
  // Past the size of one read, and ending 100 bytes into a sector.
  constexpr std::uint64_t kLen = fs::kTablePiece + 8 * 512 + 100;
  constexpr std::uint64_t kLast = kLen / 512;
  constexpr std::uint64_t kPiece = fs::kTablePiece / 512;
  constexpr std::uint64_t kFirstAt = 0x1000;
  // Copies lie whole sectors apart, as a volume's FATs do.
  constexpr std::uint64_t kStride = (kLen + 0x2000) / 512 * 512;
  struct Bad {
    std::uint64_t copy;
    std::uint64_t from_sector;
    std::uint64_t to_sector;
  };
  // Sectors [from, to) of the table taken from `copy`; kUnknown when no copy gave them.
  struct Taken {
    std::uint64_t from;
    std::uint64_t to;
    int copy;
  };
  constexpr int kUnknown = -1;
  struct Case {
    const char* what;
    std::uint64_t copies;
    std::vector<Bad> bad;
    // Sectors taken from another copy than the first, or from none.
    std::vector<Taken> taken;
    // At most this many reads fail: one a piece where another copy reads it whole, and about
    // a dozen a bad sector (the source's own read around it halves down to it) where none does.
    std::uint64_t most_failed;
  };
  const Case cases[] = {
      {"all readable", 2, {}, {}, 0},
      {"one sector of the first copy", 2, {{0, 3, 4}}, {{0, kPiece, 1}}, 1},
      {"sectors on both sides of a read's end",
       2,
       {{0, 2046, 2050}},
       {{0, kPiece, 1}, {kPiece, kLast + 1, 1}},
       2},
      {"the last sector, read in part", 2, {{0, kLast, kLast + 1}}, {{kPiece, kLast + 1, 1}}, 1},
      {"the whole first copy", 2, {{0, 0, kLast + 1}}, {{0, kPiece, 1}, {kPiece, kLast + 1, 1}}, 2},
      {"the first two copies, at different sectors", 2, {{0, 0, 4}, {1, 5, 6}}, {{0, 4, 1}}, 60},
      {"the first two copies, the third whole", 3, {{0, 0, 3}, {1, 1, 2}}, {{0, kPiece, 2}}, 2},
      {"the first two copies at one sector, the third around it",
       3,
       {{0, 0, 3}, {1, 1, 2}, {2, 1, 2}},
       {{0, 1, 1}, {1, 2, kUnknown}, {2, 3, 1}},
       60},
      {"every copy, at one sector", 2, {{0, 7, 8}, {1, 7, 8}}, {{7, 8, kUnknown}}, 40},
      {"a single copy", 1, {{0, 7, 8}}, {{7, 8, kUnknown}}, 40},
      {"a single copy, at the last sector read in part",
       1,
       {{0, kLast, kLast + 1}},
       {{kLast, kLast + 1, kUnknown}},
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes disk(kFirstAt + c.copies * kStride, 0);
    std::vector<std::uint64_t> copies;
    for (std::uint64_t k = 0; k < c.copies; ++k) {
      copies.push_back(kFirstAt + k * kStride);
      // Copies that differ, so that each byte tells which copy it came from.
      const Bytes bytes = carve_test::noise(kLen, 50 + k);
      std::copy(bytes.begin(), bytes.end(), disk.begin() + copies.back());
    }
    Bytes want(disk.begin() + kFirstAt, disk.begin() + kFirstAt + kLen);
    std::vector<Stretch> unknown;
    for (const Taken& t : c.taken) {
      const std::uint64_t from = t.from * 512;
      const std::uint64_t to = std::min(t.to * 512, kLen);
      if (t.copy == kUnknown) {
        std::fill(want.begin() + from, want.begin() + to, 0);
        unknown.push_back({from, to});
      } else {
        std::copy(disk.begin() + copies[t.copy] + from, disk.begin() + copies[t.copy] + to,
                  want.begin() + from);
      }
    }
    auto scripted = std::make_shared<carve_test::ScriptedSource>(std::move(disk));
    for (const Bad& b : c.bad) {
      // One bad byte spoils the whole sector, as it does on a card.
      scripted->fail_range(copies[b.copy] + b.from_sector * 512 + 50,
                           copies[b.copy] + (b.to_sector - 1) * 512 + 51);
    }
    const CountingSource source(scripted);
    auto table = fs::read_table(source, copies, kLen, source.size(), nullptr);
    ASSERT_TRUE(table.ok()) << table.error().text();
    const ReadBuffer& bytes = table.value().bytes;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), want.begin(), want.end()));
    EXPECT_EQ(table.value().unknown, unknown);
    EXPECT_LE(source.failed_reads(), c.most_failed);
  }
}

// A part of the first copy that does not read is asked of the second copy whole: one read a
// piece, whatever the bad stretch of the first copy holds.
TEST(ReadTableCopies, AsksTheNextCopyForAFailingPartWhole) {
  constexpr std::uint64_t kLen = 3 * fs::kTablePiece;
  constexpr std::uint64_t kSecond = 0x1000 + kLen;
  Bytes disk = carve_test::noise(0x1000 + 2 * kLen, 3);
  auto scripted = std::make_shared<carve_test::ScriptedSource>(disk);
  // Two and a half pieces of the first copy.
  scripted->fail_range(0x1000 + fs::kTablePiece / 2, 0x1000 + kLen);
  const CountingSource source(scripted);
  const std::uint64_t copies[] = {0x1000, kSecond};
  auto table = fs::read_table(source, copies, kLen, source.size(), nullptr);
  ASSERT_TRUE(table.ok());
  EXPECT_TRUE(table.value().unknown.empty());
  EXPECT_EQ(source.failed_reads(), 3u);
  std::vector<Stretch> of_second;
  for (const Stretch& r : source.reads()) {
    if (r.from >= kSecond) of_second.push_back({r.from - kSecond, r.to - kSecond});
  }
  EXPECT_EQ(of_second, (std::vector<Stretch>{{0, fs::kTablePiece},
                                             {fs::kTablePiece, 2 * fs::kTablePiece},
                                             {2 * fs::kTablePiece, 3 * fs::kTablePiece}}));
  const auto want = disk.begin() + kSecond;
  EXPECT_TRUE(std::equal(table.value().bytes.begin(), table.value().bytes.end(), want,
                         want + static_cast<std::ptrdiff_t>(kLen)));
}

// A scan reads the FATs through its record of unreadable sectors, where a failing read of the
// first copy starts a search for the patch: that costs several more failing reads, and the
// second copy holds the same bytes. So a part of the first copy that fails or stops short is
// asked of the next copy from where it stopped before the first is read again, and only what no
// copy gives is read around, searches and all.
TEST(ReadTableCopies, AskTheNextCopyBeforeSearchingTheFirst) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kLen = 256 * kKiB;
  constexpr std::uint64_t kFirstAt = 64 * kKiB;
  constexpr std::uint64_t kStride = kLen + 64 * kKiB;
  // Bytes [from, to) of copy `copy` do not read.
  struct Bad {
    std::uint64_t copy;
    std::uint64_t from;
    std::uint64_t to;
  };
  struct Case {
    const char* what;
    std::vector<Bad> bad;
    // Patches the record already knows, found by an earlier reader, and not counted.
    std::vector<Bad> known;
    // Bytes of the table that no copy gives.
    std::vector<Stretch> unknown;
    std::uint64_t most_failed;
    // Where the second copy is first asked from, when the case says.
    std::optional<std::uint64_t> second_from;
  };
  const Bad first_page{0, 40 * kKiB, 44 * kKiB};
  const Case cases[] = {
      {"a page of the first copy", {first_page}, {}, {}, 1, 0},
      {"a page of the first copy, already known",
       {first_page},
       {first_page},
       {},
       0,
       first_page.from},
      {"the whole first copy", {{0, 0, kLen}}, {}, {}, 1, 0},
      {"a page of each copy, apart",
       {first_page, {1, 100 * kKiB, 104 * kKiB}},
       {},
       {},
       8,
       std::nullopt},
      {"the same sector of each copy",
       {{0, 70 * kKiB, 70 * kKiB + 512}, {1, 70 * kKiB, 70 * kKiB + 512}},
       {},
       {{70 * kKiB, 70 * kKiB + 512}},
       10,
       std::nullopt},
  };
  const Bytes table = carve_test::noise(kLen, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes disk(kFirstAt + 2 * kStride, 0);
    const std::uint64_t copies[] = {kFirstAt, kFirstAt + kStride};
    for (std::uint64_t copy : copies) std::copy(table.begin(), table.end(), disk.begin() + copy);
    auto scripted = std::make_shared<carve_test::ScriptedSource>(std::move(disk));
    for (const Bad& b : c.bad) scripted->fail_range(copies[b.copy] + b.from, copies[b.copy] + b.to);
    const auto counted = std::make_shared<CountingSource>(scripted);
    const UnreadableSectors record(counted);
    for (const Bad& k : c.known) {
      Bytes probe(k.to - k.from);
      EXPECT_FALSE(record.read_at(copies[k.copy] + k.from, probe).ok());
    }
    const std::uint64_t failed_before = counted->failed_reads();
    const std::size_t reads_before = counted->reads().size();

    auto got = fs::read_table(record, copies, kLen, record.size(), nullptr);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got.value().unknown, c.unknown);
    Bytes want = table;
    for (const Stretch& s : c.unknown) std::fill(want.begin() + s.from, want.begin() + s.to, 0);
    const ReadBuffer& bytes = got.value().bytes;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), want.begin(), want.end()));
    EXPECT_LE(counted->failed_reads() - failed_before, c.most_failed);
    if (c.second_from) {
      const std::vector<Stretch> reads = counted->reads();
      const auto second = std::find_if(
          reads.begin() + static_cast<std::ptrdiff_t>(reads_before), reads.end(),
          [&](const Stretch& r) { return r.from >= copies[1] && r.from < copies[1] + kLen; });
      ASSERT_NE(second, reads.end());
      EXPECT_EQ(second->from - copies[1], *c.second_from);
    }
  }
}

// Stop, and a source that ends before the table does, still end the read.
TEST(ReadTableCopies, StopAndAShortSourceStillFail) {
  constexpr std::uint64_t kLen = 8 * 512;
  Bytes disk = carve_test::noise(0x1000 + 2 * kLen, 4);
  const std::uint64_t copies[] = {0x1000, 0x1000 + kLen};
  {
    carve_test::ScriptedSource source(disk);
    ScanFlag stop{true};
    auto table = fs::read_table(source, copies, kLen, source.size(), &stop);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().kind(), IoErrorKind::Interrupted);
  }
  {
    carve_test::ScriptedSource source(disk);
    source.end_at(0x1000 + 512);
    auto table = fs::read_table(source, copies, kLen, source.size(), nullptr);
    ASSERT_FALSE(table.ok());
    EXPECT_TRUE(table.error().is_end_of_data());
  }
}

TEST(FileExtents, Table) {
  struct Case {
    std::vector<std::uint32_t> clusters;
    std::uint64_t size;
    std::vector<Extent> extents;
  };
  const std::uint64_t base = 0x10000;
  const Case cases[] = {
      {{10, 11, 13}, 10000, {{base + 8 * 4096, 8192}, {base + 11 * 4096, 1808}}},
      {{10, 11, 13}, 4096, {{base + 8 * 4096, 4096}}},
      {{10}, 10000, {{base + 8 * 4096, 4096}}},  // too few clusters: covers less
      {{13, 12}, 8192, {{base + 11 * 4096, 4096}, {base + 10 * 4096, 4096}}},
      {{10, 11}, 0, {}},
      {{}, 100, {}},
  };
  auto g = geometry({}, 100);
  for (const Case& c : cases) EXPECT_EQ(file_extents(g, runs_of(c.clusters), c.size), c.extents);
}

// A run of billions of clusters is one run, and its extent stops at the size.
TEST(FileExtents, AHugeRunCostsOneExtent) {
  auto g = geometry({}, UINT32_MAX - 2);
  EXPECT_EQ(file_extents(g, ClusterRuns{{10, 1ull << 31}}, 5000),
            (std::vector<Extent>{{0x10000 + 8 * 4096, 5000}}));
}

TEST(ClusterSet, AddGivesThePartsNotYetInTheSet) {
  struct Case {
    ClusterRun run;
    ClusterRuns fresh;
  };
  ClusterSet set;
  // Applied in order to one set.
  const Case cases[] = {
      {{10, 5}, {{10, 5}}},                   // 10-14
      {{12, 2}, {}},                          // inside
      {{8, 4}, {{8, 2}}},                     // overlaps the start
      {{20, 3}, {{20, 3}}},                   // apart: 20-22
      {{5, 25}, {{5, 3}, {15, 5}, {23, 7}}},  // over both, with the gaps between
      {{29, 2}, {{30, 1}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.add(c.run), c.fresh) << c.run.first << "+" << c.run.count;
  }
  for (std::uint32_t c : {4u, 31u}) EXPECT_FALSE(set.contains(c)) << c;
  for (std::uint32_t c : {5u, 17u, 30u}) EXPECT_TRUE(set.contains(c)) << c;
  // The set is now 5 to 30: where the run holding a cluster ends, and the next cluster held.
  EXPECT_EQ(set.run_end(12), 31u);
  EXPECT_EQ(set.run_end(31), 31u);
  EXPECT_EQ(set.next_from(3), 5u);
  EXPECT_EQ(set.next_from(12), 12u);
  EXPECT_EQ(set.next_from(31), UINT64_MAX);
}

// Offsets that crowd the table's slots (multiples of large clusters, the same low bits, the
// value that marks a free slot) are kept and told apart as a plain set would.
TEST(FoundSet, AnswersAsASetOfOffsets) {
  std::vector<std::uint64_t> offsets = {0, 1, UINT64_MAX, UINT64_MAX - 1};
  for (std::uint64_t k = 0; k < 5000; ++k) {
    offsets.push_back(k << 15);
    offsets.push_back(k << 32);
    offsets.push_back((k << 40) | 512);
  }
  FoundSet set;
  std::unordered_set<std::uint64_t> plain;
  for (std::uint64_t offset : offsets) {
    EXPECT_EQ(set.insert(offset), plain.insert(offset).second) << offset;
  }
  EXPECT_EQ(set.size(), plain.size());
  for (std::uint64_t offset : offsets) {
    EXPECT_TRUE(set.contains(offset)) << offset;
    EXPECT_FALSE(set.insert(offset)) << offset;
  }
  for (std::uint64_t missing :
       std::initializer_list<std::uint64_t>{2, 5000 << 15, (1ull << 62) + 3, 4096}) {
    EXPECT_FALSE(set.contains(missing)) << missing;
  }
  EXPECT_FALSE(FoundSet().contains(0));
  EXPECT_FALSE(FoundSet().contains(UINT64_MAX));
}

TEST(Utf16ToString, Table) {
  struct Case {
    std::vector<std::uint16_t> units;
    std::string text;
  };
  const Case cases[] = {
      {{0x41, 0xD800, 0x42}, "A\uFFFDB"}, {{0xDC00}, "\uFFFD"},
      {{0x41, 0xD83D}, "A\uFFFD"},  // high surrogate at the end
      {{0xD83D, 0xDE00}, "\U0001F600"},   {{0xD83D, 0xD83D, 0xDE00}, "\uFFFD\U0001F600"},
      {{0x00E9, 0x20AC}, "é€"},           {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16_to_string(c.units), c.text);
}

TEST(Latin1ToString, EveryByteIsItsOwnCharacter) {
  const std::uint8_t bytes[] = {'A', 0x85, 0xA0, 0xE9, 0xFF};
  EXPECT_EQ(latin1_to_string(bytes), "A\u0085\u00A0éÿ");
}

TEST(IsSystemName, Table) {
  struct Case {
    const char* name;
    bool system;
  };
  const Case cases[] = {
      {"._", true},
      {"._foo", true},
      {"_", false},
      {".", false},
      {".DS_Store", true},
      {".ds_store", false},
      {".apdisk", true},
      {".fseventsd", true},
      {".Spotlight-V100", true},
      {".TemporaryItems", true},
      {".VolumeIcon.icns", true},
      {".DocumentRevisions-V100", true},
      {"System Volume Information", true},
      {"system volume information", false},
      {"DCIM", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_system_name(c.name), c.system) << c.name;
}

TEST(IsUsableName, Table) {
  struct Case {
    std::string name;
    bool usable;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", true}, {"", false},         {"a\tb", false},
      {"a\x7F", false},       {"a\u0085b", false}, {"a\u009Fb", false},
      {"a\u00A0b", true},     {"é€", true},        {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_usable_name(c.name), c.usable) << c.name;
}

std::uint32_t stamp(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s2) {
  return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | s2;
}

TEST(TimestampText, Table) {
  struct Case {
    std::uint32_t t;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {stamp(2021, 7, 4, 9, 5, 15), "2021-07-04T09:05:30"},
      {stamp(2023, 2, 31, 0, 0, 0), "2023-02-31T00:00:00"},  // the day is not checked
      {stamp(1980, 1, 1, 0, 0, 0), "1980-01-01T00:00:00"},
      {stamp(2107, 12, 31, 23, 59, 29), "2107-12-31T23:59:58"},
      {stamp(2021, 7, 4, 24, 0, 0), std::nullopt},
      {stamp(2021, 7, 4, 9, 5, 30), std::nullopt},  // 60 seconds
      {stamp(2021, 7, 4, 9, 60, 0), std::nullopt},
      {stamp(2021, 0, 4, 9, 5, 0), std::nullopt},
      {stamp(2021, 13, 4, 9, 5, 0), std::nullopt},
      {stamp(2021, 7, 0, 9, 5, 0), std::nullopt},
      {0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp_text(c.t), c.text) << std::hex << c.t;
}

}  // namespace
}  // namespace tsn
