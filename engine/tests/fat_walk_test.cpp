#include "engine/internal/fat_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "engine/internal/exfat_walk.h"
#include "engine/tests/fs_fixture.h"
#include "engine/volumes.h"

namespace tsn {
namespace {

using ::testing::ElementsAreArray;
using testing::golden_lines;
using testing::open_fixture;
using testing::WalkResult;

WalkResult walk_first_volume(const SharedSource& source, ScanFlag* stop_after_first = nullptr) {
  return testing::walk_found_volume(walk_fat, source, 0, stop_after_first);
}

WalkResult walk_fixture(const std::string& kind) {
  return walk_first_volume(open_fixture(kind));
}

// ---- names ------------------------------------------------------------------------------

std::span<const std::uint8_t> bytes_of(const char* text) {
  return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

TEST(DecodeShortName, Table) {
  struct Case {
    const char* name11;
    std::uint8_t case_byte;
    bool deleted;
    const char* want;
  };
  const Case cases[] = {
      {"IMG_0001JPG", 0, false, "IMG_0001.JPG"},   {"README     ", 0, false, "README"},
      {"NOTES   TXT", 0x08, false, "notes.TXT"},   {"NOTES   TXT", 0x18, false, "notes.txt"},
      {"\xE5MG_0002JPG", 0, true, "_MG_0002.JPG"}, {"CAF\xC9    JPG", 0, false, "CAF_.JPG"},
      {"A\tB     \r  ", 0, false, "A\tB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_short_name(bytes_of(c.name11), c.case_byte, c.deleted), c.want) << c.want;
  }
}

TEST(RestoreDeletedName, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    bool is_dir;
    const char* want;
  };
  const Case cases[] = {
      {"_MG_0002.JPG", {"IMG_0001.JPG"}, false, "IMG_0002.JPG"},
      {"_MG_0002.JPG", {}, false, "_MG_0002.JPG"},
      {"_MG_0002.JPG", {"_MG_0001.JPG", "DSC_0001.JPG", "IMG_1.JPG"}, false, "_MG_0002.JPG"},
      {"_MG_0002.JPG", {"ÉMG_0001.JPG"}, false, "_MG_0002.JPG"},
      {"_MG_0002.JP", {"ÉMG_0001.J"}, false, "ÉMG_0002.JP"},
      {"_00PHOTO", {}, true, "100PHOTO"},
      {"_00PHOTO", {"200PHOTO"}, true, "200PHOTO"},
      {"_0012345", {}, false, "_0012345"},
      {"_0PHOTO", {}, true, "_0PHOTO"},
      {"_AB", {"XAB"}, false, "_AB"},
      {"IMG_0001.JPG", {"XMG_0001.JPG"}, false, "IMG_0001.JPG"},
      {"", {"X"}, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore_deleted_name(c.name, c.candidates, c.is_dir), c.want) << c.name;
  }
}

// The index answers as a search through every live name in order does, for every short name a
// deleted entry can decode to.
TEST(LiveNameIndex, GuessesAsTheSearchThroughEveryName) {
  const std::vector<std::string> live = {
      "_MG_0001.JPG",
      "IMG_1.JPG",
      "ÉMG_0001.J",
      "DSC_0001.JPG",
      "IMG_0001.JPG",
      "XMG_0009.JPG",
      "AB",
      "MVI_0001.MOV",
      "\xFFVI_0002.MOV",
      "Holiday photos 2019.jpg",
      "é",
      "éAB",
      "XéA",
      "100PHOTO",
      "200PHOTO",
  };
  const std::vector<std::string> deleted = {
      "_MG_0002.JPG", "_MG_0002.JP", "_SC_0002.JPG", "_VI_0002.MOV", "_00PHOTO", "_AB", "_é",
      "_éA",          "_MG_1.JPG",   "_G_00.JPG",    "IMG_0003.JPG", "_",        "",
  };
  LiveNameIndex index;
  for (const std::string& name : live) index.add(name);
  for (const std::string& name : deleted) {
    EXPECT_EQ(index.restore(name), restore_deleted_name(name, live, false)) << name;
  }
  // Which name comes first decides the guess.
  EXPECT_EQ(index.restore("_MG_0002.JPG"), "IMG_0002.JPG");
  LiveNameIndex reversed;
  for (auto it = live.rbegin(); it != live.rend(); ++it) reversed.add(*it);
  EXPECT_EQ(reversed.restore("_MG_0002.JPG"), "XMG_0002.JPG");
}

// ---- directory entries ------------------------------------------------------------------

using Entry = std::array<std::uint8_t, 32>;

Entry short_entry(const char* name11, std::uint8_t attr, std::uint32_t first, std::uint32_t size) {
  Entry e{};
  std::memcpy(e.data(), name11, 11);
  e[11] = attr;
  e[20] = (first >> 16) & 0xFF;
  e[21] = first >> 24;
  e[26] = first & 0xFF;
  e[27] = (first >> 8) & 0xFF;
  for (int k = 0; k < 4; ++k) e[28 + k] = (size >> (8 * k)) & 0xFF;
  // 2021-07-04 09:05:30
  const std::uint16_t time = (9 << 11) | (5 << 5) | 15;
  const std::uint16_t date = ((2021 - 1980) << 9) | (7 << 5) | 4;
  e[22] = time & 0xFF;
  e[23] = time >> 8;
  e[24] = date & 0xFF;
  e[25] = date >> 8;
  return e;
}

std::uint8_t checksum(const char* name11) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) +
                                    static_cast<std::uint8_t>(name11[i]));
  }
  return sum;
}

