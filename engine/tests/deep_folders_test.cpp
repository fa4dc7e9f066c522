// Folder paths held once however deep a card's folders go, and cut where no recovered path
// could hold them: a chain of folders tens of thousands deep, full-length names in deep
// exFAT folders, and folders of many entries.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/internal/exfat_walk.h"
#include "engine/internal/fat_walk.h"
#include "engine/tests/deep_cards.h"
#include "engine/tests/fs_fixture.h"
#include "engine/tests/limited_child.h"
#include "engine/volumes.h"

namespace tsn {
namespace {

using carve_test::kAddressLimitWorks;
using carve_test::passes_within;
using testing::fixture_dir;
using testing::WalkFn;

// ---- the path itself ----------------------------------------------------------------------

TEST(FolderPath, KeepsFoldersUpToItsLimitAndCutsThereForGood) {
  const std::string half(FolderPath::kMaxFolderBytes / 2 - 1, 'a');
  const FolderPath two = FolderPath{}.child(half).child(half);
  EXPECT_EQ(two.size(), 2u);  // exactly at the limit, separators counted
  EXPECT_FALSE(two.cut());

  const FolderPath over = FolderPath{}.child(half).child(half + "b");
  EXPECT_EQ(over.names(), std::vector<std::string>{half});
  EXPECT_TRUE(over.cut());
  // A shorter name below the folder left out never takes its place.
  EXPECT_EQ(over.child("c").names(), std::vector<std::string>{half});

  const FolderPath first = FolderPath{}.child(std::string(FolderPath::kMaxFolderBytes, 'x'));
  EXPECT_TRUE(first.empty());
  EXPECT_TRUE(first.cut());
}

TEST(FolderPath, ChildrenShareTheirParentAndCompareByName) {
  const FolderPath dcim = FolderPath{}.child("DCIM");
  const FolderPath a = dcim.child("100CANON");
  const FolderPath b = dcim.child("101CANON");
  EXPECT_TRUE(a.prefix(1).same_node(dcim));
  EXPECT_TRUE(b.prefix(1).same_node(dcim));
  EXPECT_EQ(a.names(), (std::vector<std::string>{"DCIM", "100CANON"}));

  const FolderPath apart{"DCIM", "100CANON"};
  EXPECT_FALSE(apart.same_node(a));
  EXPECT_EQ(apart, a);
  EXPECT_NE(a, b);
  EXPECT_NE(a, dcim);
  EXPECT_EQ(FolderPath{}, FolderPath(std::vector<std::string>{}));
  // A cut path and the same names read back uncut are one path.
  const std::string long_name(FolderPath::kMaxFolderBytes, 'x');
  EXPECT_EQ(dcim.child(long_name), dcim);
  EXPECT_EQ(a.prefix(5), a);
  EXPECT_TRUE(a.prefix(0).empty());
}

// ---- walks --------------------------------------------------------------------------------

struct Bottom {
  std::size_t files = 0;
  // How many different folder paths the files were reported in, and the one of the first.
  std::size_t paths = 0;
  FolderPath first;
};

// Walks the card's first volume, holding every reported file as the scan would, and answers
// what the files' folders look like.
Bottom walk_holding_files(WalkFn walk, const std::string& image) {
  Bottom out;
  auto source = open_file_source(image);
  if (!source.ok()) return out;
  auto volumes = find_volumes(*source.value());
  if (!volumes.ok() || volumes.value().empty()) return out;
  std::vector<FoundFile> held;
  std::set<std::vector<std::string>> paths;
  std::vector<FolderPath> seen;
  std::uint64_t ids = 0;
  ScanFlag stop{false};
  const Status status = walk(source.value(), volumes.value().front(), ids, stop, [&](ScanEvent e) {
    FoundFile f = std::get<scan_event::Found>(std::move(e)).file;
    if (seen.empty() || !seen.back().same_node(f.folder)) seen.push_back(f.folder);
    held.push_back(std::move(f));
  });
  if (!status.ok()) return out;
  out.files = held.size();
  for (const FolderPath& p : seen) paths.insert(p.names());
  out.paths = paths.size();
  if (!held.empty()) out.first = held.front().folder;
  return out;
}

std::string deep_chain_card(std::uint32_t depth, std::uint32_t files) {
  const std::string path = fixture_dir().path_for("deep-" + std::to_string(depth) + ".img");
  EXPECT_TRUE(testing::write_deep_chain_card(path, depth, files));
  return path;
}

// Each of thousands of files below a chain of folders as deep as a card can hold is listed in
// the deepest folder a recovered path can hold, one path for all of them; 40,000 folders deep
// needs no more memory than 10,000.
TEST(DeepFolders, ChainOfFoldersIsCutOnceAndSharedByItsFiles) {
  for (const std::uint32_t depth : {10'000u, 40'000u}) {
    SCOPED_TRACE(depth);
    const std::string image = deep_chain_card(depth, 5'000);
    const Bottom bottom = walk_holding_files(walk_fat, image);
    EXPECT_EQ(bottom.files, 5'000u);
    EXPECT_EQ(bottom.paths, 1u);
    EXPECT_TRUE(bottom.first.cut());
    // "D" and its separator: two bytes a folder.
    EXPECT_EQ(bottom.first.names(), std::vector<std::string>(FolderPath::kMaxFolderBytes / 2, "D"));
    if (kAddressLimitWorks) {
      // Copies of the whole path for each file took gigabytes here.
      EXPECT_TRUE(passes_within(
          96ull << 20, [&] { return walk_holding_files(walk_fat, image).files == 5'000u; }));
    }
  }
}

// The files of each folder share its path, whatever their number.
TEST(DeepFolders, ManyEntriesShareTheirFolders) {
  const std::string image = fixture_dir().path_for("many.img");
  ASSERT_TRUE(testing::write_many_entries_card(image, 100, 1'000));
  const Bottom bottom = walk_holding_files(walk_fat, image);
  EXPECT_EQ(bottom.files, 100'000u);
  EXPECT_EQ(bottom.paths, 100u);
  EXPECT_EQ(bottom.first.size(), 1u);
  EXPECT_FALSE(bottom.first.cut());
}

// Names of 255 CJK characters take 765 bytes each: the first folder is kept, and the files
// nineteen folders further down are listed in it, all with one path.
TEST(DeepFolders, FullLengthExfatNamesInDeepFolders) {
  const std::string image = fixture_dir().image("exfat-deep-cjk");
  ASSERT_FALSE(image.empty());
  const Bottom bottom = walk_holding_files(walk_exfat, image);
  EXPECT_EQ(bottom.files, 20'000u);
  EXPECT_EQ(bottom.paths, 1u);
  ASSERT_EQ(bottom.first.size(), 1u);
  EXPECT_EQ(bottom.first.names().front().size(), 255u * 3);
  EXPECT_TRUE(bottom.first.cut());
  if (kAddressLimitWorks) {
    EXPECT_TRUE(passes_within(
        96ull << 20, [&] { return walk_holding_files(walk_exfat, image).files == 20'000u; }));
  }
}

}  // namespace
}  // namespace tsn
