#include "engine/internal/exfat_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "engine/tests/fs_fixture.h"
#include "engine/volumes.h"

namespace tsn {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::golden_lines;
using testing::open_fixture;
using testing::WalkResult;

WalkResult walk_fixture(const std::string& kind, std::size_t volume_index = 0) {
  return testing::walk_found_volume(walk_exfat, open_fixture(kind), volume_index);
}

// ---- entry sets -------------------------------------------------------------------------

using Entry = std::array<std::uint8_t, 32>;

// A file entry set: the file entry, its stream entry and as many name entries as the name
// needs (or `name_entries`), all live or all deleted.
std::vector<Entry> entry_set(std::u16string_view name, bool deleted, std::uint32_t first = 10,
                             std::uint64_t size = 100, int secondary = -1, int name_entries = -1) {
  const int needed = static_cast<int>((name.size() + 14) / 15);
  if (name_entries < 0) name_entries = needed;
  std::vector<Entry> set(2 + name_entries);
  const std::uint8_t live_bit = deleted ? 0 : 0x80;
  set[0][0] = 0x05 | live_bit;
  set[0][1] = static_cast<std::uint8_t>(secondary >= 0 ? secondary : 1 + name_entries);
  set[0][4] = 0x20;
  // 2021-07-04 09:05:30
  const std::uint32_t stamp =
      ((2021u - 1980) << 25) | (7u << 21) | (4u << 16) | (9u << 11) | (5u << 5) | 15u;
  for (int k = 0; k < 4; ++k) set[0][12 + k] = (stamp >> (8 * k)) & 0xFF;
  set[1][0] = 0x40 | live_bit;
  set[1][1] = 0x03;  // contiguous, no FAT chain
  set[1][3] = static_cast<std::uint8_t>(name.size());
  for (int k = 0; k < 4; ++k) set[1][20 + k] = (first >> (8 * k)) & 0xFF;
  for (int k = 0; k < 8; ++k) set[1][24 + k] = (size >> (8 * k)) & 0xFF;
  for (int e = 0; e < name_entries; ++e) {
    set[2 + e][0] = 0x41 | live_bit;
    for (std::size_t k = 0; k < 15; ++k) {
      const std::size_t i = e * 15 + k;
      const char16_t u = i < name.size() ? name[i] : 0;
      set[2 + e][2 + 2 * k] = u & 0xFF;
      set[2 + e][3 + 2 * k] = u >> 8;
    }
  }
  return set;
}

Bytes dir_bytes(std::initializer_list<std::vector<Entry>> sets) {
  Bytes b;
  for (const auto& set : sets) {
    for (const Entry& e : set) b.insert(b.end(), e.begin(), e.end());
  }
  b.resize(b.size() + 64, 0);
  return b;
}

std::vector<std::string> names_of(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> names;
  for (const auto& e : parse_exfat_dir(bytes))
    names.push_back(e.name + (e.deleted ? " (deleted)" : ""));
  return names;
}

TEST(ParseExfatDir, ReadsLiveAndDeletedSets) {
  const Bytes bytes = dir_bytes(
      {entry_set(u"IMG_0001.JPG", false), entry_set(u"A photo with a rather long name.jpg", true)});
  const auto entries = parse_exfat_dir(bytes);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "IMG_0001.JPG");
  EXPECT_EQ(entries[0].modified, "2021-07-04T09:05:30");
  EXPECT_TRUE(entries[0].no_fat_chain);
  EXPECT_EQ(entries[0].first_cluster, 10u);
  EXPECT_EQ(entries[0].size, 100u);
  EXPECT_EQ(entries[1].name, "A photo with a rather long name.jpg");
  EXPECT_TRUE(entries[1].deleted);
}