// One long-name part holding up to 13 characters of `text` from `from`.
Entry lfn_part(std::u16string_view text, std::size_t from, std::uint8_t order, std::uint8_t sum) {
  Entry e{};
  e[0] = order;
  e[11] = 0x0F;
  e[13] = sum;
  static constexpr std::array<std::size_t, 13> offs = {1,  3,  5,  7,  9,  14, 16,
                                                       18, 20, 22, 24, 28, 30};
  for (std::size_t k = 0; k < 13; ++k) {
    const std::size_t i = from + k;
    const char16_t u = i < text.size() ? text[i] : (i == text.size() ? 0 : 0xFFFF);
    e[offs[k]] = u & 0xFF;
    e[offs[k] + 1] = u >> 8;
  }
  return e;
}

Bytes dir_bytes(std::initializer_list<Entry> entries) {
  Bytes b;
  for (const Entry& e : entries) b.insert(b.end(), e.begin(), e.end());
  b.resize(b.size() + 64, 0);
  return b;
}

std::vector<std::string> names_of(const std::vector<FatEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.first_char_lost ? " (lost)" : ""));
  return names;
}

TEST(ParseFatDir, LongNamesAndTheirChecksums) {
  const char* shortname = "HOLIDA~1JPG";
  const std::u16string_view name = u"Holiday at the sea.jpg";
  const std::uint8_t sum = checksum(shortname);
  Entry deleted_short = short_entry(shortname, 0x20, 5, 100);
  deleted_short[0] = 0xE5;
  Entry deleted_p2 = lfn_part(name, 13, 0x42, sum);
  Entry deleted_p1 = lfn_part(name, 0, 0x01, sum);
  deleted_p2[0] = deleted_p1[0] = 0xE5;
  const Bytes bytes = dir_bytes({
      short_entry("CARD       ", 0x08, 0, 0),  // volume label
      short_entry(".          ", 0x10, 3, 0),
      short_entry("..         ", 0x10, 0, 0),
      lfn_part(name, 13, 0x42, sum),
      lfn_part(name, 0, 0x01, sum),
      short_entry(shortname, 0x20, 5, 100),
      // A part rewritten elsewhere: its checksum no longer matches, the short name stands.
      lfn_part(name, 13, 0x42, sum),
      lfn_part(name, 0, 0x01, static_cast<std::uint8_t>(sum + 1)),
      short_entry(shortname, 0x20, 6, 100),
      // Deleting changes the checksummed first byte; the long name is trusted regardless.
      deleted_p2,
      deleted_p1,
      deleted_short,
      short_entry("\xE5MG_0002JPG", 0x20, 7, 100),
      short_entry("\x05"
                  "AFE    JPG",
                  0x20, 8, 100),
  });
  EXPECT_THAT(names_of(parse_fat_dir(bytes)),
              ElementsAreArray({"Holiday at the sea.jpg", "HOLIDA~1.JPG", "Holiday at the sea.jpg",
                                "_MG_0002.JPG (lost)", "_AFE.JPG"}));
  const auto entries = parse_fat_dir(bytes);
  EXPECT_EQ(entries[0].modified, "2021-07-04T09:05:30");
  EXPECT_EQ(entries[0].first_cluster, 5u);
  EXPECT_EQ(entries[2].deleted, true);
}

