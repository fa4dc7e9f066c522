// The folder walk of a worn camera card: an unreadable sector of a folder costs only the entries
// it holds, and a sector of the FAT that no copy reads costs only the word of the table on where
// the chains through it go on: a live photo's is taken on in order; the deleted photos, read from
// their first cluster, are named as on a sound card.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/internal/fat_walk.h"
#include "engine/source.h"
#include "engine/tests/fs_fixture.h"
#include "engine/tests/worn_card.h"
#include "engine/volumes.h"

namespace tsn {
namespace {

using namespace worn_test;
using carve_test::CountingSource;
using ::testing::ElementsAreArray;

// Where the card keeps its FATs and the folder that holds every file: the root, whose first
// cluster lies at the start of the data and the rest past the files.
struct Layout {
  std::uint64_t fats[2] = {};
  std::uint64_t fat_bytes = 0;
  // The source offset of each 32 bytes of the root's entries, in order.
  std::vector<std::uint64_t> root_clusters;
  std::uint64_t cluster_bytes = 0;

  std::uint64_t entry_at(std::uint64_t at) const {
    return root_clusters.at(at / cluster_bytes) + at % cluster_bytes;
  }
};

Volume whole_card() {
  Volume v;
  v.fs = FsKind::Fat32;
  v.size = kCardBytes;
  return v;
}

Layout layout_of(const Card& card) {
  Layout l;
  auto opened = open_fat(std::make_shared<VecSource>(card.bytes), whole_card());
  EXPECT_TRUE(opened.ok() && opened.value());
  if (!opened.ok() || !opened.value()) return l;
  const FatVolume& v = *opened.value();
  const ClusterGeometry& g = v.geometry;
  l.fat_bytes = std::uint64_t{v.boot.fat_size} * v.boot.bytes_per_sector;
  l.fats[0] = card.fat_offset;
  l.fats[1] = card.fat_offset + l.fat_bytes;
  l.cluster_bytes = g.cluster_bytes;
  for (const ClusterRun& run : follow_chain(g, v.boot.root_cluster, 1000)) {
    for (std::uint64_t k = 0; k < run.count; ++k) {
      l.root_clusters.push_back(g.cluster_offset(run.first + k));
    }
  }
  // Each file's long-name slot and its 8.3 entry, in the order the files were written.
  for (std::size_t i = 0; i < card.files.size(); ++i) {
    const std::uint64_t short_at = l.entry_at(64 * i + 32);
    const std::uint32_t first =
        le16(card.bytes, short_at + 20) << 16 | le16(card.bytes, short_at + 26);
    EXPECT_EQ(g.cluster_offset(first), card.files[i].at.offset) << card.files[i].name;
  }
  return l;
}

// The files whose entries meet [from, to) of the source.
std::set<std::string> entries_within(const Card& card, const Layout& l, std::uint64_t from,
                                     std::uint64_t to) {
  std::set<std::string> lost;
  for (std::size_t i = 0; i < card.files.size(); ++i) {
    for (std::uint64_t at : {l.entry_at(64 * i), l.entry_at(64 * i + 32)}) {
      if (at < to && at + 32 > from) lost.insert(card.files[i].name);
    }
  }
  return lost;
}

std::vector<std::string> lines_without(const std::vector<FoundFile>& files,
                                       const std::set<std::string>& lost) {
  std::vector<std::string> lines;
  for (const FoundFile& f : files) {
    if (!lost.contains(f.name)) lines.push_back(testing::golden_line(f));
  }
  return lines;
}

struct FolderCase {
  const char* name;
  // Source ranges that do not read.
  std::vector<testing::ByteRange> (*bad)(const Layout&);
  // At most this many reads fail in the walk.
  std::uint64_t most_failed;
};

const FolderCase kFolderCases[] = {
    {"4 KiB from the folder's first cluster on",
     [](const Layout& l) {
       return std::vector<testing::ByteRange>{{l.root_clusters[0], l.root_clusters[0] + 4 * kKiB}};
     },
     4},
    {"4 KiB over the folder's last three clusters",
     [](const Layout& l) {
       return std::vector<testing::ByteRange>{{l.root_clusters[1], l.root_clusters[1] + 4 * kKiB}};
     },
     10},
    {"one sector of the folder between two that read",
     [](const Layout& l) {
       return std::vector<testing::ByteRange>{{l.root_clusters[2], l.root_clusters[2] + 512}};
     },
     6},
    // Entries 2,048 to 3,071, of the first photos' clusters: the FAT holds only freed entries
    // there.
    {"the same 4 KiB of both FATs",
     [](const Layout& l) {
       return std::vector<testing::ByteRange>{{l.fats[0] + 8 * kKiB, l.fats[0] + 12 * kKiB},
                                              {l.fats[1] + 8 * kKiB, l.fats[1] + 12 * kKiB}};
     },
     120},
    {"all of the first FAT",
     [](const Layout& l) {
       return std::vector<testing::ByteRange>{{l.fats[0], l.fats[0] + l.fat_bytes}};
     },
     1},
    // Neither copy reads the FAT whole: each sector comes from a copy that reads it. The plain
    // source's own read_around halves down to each bad sector of the first copy.
    {"4 KiB of the first FAT, and 4 KiB of the second elsewhere",
     [](const Layout& l) {
       return std::vector<testing::ByteRange>{{l.fats[0] + 8 * kKiB, l.fats[0] + 12 * kKiB},
                                              {l.fats[1] + 64 * kKiB, l.fats[1] + 68 * kKiB}};
     },
     100},
};

// The walk of the card whose photos were deleted with their entries kept: every file is named,
// but those whose entries lie in the sectors that do not read; and it is listed just as on the
// sound card, whatever of the FAT no longer reads. The first FAT, however much of it fails,
// costs a failing read, not one a sector: the second copy is asked for it whole.
TEST(WornFolders, AWalkNamesEveryFileWhoseEntryReads) {
  const Card card = make_card(true);
  const Layout l = layout_of(card);
  ASSERT_EQ(l.root_clusters.size(), 4u);
  const testing::WalkResult sound =
      testing::walk_volume(walk_fat, std::make_shared<VecSource>(card.bytes), whole_card());
  ASSERT_TRUE(sound.status.ok());
  ASSERT_EQ(sound.files.size(), card.files.size());

  for (const FolderCase& c : kFolderCases) {
    SCOPED_TRACE(c.name);
    const std::vector<testing::ByteRange> bad = c.bad(l);
    std::set<std::string> lost;
    for (const testing::ByteRange& r : bad) lost.merge(entries_within(card, l, r.from, r.to));
    const auto source = std::make_shared<CountingSource>(testing::worn_card(card.bytes, bad));
    const testing::WalkResult r = testing::walk_volume(walk_fat, source, whole_card());
    EXPECT_TRUE(r.status.ok()) << r.status.error().text();
    if (!r.status.ok()) continue;
    EXPECT_THAT(testing::golden_lines(r.files), ElementsAreArray(lines_without(sound.files, lost)));
    EXPECT_EQ(r.files.size() + lost.size(), card.files.size());
    EXPECT_LE(source->failed_reads(), c.most_failed);
  }
}

// The same through a whole scan of the card: every file is found whole, every file whose entry
// reads is named, and each bad patch costs a few failing reads.
TEST(WornFolders, AScanNamesEveryFileWhoseEntryReads) {
  const Card card = make_card(true);
  const Layout l = layout_of(card);
  ASSERT_EQ(l.root_clusters.size(), 4u);
  struct Case {
    const char* name;
    std::vector<Bad> bad;
  };
  // 4 KiB at a time, the last one ending where the first FAT does.
  std::vector<Bad> first_fat;
  for (std::uint64_t at = 0; at + 4 * kKiB <= l.fat_bytes; at += 4 * kKiB) {
    first_fat.push_back({l.fats[0] + at});
  }
  if (l.fat_bytes % (4 * kKiB) != 0) first_fat.push_back({l.fats[1] - 4 * kKiB});
  const Case cases[] = {
      {"4 KiB over the folder's last three clusters", {{l.root_clusters[1]}}},
      {"the same 4 KiB of both FATs", {{l.fats[0] + 8 * kKiB}, {l.fats[1] + 8 * kKiB}}},
      {"all of the first FAT", first_fat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> lost;
    for (const Bad& b : c.bad) lost.merge(entries_within(card, l, b.from, b.to()));
    const auto source = worn_source(card.bytes, c.bad);
    const ScanOutcome run = scan(source, {});
    ASSERT_TRUE(run.status.ok()) << run.status.error().text();
    expect_card_found(card, c.bad, run.found, lost.empty(), c.name);
    // The scan reads through its record of the patches that do not read, which finds each once:
    // the walks and the deep pass together ask the card for a bad patch a few times at most.
    EXPECT_LE(source->failed_reads(), 24u);
    for (const Planted& f : card.files) {
      const auto named = std::count_if(run.found.begin(), run.found.end(), [&](const FoundFile& x) {
        return x.found_by == FoundBy::QuickScan && x.name == f.name;
      });
      EXPECT_EQ(named, lost.contains(f.name) ? 0 : 1) << f.name;
    }
  }
}

// A live photo whose chain runs through a sector of the FAT that neither copy reads goes on in
// order through the clusters whose entries it holds, and follows the FAT again past them: it comes
// back whole, listed damaged once the live tree is walked. A deleted photo whose run lies there is
// not taken for written over, since no one can tell; the rest are listed as on a sound card.
TEST(WornFolders, ALiveChainThatReachesAnUnknownSectorOfTheFat) {
  constexpr std::uint64_t kBytes = 8 * kMiB;
  Fat32Card fat(kBytes, 1);
  std::vector<std::uint8_t> root;
  const std::uint64_t cb = fat.cluster_bytes();
  // Clusters 3 to 302: entries 3 to 302 of the FAT, in its sectors 0 to 2.
  const std::uint32_t cut = fat.take(300);
  Fat32Card::add_entry(root, "IMG_0001", "JPG", false, cut, static_cast<std::uint32_t>(300 * cb));
  const std::uint32_t whole = fat.take(50);
  Fat32Card::add_entry(root, "IMG_0002", "JPG", false, whole, static_cast<std::uint32_t>(50 * cb));
  const std::uint32_t freed = fat.skip(20);
  Fat32Card::add_long_entry(root, "IMG_0003.JPG", "IMG_0003", "JPG", true, freed,
                            static_cast<std::uint32_t>(20 * cb));
  // A deleted photo whose clusters the first one took again, all of them in FAT sector 1.
  Fat32Card::add_long_entry(root, "DSC_0009.JPG", "DSC_0009", "JPG", true, 200,
                            static_cast<std::uint32_t>(20 * cb));
  fat.put_dir(Fat32Card::kRoot, std::move(root));
  testing::FixtureDir dir;
  const std::string path = dir.path_for("chain.img");
  ASSERT_TRUE(fat.write(path));
  auto written = open_file_source(path);
  ASSERT_TRUE(written.ok());
  auto read = written.value()->read_vec(0, written.value()->size());
  ASSERT_TRUE(read.ok());
  const Bytes image = std::move(read.value());
  ASSERT_EQ(image.size(), kBytes);
  const std::uint64_t fat_at = Fat32Card::kReserved * Fat32Card::kSector;
  const auto boot = parse_fat_boot(std::span(image).first(512));
  ASSERT_TRUE(boot);
  const std::uint64_t fat_bytes = std::uint64_t{boot->fat_size} * 512;
  Volume volume;
  volume.fs = FsKind::Fat32;
  volume.size = kBytes;

  const testing::WalkResult sound =
      testing::walk_volume(walk_fat, std::make_shared<VecSource>(image), volume);
  ASSERT_TRUE(sound.status.ok());
  const auto at = [&](std::uint32_t c) { return fat.cluster_offset(c); };
  EXPECT_THAT(testing::golden_lines(sound.files),
              ElementsAreArray({
                  fmt::format("|IMG_0001.JPG|{}|live|{}+{}|unchecked|-|2021-07-04T09:05:30",
                              300 * cb, at(cut), 300 * cb),
                  fmt::format("|IMG_0002.JPG|{}|live|{}+{}|unchecked|-|2021-07-04T09:05:30",
                              50 * cb, at(whole), 50 * cb),
                  fmt::format("|IMG_0003.JPG|{}|deleted|{}+{}|unchecked|-|2021-07-04T09:05:30",
                              20 * cb, at(freed), 20 * cb),
                  fmt::format("|DSC_0009.JPG|{}|deleted|{}+{}|unchecked|overwritten|"
                              "2021-07-04T09:05:30",
                              20 * cb, at(200), 20 * cb),
              }));

  const std::vector<testing::ByteRange> bad = {
      {fat_at + 512, fat_at + 1024}, {fat_at + fat_bytes + 512, fat_at + fat_bytes + 1024}};
  const testing::WalkResult r =
      testing::walk_volume(walk_fat, testing::worn_card(image, bad), volume);
  ASSERT_TRUE(r.status.ok()) << r.status.error().text();
  // Entries 128 to 255 no copy gives: the chain is known to cluster 128, taken on in order to
  // 255, and followed from 256 to its end.
  EXPECT_THAT(testing::golden_lines(r.files),
              ElementsAreArray({
                  fmt::format("|IMG_0002.JPG|{}|live|{}+{}|unchecked|-|2021-07-04T09:05:30",
                              50 * cb, at(whole), 50 * cb),
                  fmt::format("|IMG_0003.JPG|{}|deleted|{}+{}|unchecked|-|2021-07-04T09:05:30",
                              20 * cb, at(freed), 20 * cb),
                  fmt::format("|DSC_0009.JPG|{}|deleted|{}+{}|unchecked|-|2021-07-04T09:05:30",
                              20 * cb, at(200), 20 * cb),
                  fmt::format("|IMG_0001.JPG|{}|live|{}+{}|damaged|-|2021-07-04T09:05:30", 300 * cb,
                              at(cut), 300 * cb),
              }));
}

// A scan of a card of photos, some deleted and most live, where both FATs fail over the entries
// of the live photos' chains while every photo's data reads. The pass never carves where a live
// walked file starts, so a live photo cut at its first cluster would be found nowhere whole:
// each is taken on past the unknown entries and found whole under its name, and none twice.
TEST(WornFolders, AScanFindsLivePhotosWholePastEntriesNoFatGives) {
  Fat32Card fat(16 * kMiB, 4);
  std::vector<std::uint8_t> root;
  Card card;
  std::set<std::string> live;
  for (int i = 0; i < 12; ++i) {
    const bool deleted = i % 3 == 1;
    const Bytes bytes = photo(3000 + i, 150000 + 20011 * i);
    const std::uint64_t clusters = (bytes.size() + fat.cluster_bytes() - 1) / fat.cluster_bytes();
    const std::uint32_t first = deleted ? fat.skip(clusters) : fat.take(clusters);
    fat.put_data(first, bytes);
    const std::string base = fmt::format("IMG_{:04}", i + 1);
    Fat32Card::add_long_entry(root, base + ".JPG", base, "JPG", deleted, first,
                              static_cast<std::uint32_t>(bytes.size()));
    card.files.push_back({base + ".JPG", "jpg", {fat.cluster_offset(first), bytes.size()}});
    if (!deleted) live.insert(base + ".JPG");
  }
  fat.put_dir(Fat32Card::kRoot, std::move(root));
  card.bytes = fat.image();
  const std::uint64_t fat_at = Fat32Card::kReserved * Fat32Card::kSector;
  const std::uint64_t fat_bytes = std::uint64_t{le32(card.bytes, 36)} * Fat32Card::kSector;
  // Entries 128 to 1,151 of each FAT: the chains of all but the first photo's first clusters.
  const std::vector<Bad> bad = {{fat_at + 512}, {fat_at + fat_bytes + 512}};

  const auto source = worn_source(card.bytes, bad);
  const ScanOutcome run = scan(source, {});
  ASSERT_TRUE(run.status.ok()) << run.status.error().text();
  expect_card_found(card, bad, run.found, true, "live photos past unknown entries");
  for (const Planted& f : card.files) {
    if (!live.contains(f.name)) continue;
    for (const FoundFile& x : run.found) {
      if (x.found_by == FoundBy::QuickScan && x.name == f.name) {
        EXPECT_EQ(x.extents, std::vector<Extent>{f.at}) << f.name;
      }
    }
  }
}

}  // namespace
}  // namespace tsn
