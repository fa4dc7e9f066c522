#include <gtest/gtest.h>

#include <optional>
#include <unordered_set>

#include "engine/internal/fs_read.h"
#include "engine/internal/walk_common.h"
#include "engine/tests/carve_fixtures.h"

namespace tsn {
namespace {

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
  ASSERT_EQ(capped.value().size(), 100u);
  EXPECT_EQ(capped.value()[0], disk[0x10000 + 4096]);

  auto all = fat_read_clusters(g, two);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all.value().size(), 8192u);
  EXPECT_EQ(all.value()[0], disk[0x10000 + 4096]);
  EXPECT_EQ(all.value()[4096], disk[0x10000]);

  const ClusterRuns outside = runs_of({2, 9});  // cluster 9 lies past the end of the source
  auto failed = fat_read_clusters(g, outside);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_end_of_data());
}

// A table kept in several copies, as a FAT volume keeps its FATs, on a card where some sectors
// no longer read: each unreadable sector, and only it, comes from the next copy that reads it.
TEST(ReadTableCopies, TakesOnlyUnreadableSectorsFromAnotherCopy) {
  // Past the size of one read, and ending 100 bytes into a sector.
  constexpr std::uint64_t kLen = fs::kTablePiece + 8 * 512 + 100;
  constexpr std::uint64_t kLast = kLen / 512;
  constexpr std::uint64_t kFirstAt = 0x1000;
  constexpr std::uint64_t kStride = kLen + 0x2000;
  struct Bad {
    std::uint64_t copy;
    std::uint64_t from_sector;
    std::uint64_t to_sector;
  };
  struct Taken {
    std::uint64_t sector;
    std::uint64_t copy;
  };
  struct Case {
    const char* what;
    std::uint64_t copies;
    std::vector<Bad> bad;
    // Sectors taken from a copy other than the first; nothing when the read fails.
    std::optional<std::vector<Taken>> taken;
  };
  const Case cases[] = {
      {"all readable", 2, {}, std::vector<Taken>{}},
      {"one sector of the first copy", 2, {{0, 3, 4}}, std::vector<Taken>{{3, 1}}},
      {"sectors on both sides of a read's end",
       2,
       {{0, 2046, 2050}},
       std::vector<Taken>{{2046, 1}, {2047, 1}, {2048, 1}, {2049, 1}}},
      {"the last sector, read in part", 2, {{0, kLast, kLast + 1}}, std::vector<Taken>{{kLast, 1}}},
      {"the first two copies, at different sectors",
       2,
       {{0, 0, 4}, {1, 5, 6}},
       std::vector<Taken>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {"the first two copies, at one sector",
       3,
       {{0, 0, 3}, {1, 1, 2}},
       std::vector<Taken>{{0, 1}, {1, 2}, {2, 1}}},
      {"every copy, at one sector", 2, {{0, 7, 8}, {1, 7, 8}}, std::nullopt},
      {"a single copy", 1, {{0, 7, 8}}, std::nullopt},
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
    for (const Taken& t : c.taken.value_or(std::vector<Taken>{})) {
      const std::uint64_t n = std::min<std::uint64_t>(512, kLen - t.sector * 512);
      std::copy_n(disk.begin() + copies[t.copy] + t.sector * 512, n, want.begin() + t.sector * 512);
    }
    carve_test::ScriptedSource source(std::move(disk));
    for (const Bad& b : c.bad) {
      // One bad byte spoils the whole sector, as it does on a card.
      source.fail_range(copies[b.copy] + b.from_sector * 512 + 50,
                        copies[b.copy] + (b.to_sector - 1) * 512 + 51);
    }
    auto table = fs::read_table(source, copies, kLen, source.size(), nullptr);
    ASSERT_EQ(table.ok(), c.taken.has_value());
    if (table.ok()) {
      EXPECT_TRUE(std::equal(table.value().begin(), table.value().end(), want.begin(), want.end()));
    } else {
      EXPECT_EQ(table.error().os_error(), 5);
    }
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