TEST(ParseFatDir, ZeroEntryEndsTheDirectory) {
  Bytes bytes = dir_bytes({short_entry("A       JPG", 0x20, 5, 1)});
  const Entry after = short_entry("B       JPG", 0x20, 6, 1);
  bytes.insert(bytes.end(), after.begin(), after.end());
  EXPECT_THAT(names_of(parse_fat_dir(bytes)), ElementsAreArray({"A.JPG"}));
}

// A directory read past sectors that did not read: an entry that meets one is lost, and so are
// the long-name parts pending before it, which a deleted entry after it would otherwise take
// without their checksum; the zeros there do not end the directory.
TEST(ParseFatDir, AnEntryThatDidNotReadIsLostAlone) {
  const char* shortname = "HOLIDA~1JPG";
  const std::u16string_view name = u"Holiday at the sea.jpg";
  const std::uint8_t sum = checksum(shortname);
  const std::u16string_view other = u"Lost and gone.jpg";
  const std::uint8_t other_sum = checksum("LOSTAN~1JPG");
  const Bytes bytes = dir_bytes({
      short_entry("A       JPG", 0x20, 5, 1),
      lfn_part(name, 13, 0x42, sum),
      lfn_part(name, 0, 0x01, sum),  // 64 to 95: did not read
      short_entry(shortname, 0x20, 6, 100),
      lfn_part(other, 13, 0x42, other_sum),
      lfn_part(other, 0, 0x01, other_sum),
      short_entry("LOSTAN~1JPG", 0x20, 7, 100),  // 192 to 223: did not read
      short_entry("\xE5MG_0002JPG", 0x20, 8, 100),
      Entry{},  // 256 to 287: did not read, zeros
      short_entry("B       JPG", 0x20, 9, 1),
  });
  EXPECT_THAT(names_of(parse_fat_dir(bytes)),
              ElementsAreArray(
                  {"A.JPG", "Holiday at the sea.jpg", "Lost and gone.jpg", "_MG_0002.JPG (lost)"}));
  const std::vector<Stretch> unread = {{70, 80}, {192, 224}, {256, 288}};
  EXPECT_THAT(names_of(parse_fat_dir(bytes, unread)),
              ElementsAreArray({"A.JPG", "HOLIDA~1.JPG", "_MG_0002.JPG (lost)", "B.JPG"}));
  // A stretch past the directory's end costs nothing.
  const std::vector<Stretch> past_the_end = {{320, 512}};
  EXPECT_THAT(names_of(parse_fat_dir(bytes, past_the_end)),
              ElementsAreArray(
                  {"A.JPG", "Holiday at the sea.jpg", "Lost and gone.jpg", "_MG_0002.JPG (lost)"}));
}

// ---- whole volumes ----------------------------------------------------------------------

// Golden tables: folder | name | size | deleted | extents | condition | overwritten | modified.
// Live files agree with an independent reader (sleuthkit's fls and istat) on these images.
const std::vector<std::string> kFat32Card = {
    "|notes.txt|300|live|721920+300|unchecked|-|2022-02-02T22:22:22",
    "|MISMAT~1.JPG|1152|live|722432+1152|unchecked|-|2022-03-03T03:03:04",
    "DCIM/"
    "100PHOTO|IMG_0004.JPG|25980|live|666112+1536,668672+24444|unchecked|-|2021-05-06T07:08:10",
    "DCIM/100PHOTO|IMG_0001.JPG|3151|live|693248+3151|unchecked|-|2021-07-04T09:05:30",
    "DCIM/100PHOTO|IMG_0003.JPG|3187|live|700416+3187|unchecked|-|2021-07-04T09:07:02",
    "DCIM/100PHOTO|Holiday at the sea.jpg|4825|live|704000+4825|unchecked|-|2021-08-01T12:00:00",
    "DCIM/100PHOTO|Café crème.jpg|1727|live|709120+1727|unchecked|-|2021-08-02T12:00:00",
    "DCIM/100PHOTO|写真.png|182|live|711168+182|unchecked|-|2021-08-03T12:00:00",
    "DCIM/100PHOTO|Deleted long name.jpg|2499|deleted|713216+2499|unchecked|-|2021-08-04T12:00:00",
    "Notes|part-a.txt|1124|live|664576+1124|unchecked|-|2020-01-02T03:04:06",
    "Notes|part-c.txt|522|live|667648+522|unchecked|-|2020-01-02T03:04:10",
    "Old trip|Beach day.jpg|2644|deleted|717312+2644|unchecked|-|2018-06-07T08:09:10",
    "DCIM/100PHOTO|IMG_0002.JPG|3159|deleted|696832+3159|unchecked|-|2021-07-04T09:06:00",
    "Notes|part-b.txt|1224|deleted|666112+1224|unchecked|overwritten|2020-01-02T03:04:08",
    "DCIM/101CANON|IMG_0100.JPG|1479|deleted|715776+1479|unchecked|-|2019-03-03T03:03:04",
    "Old trip|_UNSET.JPG|1182|deleted|720384+1182|unchecked|-|2018-06-07T08:09:12",
};