TEST(ParseExfatDir, SkipsMalformedSetsAndGoesOn) {
  auto stream_of_other_state = entry_set(u"b.jpg", false);
  stream_of_other_state[1][0] = 0x40;
  auto control = entry_set(u"c\x01.jpg", false);
  struct Case {
    const char* what;
    std::vector<Entry> set;
  };
  const Case cases[] = {
      {"secondary count 1", entry_set(u"a.jpg", false, 10, 100, 1)},
      {"secondary count 19", entry_set(u"a.jpg", false, 10, 100, 19)},
      {"stream of the other state", stream_of_other_state},
      {"name length 20 with one name entry",
       entry_set(u"twenty characters!!!", false, 10, 100, 2, 1)},
      {"control character in the name", control},
      {"empty name", entry_set(u"", false, 10, 100, 2, 1)},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(names_of(dir_bytes({c.set, entry_set(u"next.jpg", false)})),
                ElementsAre("next.jpg"))
        << c.what;
  }
}

// A live set written into the slots of an older deleted set is found, whether the older set
// is dropped (its name cut short) or kept (its name complete before the live set begins).
TEST(ParseExfatDir, LiveSetInsideAnOlderSetsSlots) {
  auto dropped = entry_set(u"A photo with a rather long name.jpg", true);  // 5 entries
  dropped.resize(3);
  auto kept = entry_set(u"kept.jpg", true, 10, 100, 3);  // claims one vendor entry more
  EXPECT_THAT(names_of(dir_bytes({dropped, entry_set(u"B.jpg", false)})), ElementsAre("B.jpg"));
  EXPECT_THAT(names_of(dir_bytes({kept, entry_set(u"D.jpg", false)})),
              ElementsAre("kept.jpg (deleted)", "D.jpg"));
}

TEST(ParseExfatDir, ZeroTypeEndsTheDirectory) {
  Bytes bytes = dir_bytes({entry_set(u"a.jpg", false)});
  for (const Entry& e : entry_set(u"b.jpg", false)) bytes.insert(bytes.end(), e.begin(), e.end());
  EXPECT_THAT(names_of(bytes), ElementsAre("a.jpg"));
}

// A directory read past sectors that did not read: a set with a piece there is lost, the sets
// on either side of it are read, and zeros there do not end the directory.
TEST(ParseExfatDir, ASetWithAPieceThatDidNotReadIsLost) {
  // Entries 0 to 2, 3 to 7, 8 to 10, a zero entry at 11, and 12 to 14.
  const Bytes bytes = dir_bytes({entry_set(u"a.jpg", false),
                                 entry_set(u"A photo with a rather long name.jpg", true),
                                 entry_set(u"b.jpg", false),
                                 {Entry{}},
                                 entry_set(u"c.jpg", false)});
  const auto at = [](std::uint64_t entry) { return entry * 32; };
  struct Case {
    const char* what;
    std::vector<Stretch> unread;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"all read", {}, {"a.jpg", "A photo with a rather long name.jpg (deleted)", "b.jpg"}},
      {"a name entry of the long set", {{at(5) + 3, at(5) + 4}}, {"a.jpg", "b.jpg"}},
      {"the long set's file entry", {{at(3), at(4)}}, {"a.jpg", "b.jpg"}},
      {"the zero entry",
       {{at(11), at(12)}},
       {"a.jpg", "A photo with a rather long name.jpg (deleted)", "b.jpg", "c.jpg"}},
      {"the end of one set and the start of the next",
       {{at(10), at(13)}},
       {"a.jpg", "A photo with a rather long name.jpg (deleted)"}},
      {"past the end",
       {{at(12), at(16)}},
       {"a.jpg", "A photo with a rather long name.jpg (deleted)", "b.jpg"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const auto& e : parse_exfat_dir(bytes, c.unread)) {
      names.push_back(e.name + (e.deleted ? " (deleted)" : ""));
    }
    EXPECT_EQ(names, c.names) << c.what;
  }
}

// ---- locating clusters ------------------------------------------------------------------