const std::vector<std::string> kFat16Card = {
    "|notes.txt|300|live|169984+300|unchecked|-|2022-02-02T22:22:22",
    "|MISMAT~1.JPG|1152|live|172032+1152|unchecked|-|2022-03-03T03:03:04",
    "DCIM/"
    "100PHOTO|IMG_0004.JPG|25980|live|100352+6144,110592+19836|unchecked|-|2021-05-06T07:08:10",
    "DCIM/100PHOTO|IMG_0001.JPG|3151|live|131072+3151|unchecked|-|2021-07-04T09:05:30",
    "DCIM/100PHOTO|IMG_0003.JPG|3187|live|139264+3187|unchecked|-|2021-07-04T09:07:02",
    "DCIM/100PHOTO|Holiday at the sea.jpg|4825|live|143360+4825|unchecked|-|2021-08-01T12:00:00",
    "DCIM/100PHOTO|Café crème.jpg|1727|live|149504+1727|unchecked|-|2021-08-02T12:00:00",
    "DCIM/100PHOTO|写真.png|182|live|151552+182|unchecked|-|2021-08-03T12:00:00",
    "DCIM/100PHOTO|Deleted long name.jpg|2499|deleted|157696+2499|unchecked|-|2021-08-04T12:00:00",
    "Notes|part-a.txt|4196|live|94208+4196|unchecked|-|2020-01-02T03:04:06",
    "Notes|part-c.txt|2058|live|106496+2058|unchecked|-|2020-01-02T03:04:10",
    "Old trip|Beach day.jpg|2644|deleted|163840+2644|unchecked|-|2018-06-07T08:09:10",
    "DCIM/100PHOTO|IMG_0002.JPG|3159|deleted|135168+3159|unchecked|-|2021-07-04T09:06:00",
    "Notes|part-b.txt|4296|deleted|100352+4296|unchecked|overwritten|2020-01-02T03:04:08",
    "DCIM/101CANON|IMG_0100.JPG|1479|deleted|161792+1479|unchecked|-|2019-03-03T03:03:04",
    "Old trip|_UNSET.JPG|1182|deleted|167936+1182|unchecked|-|2018-06-07T08:09:12",
};

TEST(WalkFat, Fat32CardGolden) {
  auto r = walk_fixture("fat32");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files), ElementsAreArray(kFat32Card));
}

TEST(WalkFat, Fat16CardGolden) {
  auto r = walk_fixture("fat16");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files), ElementsAreArray(kFat16Card));
}

// Shows on both cards: the fragmented photo spans two extents, the deleted note whose space it
// took is likely overwritten, deleted short names come last with their first character
// guessed, a mismatched long name gives way to the short name, clutter is never listed.
TEST(WalkFat, CardsReportLiveBeforeDeletedFolders) {
  auto r = walk_fixture("fat32");
  std::size_t last_live = 0, first_in_deleted_folder = r.files.size();
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    if (!r.files[i].deleted) last_live = i;
    if (!r.files[i].folder.empty() && r.files[i].folder.names()[0] == "Old trip") {
      first_in_deleted_folder = std::min(first_in_deleted_folder, i);
    }
  }
  EXPECT_LT(last_live, first_in_deleted_folder);
}

TEST(WalkFat, StopEndsTheWalkWithoutDeferredFiles) {
  auto source = open_fixture("fat32");
  ASSERT_TRUE(source);
  ScanFlag stop{false};
  auto r = walk_first_volume(source, &stop);
  EXPECT_TRUE(r.status.ok());
  // The flag is looked at before each entry, and the deleted short names saved for the end
  // are dropped.
  EXPECT_THAT(golden_lines(r.files), ElementsAreArray({kFat32Card[0]}));
}

// Stop set as the first file is reported ends either walk there, in the middle of the root.
TEST(Walks, StopTakesEffectInsideADirectory) {
  struct Case {
    const char* fixture;
    testing::WalkFn walk;
  };
  for (const Case& c : {Case{"fat16", walk_fat}, Case{"exfat", walk_exfat}}) {
    SCOPED_TRACE(c.fixture);
    ScanFlag stop{false};
    const WalkResult r = testing::walk_found_volume(c.walk, open_fixture(c.fixture), 0, &stop);
    EXPECT_EQ(r.files.size(), 1u);
  }
}

// A deleted folder before a live one in the same directory, whose first cluster the live
// folder now owns: the live folder's photos stay live and under their own folder.
TEST(WalkFat, LiveFolderKeepsAClusterADeletedFolderOnceStartedAt) {
  auto r = walk_fixture("fat32-reused-folder");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files),
              ElementsAreArray({
                  "NEWTRIP|x.jpg|1465|live|664576+1465|unchecked|-|2021-01-01T10:00:00",
                  "NEWTRIP|y.jpg|1481|live|666112+1481|unchecked|-|2021-01-01T10:00:02",
              }));
}

// A small card in the FAT32 layout with fewer than 65,525 clusters has its files listed.
TEST(WalkFat, SmallFat32CardIsWalked) {
  auto r = walk_fixture("fat32-small");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files),
              ElementsAreArray({
                  "|readme.txt|700|live|664576+700|unchecked|-|2021-01-01T01:01:04",
                  "DCIM|IMG_0001.JPG|1750|live|662528+1750|unchecked|-|2021-01-01T01:01:02",
              }));
}

// A folder entry pointing back at the FAT32 root does not list the root's files again.
TEST(WalkFat, EntryPointingAtTheRootIsNotWalked) {
  auto r = walk_fixture("fat32-root-loop");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files),
              ElementsAreArray({
                  "|IMG_0001.JPG|1458|live|662528+1458|unchecked|-|2021-01-01T10:00:00",
              }));
}

// A boot sector asking for a FAT of gigabytes on a small image costs no buffer of that size,
// in either file system: FAT32 sizes that put the data area past the volume end the walk; an
// exFAT cluster count past the volume is cut to what it holds, and its files are listed.
TEST(Walks, HugeFatFromTheBootSectorCostsNoHugeBuffer) {
  struct Case {
    const char* fixture;
    FsKind fs;
    testing::WalkFn walk;
    std::size_t files;
  };
  for (const Case& c : {Case{"fat32-huge-fat", FsKind::Fat32, walk_fat, 0},
                        Case{"exfat-huge-fat", FsKind::ExFat, walk_exfat, 2}}) {
    SCOPED_TRACE(c.fixture);
    auto image = open_fixture(c.fixture);
    ASSERT_TRUE(image);
    auto source = std::make_shared<testing::GuardedSource>(image, 64 << 20);
    Volume volume;
    volume.fs = c.fs;
    volume.size = source->size();
    const WalkResult r = testing::walk_volume(c.walk, source, volume);
    EXPECT_EQ(r.status.ok(), c.files != 0);
    if (!r.status.ok()) {
      EXPECT_TRUE(r.status.error().is_end_of_data());
    }
    EXPECT_EQ(r.files.size(), c.files);
  }
}

TEST(WalkFat, PartitionIsWalkedAtItsOffset) {
  auto r = walk_fixture("mbr");
  ASSERT_TRUE(r.status.ok());
  EXPECT_THAT(golden_lines(r.files),
              ElementsAreArray({
                  "|readme.txt|700|live|1103872+700|unchecked|-|2021-01-01T01:01:04",
                  "DCIM|IMG_0001.JPG|1739|live|1101824+1739|unchecked|-|2021-01-01T01:01:02",
              }));
}

// ---- a worn card -------------------------------------------------------------------------

// Sectors [from, to) of FAT number `fat`, or of the volume itself for kVolume.
struct BadSectors {
  int fat;
  std::uint64_t from;
  std::uint64_t to;
};
constexpr int kVolume = -1;