ExfatVolume volume_of_200_clusters() {
  ExfatVolume v;
  v.geometry.cluster_count = 200;
  v.geometry.cluster_bytes = 4096;
  v.geometry.first_cluster_offset = 1 << 20;
  v.geometry.fat.assign(202, 0);
  v.geometry.fat[20] = 21;
  v.geometry.fat[21] = 40;
  v.geometry.fat[40] = 0xFFFFFFFF;
  v.geometry.fat[60] = 61;
  v.geometry.fat[61] = 0xFFFFFFFF;
  return v;
}

TEST(ExfatFileClusters, Table) {
  using Clusters = std::optional<ClusterRuns>;
  struct Case {
    const char* what;
    std::uint32_t first;
    std::uint64_t length;
    bool no_fat_chain;
    bool deleted;
    Clusters want;
  };
  const ExfatVolume v = volume_of_200_clusters();
  const Case cases[] = {
      {"contiguous, 3 clusters", 100, 3 * 4096, true, false, Clusters({{100, 3}})},
      {"contiguous past the heap", 200, 3 * 4096, true, false, std::nullopt},
      {"chained", 20, 3 * 4096, false, false, Clusters({{20, 2}, {40, 1}})},
      {"live chain ending early", 60, 3 * 4096, false, false, Clusters({{60, 2}})},
      {"deleted, chain cleared", 150, 3 * 4096, false, true, Clusters({{150, 3}})},
      {"deleted, chain cleared, run past the heap", 201, 3 * 4096, false, true, std::nullopt},
      {"deleted, chain intact", 20, 3 * 4096, false, true, Clusters({{20, 2}, {40, 1}})},
      {"empty", 100, 0, true, false, std::nullopt},
      {"larger than the heap", 2, 201 * 4096, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exfat_file_clusters(v, c.first, c.length, c.no_fat_chain, c.deleted), c.want)
        << c.what;
  }
}

// A chain cut by an entry of the FAT that did not read: a live file keeps what the chain shows;
// a deleted one goes on from its last known cluster as a run, as far as the heap allows.
TEST(ExfatFileClusters, AChainCutByAnUnknownEntry) {
  using Clusters = std::optional<ClusterRuns>;
  ExfatVolume v = volume_of_200_clusters();
  v.geometry.fat[30] = 50;
  v.geometry.fat[50] = 51;
  v.geometry.fat[51] = 52;
  v.geometry.fat[52] = 0xFFFFFFFF;
  v.geometry.fat[198] = 199;
  v.geometry.fat[199] = 200;
  // Entries 51 and 199: bytes 204 to 207 and 796 to 799 of the FAT.
  const std::vector<Stretch> unread = {{204, 208}, {796, 800}};
  mark_unknown_entries(v.geometry, unread, 4);
  EXPECT_EQ(v.geometry.fat[51], 0u);
  EXPECT_EQ(exfat_file_clusters(v, 30, 4 * 4096, false, false), Clusters({{30, 1}, {50, 2}}));
  EXPECT_EQ(exfat_file_clusters(v, 30, 4 * 4096, false, true), Clusters({{30, 1}, {50, 3}}));
  // From cluster 199, two more clusters end the heap; three would pass its end, and so would
  // the run from the first cluster.
  EXPECT_EQ(exfat_file_clusters(v, 198, 4 * 4096, false, true), Clusters({{198, 4}}));
  EXPECT_EQ(exfat_file_clusters(v, 198, 5 * 4096, false, true), std::nullopt);
}

TEST(OpenExfat, RefusesSectorShiftsItCannotWalk) {
  struct Case {
    std::uint8_t sector_shift;
    std::uint8_t cluster_shift;
    bool opens;
  };
  for (Case c : {Case{9, 3, true}, Case{12, 13, true}, Case{13, 0, false}, Case{8, 0, false},
                 Case{12, 14, false}}) {
    Bytes image(64 << 10, 0);
    std::memcpy(image.data() + 3, "EXFAT   ", 8);
    image[108] = c.sector_shift;
    image[109] = c.cluster_shift;
    image[80] = 1;   // FAT at sector 1
    image[84] = 1;   // one sector long
    image[92] = 10;  // 10 clusters
    Volume volume;
    volume.fs = FsKind::ExFat;
    volume.size = image.size();
    auto opened = open_exfat(std::make_shared<VecSource>(image), volume);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value().has_value(), c.opens)
        << int(c.sector_shift) << "+" << int(c.cluster_shift);
  }
}

// ---- whole volumes ----------------------------------------------------------------------

// Golden table: folder | name | size | deleted | extents | condition | overwritten | modified.
// Live files agree with an independent reader (sleuthkit's fls and istat) on this image.
const std::vector<std::string> kExfatCard = {
    "|reused.jpg|2499|deleted|2195456+2499|unchecked|overwritten|2021-08-04T12:00:00",
    "|new.jpg|2541|live|2195456+2541|unchecked|-|2021-08-05T12:00:00",
    "|cleared.jpg|3976|deleted|2199552+3976|unchecked|-|2021-08-06T12:00:00",
    "|notes.txt|300|live|2203648+300|unchecked|-|2022-02-02T22:22:22",
    "DCIM/100PHOTO|IMG_0001.JPG|3151|live|2125824+3151|unchecked|-|2021-07-04T09:05:30",
    "DCIM/100PHOTO|IMG_0002.JPG|3159|deleted|2129920+3159|unchecked|-|2021-07-04T09:06:00",
    "DCIM/100PHOTO|Holiday at the sea.jpg|4825|live|2134016+4825|unchecked|-|2021-08-01T12:00:00",
    "DCIM/"
    "100PHOTO|IMG_0004.JPG|25980|live|2142208+8192,2154496+17788|unchecked|-|2021-05-06T07:08:10",
    "DCIM/100PHOTO|Café crème.jpg|1727|live|2174976+1727|unchecked|-|2021-08-02T12:00:00",
    "DCIM/100PHOTO|写真.png|182|live|2179072+182|unchecked|-|2021-08-03T12:00:00",
    "Old trip|Beach day.jpg|2644|deleted|2191360+2644|unchecked|-|2018-06-07T08:09:10",
};

TEST(WalkExfat, CardGolden) {
  auto r = walk_fixture("exfat");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files), ElementsAreArray(kExfatCard));
}

// A deleted folder before a live one, whose first cluster the live folder now owns: the live
// folder's photos stay live and under their own folder.
TEST(WalkExfat, LiveFolderKeepsAClusterADeletedFolderOnceStartedAt) {
  auto r = walk_fixture("exfat-reused-folder");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files),
              ElementsAreArray({
                  "New folder|x.jpg|1465|live|2121728+1465|unchecked|-|2021-01-01T10:00:00",
                  "New folder|y.jpg|1481|live|2125824+1481|unchecked|-|2021-01-01T10:00:02",
              }));
}

TEST(WalkExfat, LiveSetsWrittenOverOlderSetsAreFound) {
  auto r = walk_fixture("exfat-reused-slots");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files),
              ElementsAreArray({
                  "|B.jpg|1194|live|2117632+1194|unchecked|-|2021-01-01T01:01:02",
                  "|kept.jpg|827|deleted|2121728+827|unchecked|-|2019-01-01T01:01:04",
                  "|D.jpg|1181|live|2125824+1181|unchecked|-|2021-01-01T01:01:04",
              }));
}

TEST(WalkExfat, PartitionIsWalkedAtItsOffset) {
  auto r = walk_fixture("gpt", 1);
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files),
              ElementsAreArray({
                  "|readme.txt|700|live|19947520+700|unchecked|-|2021-01-01T01:01:04",
                  "DCIM|IMG_0001.JPG|1739|live|19943424+1739|unchecked|-|2021-01-01T01:01:02",
              }));
}

TEST(WalkExfat, StopSetBeforehandReportsNothing) {
  ScanFlag stop{true};
  const WalkResult r = testing::walk_found_volume(walk_exfat, open_fixture("exfat"), 0, &stop);
  EXPECT_TRUE(r.status.ok());
  EXPECT_TRUE(r.files.empty());
}