// Where a card keeps its FATs, from its boot sector.
struct FatPlace {
  std::uint64_t first_fat = 0;
  std::uint64_t fat_bytes = 0;

  std::uint64_t start(int fat) const { return fat == kVolume ? 0 : first_fat + fat * fat_bytes; }
  testing::ByteRange range(const BadSectors& bad) const {
    return {start(bad.fat) + bad.from * 512, start(bad.fat) + bad.to * 512};
  }
};

FatPlace fat_place(std::span<const std::uint8_t> image) {
  const auto boot = parse_fat_boot(image.first(512));
  if (!boot) return {};
  return {std::uint64_t{boot->reserved_sectors} * boot->bytes_per_sector,
          std::uint64_t{boot->fat_size} * boot->bytes_per_sector};
}

// FAT32's mirroring flags, in the boot sector and its backup alike.
void set_fat32_ext_flags(Bytes& image, std::uint16_t flags) {
  for (std::size_t at : {0, 6 * 512}) {
    image[at + 40] = flags & 0xFF;
    image[at + 41] = flags >> 8;
  }
}

// The FAT32 card when the first 4 sectors of the only current FAT do not read: every entry of
// clusters 0 to 511, where all its chains lie, is unknown. Once the live tree is walked, each live
// file whose chain needs those entries is taken on from its first cluster through the clusters
// after it, as far as its size and never into another live file's first cluster; it is listed
// then, damaged. All come back whole but the fragmented photo, which stops where the note that
// follows its first piece begins. Folders keep their first cluster, so the photo folder's second
// cluster, which holds the deleted long name, is lost; deleted files come back as they are on a
// sound card, except that the note no one can tell was written over is not said to be.
const std::vector<std::string> kFat32CardFatUnknown = {
    "|notes.txt|300|live|721920+300|unchecked|-|2022-02-02T22:22:22",
    "DCIM/100PHOTO|写真.png|182|live|711168+182|unchecked|-|2021-08-03T12:00:00",
    "|MISMAT~1.JPG|1152|live|722432+1152|damaged|-|2022-03-03T03:03:04",
    "DCIM/100PHOTO|IMG_0004.JPG|25980|live|666112+1536|damaged|-|2021-05-06T07:08:10",
    "DCIM/100PHOTO|IMG_0001.JPG|3151|live|693248+3151|damaged|-|2021-07-04T09:05:30",
    "DCIM/100PHOTO|IMG_0003.JPG|3187|live|700416+3187|damaged|-|2021-07-04T09:07:02",
    "DCIM/100PHOTO|Holiday at the sea.jpg|4825|live|704000+4825|damaged|-|2021-08-01T12:00:00",
    "DCIM/100PHOTO|Café crème.jpg|1727|live|709120+1727|damaged|-|2021-08-02T12:00:00",
    "Notes|part-a.txt|1124|live|664576+1124|damaged|-|2020-01-02T03:04:06",
    "Notes|part-c.txt|522|live|667648+522|damaged|-|2020-01-02T03:04:10",
    "Old trip|Beach day.jpg|2644|deleted|717312+2644|unchecked|-|2018-06-07T08:09:10",
    "DCIM/100PHOTO|IMG_0002.JPG|3159|deleted|696832+3159|unchecked|-|2021-07-04T09:06:00",
    "Notes|part-b.txt|1224|deleted|666112+1224|unchecked|-|2020-01-02T03:04:08",
    "DCIM/101CANON|IMG_0100.JPG|1479|deleted|715776+1479|unchecked|-|2019-03-03T03:03:04",
    "Old trip|_UNSET.JPG|1182|deleted|720384+1182|unchecked|-|2018-06-07T08:09:12",
};

// What a walk of a card still gives once some of its sectors no longer read. FAT keeps its table
// twice: a piece of one copy that does not read is read whole from the other, unless FAT32 was
// told to keep the copies apart; then only the active one is current. A sector that no current
// copy reads leaves its entries unknown and ends nothing.
TEST(WalkFat, UnreadableSectorsOfAWornCard) {
  // The photo folder's entries lie in its clusters 5 and 101, sectors 1,295 and 1,391 of the card.
  const auto without = [](std::initializer_list<std::string_view> names) {
    std::vector<std::string> lines;
    for (const std::string& line : kFat32Card) {
      if (std::none_of(names.begin(), names.end(), [&](std::string_view name) {
            return line.find(fmt::format("|{}|", name)) != std::string::npos;
          })) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  // Its first cluster gone: the photos listed in it, and the long name of the clutter whose
  // short entry lies in the second cluster, which is then listed under that short name. With
  // the live IMG_ names gone, a deleted short name elsewhere keeps its lost first character.
  std::vector<std::string> first_photo_cluster =
      without({"IMG_0004.JPG", "IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG",
               "Holiday at the sea.jpg", "Café crème.jpg", "写真.png"});
  first_photo_cluster.insert(
      first_photo_cluster.begin() + 2,
      "DCIM/100PHOTO|_IMG_0~1.JPG|64|live|711680+64|unchecked|-|2021-08-03T12:00:00");
  std::replace(first_photo_cluster.begin(), first_photo_cluster.end(),
               std::string("DCIM/101CANON|IMG_0100.JPG|1479|deleted|715776+1479|unchecked|-|"
                           "2019-03-03T03:03:04"),
               std::string("DCIM/101CANON|_MG_0100.JPG|1479|deleted|715776+1479|unchecked|-|"
                           "2019-03-03T03:03:04"));
  struct Case {
    const char* what;
    const char* kind;
    // The card's own mirroring flags, where the case sets them.
    std::optional<std::uint16_t> ext_flags;
    // Random bytes over the first 8 sectors of FAT 0: a copy left stale.
    bool stale_first_fat;
    std::vector<BadSectors> bad;
    // Nothing when the walk ends with the read error.
    std::optional<std::vector<std::string>> files;
  };
  const Case cases[] = {
      {"boot sector", "fat32", {}, false, {{kVolume, 0, 1}}, kFat32Card},
      {"the photo folder's second cluster",
       "fat32",
       {},
       false,
       {{kVolume, 1391, 1392}},
       without({"Deleted long name.jpg"})},
      {"the photo folder's first cluster",
       "fat32",
       {},
       false,
       {{kVolume, 1295, 1296}},
       first_photo_cluster},
      // The FAT16 root is a fixed stretch of 32 sectors, the first of them holding its entries.
      {"a sector of the FAT16 root past its entries",
       "fat16",
       {},
       false,
       {{kVolume, 140, 141}},
       kFat16Card},
      {"first sectors of FAT 0", "fat32", {}, false, {{0, 0, 4}}, kFat32Card},
      {"first sectors of FAT 0 on FAT16", "fat16", {}, false, {{0, 0, 4}}, kFat16Card},
      {"first sectors of FAT 0 and another sector of FAT 1",
       "fat32",
       {},
       false,
       {{0, 0, 4}, {1, 5, 6}},
       kFat32Card},
      // Entries 128 to 255, of clusters no chain passes through.
      {"one sector of both FATs", "fat32", {}, false, {{0, 1, 2}, {1, 1, 2}}, kFat32Card},
      {"mirroring off, FAT 1 active, FAT 0 stale", "fat32", 0x81, true, {}, kFat32Card},
      {"mirroring off, FAT 1 active: first sectors of FAT 1",
       "fat32",
       0x81,
       false,
       {{1, 0, 4}},
       kFat32CardFatUnknown},
      {"mirroring off, FAT 0 active: first sectors of FAT 0",
       "fat32",
       0x80,
       false,
       {{0, 0, 4}},
       kFat32CardFatUnknown},
      // Bits 0 to 3 name the active FAT only once bit 7 turns mirroring off.
      {"mirroring on, FAT 1 named: first sectors of FAT 0",
       "fat32",
       0x01,
       false,
       {{0, 0, 4}},
       kFat32Card},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = testing::fixture_bytes(c.kind);
    ASSERT_GE(image.size(), 512u);
    const FatPlace place = fat_place(image);
    ASSERT_NE(place.fat_bytes, 0u);
    if (c.ext_flags) set_fat32_ext_flags(image, *c.ext_flags);
    if (c.stale_first_fat) {
      const Bytes stale = carve_test::noise(8 * 512, 41);
      std::copy(stale.begin(), stale.end(), image.begin() + place.start(0));
    }
    std::vector<testing::ByteRange> bad;
    for (const BadSectors& b : c.bad) bad.push_back(place.range(b));
    const WalkResult r = walk_first_volume(testing::worn_card(std::move(image), bad));
    testing::expect_worn_walk(r, c.files);
  }
}

}  // namespace
}  // namespace tsn