// What a walk of the card still gives once some of its sectors no longer read. The boot region
// has a backup 12 sectors in; the FAT has no second copy (only a transaction-safe volume keeps
// two, and never as mirrors), so a sector of it that does not read leaves its entries unknown.
// The two live files stored as chains are then taken on from their first cluster through the
// clusters after it, once the live tree is walked, and listed damaged: the one written in order
// comes back whole, the one written in two pieces around a cluster the card keeps for nothing as
// the run from its start. The rest, stored without a chain, stand. Without its bitmap the walk
// cannot tell reused space and says nothing of it.
TEST(WalkExfat, UnreadableSectorsOfAWornCard) {
  std::vector<std::string> without_bitmap = kExfatCard;
  without_bitmap[0] = "|reused.jpg|2499|deleted|2195456+2499|unchecked|-|2021-08-04T12:00:00";
  std::vector<std::string> fat_unknown = kExfatCard;
  fat_unknown.erase(fat_unknown.begin() + 6, fat_unknown.begin() + 8);
  fat_unknown.insert(
      fat_unknown.end() - 1,
      {"DCIM/100PHOTO|Holiday at the sea.jpg|4825|live|2134016+4825|damaged|-|2021-08-01T12:00:00",
       "DCIM/100PHOTO|IMG_0004.JPG|25980|live|2142208+25980|damaged|-|2021-05-06T07:08:10"});
  struct Case {
    const char* what;
    std::vector<testing::ByteRange> bad;
    // Nothing when the walk ends with the read error.
    std::optional<std::vector<std::string>> files;
  };
  // The card: 512-byte sectors, the FAT at 1 MiB, the bitmap in cluster 2 at 2 MiB, 4 KiB
  // clusters. The root is cluster 5; its set for cleared.jpg begins in its first sector and ends
  // in its second, which holds notes.txt too. The photo folder is clusters 7 and 8; its entries
  // end in the second sector of cluster 7, with 写真.png, and .DS_Store, which is never listed.
  constexpr std::uint64_t kMiB = 1 << 20;
  const auto cluster = [](std::uint64_t c) { return 2 * kMiB + (c - 2) * 4096; };
  const auto without = [](std::initializer_list<std::string_view> names) {
    std::vector<std::string> lines;
    for (const std::string& line : kExfatCard) {
      if (std::none_of(names.begin(), names.end(), [&](std::string_view name) {
            return line.find(fmt::format("|{}|", name)) != std::string::npos;
          })) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  const Case cases[] = {
      {"the photo folder's second cluster, past its last entry",
       {{cluster(8), cluster(8) + 4096}},
       kExfatCard},
      {"4 KiB of the photo folder from its third sector on",
       {{cluster(7) + 1024, cluster(7) + 1024 + 4096}},
       kExfatCard},
      {"the photo folder's second sector, with its end",
       {{cluster(7) + 512, cluster(7) + 1024}},
       without({"写真.png"})},
      {"the root's second sector, with pieces of a set that begins in its first",
       {{cluster(5) + 512, cluster(5) + 1024}},
       without({"cleared.jpg", "notes.txt"})},
      {"boot sector", {{0, 512}}, kExfatCard},
      {"the whole main boot region", {{0, 12 * 512}}, kExfatCard},
      {"first sector of the FAT", {{kMiB, kMiB + 512}}, fat_unknown},
      {"bitmap", {{2 * kMiB, 2 * kMiB + 512}}, without_bitmap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = testing::worn_card(testing::fixture_bytes("exfat"), c.bad);
    Volume volume;
    volume.fs = FsKind::ExFat;
    volume.size = source->size();
    const WalkResult r = testing::walk_volume(walk_exfat, source, volume);
    testing::expect_worn_walk(r, c.files);
  }
}

}  // namespace
}  // namespace tsn
