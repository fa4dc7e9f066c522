// Live files whose chains run through entries of the FAT that no copy reads, on FAT32 and exFAT
// alike: where such a chain goes on is taken to be the next clusters in order, as a camera writes,
// until the table speaks again, and the run stops where the card shows that the file cannot go
// on: a free or bad entry, another live file, or the file's size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/internal/exfat_walk.h"
#include "engine/internal/fat_walk.h"
#include "engine/tests/deep_cards.h"
#include "engine/tests/fs_fixture.h"
#include "engine/volumes.h"

namespace tsn {
namespace {

using testing::Fat32Card;
using ::testing::UnorderedElementsAreArray;

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kCardBytes = 1 << 20;
// Both cards keep a cluster a sector long and 4-byte FAT entries: a sector of the FAT holds
// the entries of 128 clusters.
constexpr std::uint64_t kEntriesPerSector = kSector / 4;

// Clusters [first, first + count).
struct Run {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

// A photo on the card, where its data lies and where a walk of the worn card finds it.
struct Photo {
  const char* what;
  const char* base;
  bool deleted = false;
  // In the folder DCIM, which the walk reads after the root.
  bool in_folder = false;
  // exFAT keeps no chain for it: it needs no FAT.
  bool contiguous = false;
  std::vector<Run> runs;
  // What the walk of the worn card gives back, damaged when live and read through a chain.
  std::vector<Run> found;
};

// FAT sectors 1, 3, 5 and 7 of every copy do not read: the entries of clusters 128 to 255, 384
// to 511, 640 to 767 and 896 to 1,023 are unknown.
constexpr std::uint64_t kBadFatSectors[] = {1, 3, 5, 7};
// Its entry marks it bad, and it is the first cluster past unknown entries.
constexpr std::uint32_t kBadCluster = 768;
constexpr std::uint32_t kFolderCluster = 3;

const std::vector<Photo> kPhotos = {
    {"from known entries into unknown ones, stopping at its size before a deleted photo's space",
     "IMG_0001",
     false,
     false,
     false,
     {{100, 110}},
     {{100, 110}}},
    {"deleted, its entries unknown", "DSC_0001", true, false, false, {{210, 30}}, {{210, 30}}},
    {"its entries unknown from its first on, and known again past them",
     "IMG_0002",
     false,
     false,
     false,
     {{240, 60}},
     {{240, 60}}},
    {"stops at a free entry",
     "IMG_0003",
     false,
     false,
     false,
     {{400, 112}, {1100, 10}},
     {{400, 112}}},
    {"stops at a bad entry", "IMG_0004", false, false, false, {{700, 68}, {1110, 10}}, {{700, 68}}},
    {"stops at the first cluster of a live photo found later, in a folder",
     "IMG_0005",
     false,
     false,
     false,
     {{900, 50}, {1120, 10}},
     {{900, 50}}},
    {"in the folder, every entry of it unknown",
     "IMG_0006",
     false,
     true,
     false,
     {{950, 10}},
     {{950, 10}}},
    {"every entry of it unknown, and contiguous",
     "IMG_0007",
     false,
     false,
     true,
     {{1000, 20}},
     {{1000, 20}}},
    {"every entry of it known", "IMG_0008", false, false, false, {{1200, 10}}, {{1200, 10}}},
};

std::uint64_t clusters_of(const std::vector<Run>& runs) {
  std::uint64_t n = 0;
  for (const Run& r : runs) n += r.count;
  return n;
}

// Each photo ends 100 bytes into its last cluster.
std::uint32_t size_of(const Photo& p) {
  return static_cast<std::uint32_t>(clusters_of(p.runs) * kSector - 100);
}

std::string name_of(const Photo& p) {
  return std::string(p.base) + ".JPG";
}

// Whether the chain of the photo passes an entry of the FAT that does not read: a live photo
// read through it is then damaged, whatever was guessed.
bool passes_unknown(const Photo& p) {
  const std::uint64_t last = p.runs.back().first + p.runs.back().count - 1;
  for (const Run& r : p.runs) {
    for (std::uint64_t c = r.first; c < r.first + r.count; ++c) {
      const std::uint64_t sector = c / kEntriesPerSector;
      if (c != last && std::find(std::begin(kBadFatSectors), std::end(kBadFatSectors), sector) !=
                           std::end(kBadFatSectors)) {
        return true;
      }
    }
  }
  return false;
}

// The line a walk gives for the photo found over `runs`, clusters that lie at `offset_of` them.
template <class OffsetOf>
std::string expected_line(const Photo& p, const std::vector<Run>& runs, bool damaged,
                          OffsetOf offset_of) {
  std::vector<Extent> extents;
  std::uint64_t left = size_of(p);
  for (const Run& r : runs) {
    const std::uint64_t len = std::min<std::uint64_t>(left, r.count * kSector);
    extents.push_back({offset_of(r.first), len});
    left -= len;
  }
  FoundFile f;
  f.folder = p.in_folder ? FolderPath().child("DCIM") : FolderPath();
  f.name = name_of(p);
  f.size = size_of(p);
  f.deleted = p.deleted;
  f.extents = std::move(extents);
  f.condition = damaged ? Condition::Damaged : Condition::Unchecked;
  f.modified = "2021-07-04T09:05:30";
  return testing::golden_line(f);
}

void put_le32(Bytes& b, std::uint64_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// ---- the FAT32 card ----------------------------------------------------------------------

struct Card {
  Bytes image;
  Volume volume;
  // Where the sectors of the FAT that do not read lie, in every copy.
  std::vector<testing::ByteRange> bad;
  std::vector<std::string> sound;
  std::vector<std::string> worn;
};

Card fat32_card() {
  Fat32Card fat(kCardBytes, 1);
  std::vector<std::uint8_t> root;
  std::vector<std::uint8_t> folder = Fat32Card::dots(kFolderCluster, Fat32Card::kRoot);
  fat.chain(kFolderCluster, 1);
  for (const Photo& p : kPhotos) {
    std::vector<std::uint8_t>& dir = p.in_folder ? folder : root;
    if (p.deleted) {
      Fat32Card::add_long_entry(dir, name_of(p), p.base, "JPG", true, p.runs[0].first, size_of(p));
    } else {
      Fat32Card::add_entry(dir, p.base, "JPG", false, p.runs[0].first, size_of(p));
      for (const Run& r : p.runs) fat.chain(r.first, r.count);
    }
    fat.put_data(p.runs[0].first, carve_test::noise(size_of(p), p.runs[0].first));
  }
  Fat32Card::add_entry(root, "DCIM", "", true, kFolderCluster, 0);
  fat.put_dir(Fat32Card::kRoot, std::move(root));
  fat.put_dir(kFolderCluster, std::move(folder));
  Card card;
  card.image = fat.image();
  if (card.image.size() != kCardBytes) return card;

  // The links between a photo's pieces, and the bad cluster, in both FATs.
  const std::uint64_t fat_at = Fat32Card::kReserved * kSector;
  const std::uint64_t fat_bytes = std::uint64_t{le32(card.image, 36)} * kSector;
  for (std::uint64_t copy : {fat_at, fat_at + fat_bytes}) {
    for (const Photo& p : kPhotos) {
      for (std::size_t i = 0; !p.deleted && i + 1 < p.runs.size(); ++i) {
        put_le32(card.image, copy + 4 * (p.runs[i].first + p.runs[i].count - 1),
                 p.runs[i + 1].first);
      }
    }
    put_le32(card.image, copy + 4 * kBadCluster, 0x0FFFFFF7);
    for (std::uint64_t s : kBadFatSectors) {
      card.bad.push_back({copy + s * kSector, copy + (s + 1) * kSector});
    }
  }
  card.volume.fs = FsKind::Fat32;
  card.volume.size = kCardBytes;
  const auto offset_of = [&](std::uint32_t c) { return fat.cluster_offset(c); };
  for (const Photo& p : kPhotos) {
    card.sound.push_back(expected_line(p, p.runs, false, offset_of));
    card.worn.push_back(expected_line(p, p.found, !p.deleted && passes_unknown(p), offset_of));
  }
  return card;
}

// ---- the exFAT card ----------------------------------------------------------------------

// An exFAT volume of 512-byte sectors and clusters, as little of one as the walk reads: a boot
// sector, one FAT, and directories of entry sets. It keeps no allocation bitmap.
class ExfatCard {
 public:
  static constexpr std::uint64_t kFatSector = 32;
  static constexpr std::uint64_t kHeapSector = 64;
  static constexpr std::uint32_t kClusters = kCardBytes / kSector - kHeapSector;
  static constexpr std::uint32_t kRoot = 10;
  static constexpr std::uint32_t kRootClusters = 4;

  ExfatCard() : image_(kCardBytes, 0) {
    std::memcpy(image_.data() + 3, "EXFAT   ", 8);
    for (int k = 0; k < 8; ++k)
      image_[72 + k] = static_cast<std::uint8_t>((kCardBytes / kSector) >> (8 * k));
    put_le32(image_, 80, kFatSector);
    put_le32(image_, 84, static_cast<std::uint32_t>(((kClusters + 2) * 4 + kSector - 1) / kSector));
    put_le32(image_, 88, kHeapSector);
    put_le32(image_, 92, kClusters);
    put_le32(image_, 96, kRoot);
    image_[108] = 9;
    image_[109] = 0;
    image_[510] = 0x55;
    image_[511] = 0xAA;
    set_entry(0, 0xFFFFFFF8);
    set_entry(1, 0xFFFFFFFF);
    chain(kRoot, kRootClusters);
  }

  std::uint64_t cluster_offset(std::uint32_t c) const {
    return kHeapSector * kSector + (c - 2ull) * kSector;
  }
  void set_entry(std::uint32_t c, std::uint32_t value) {
    put_le32(image_, kFatSector * kSector + 4ull * c, value);
  }
  void chain(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
      set_entry(first + k, k + 1 < count ? first + k + 1 : 0xFFFFFFFF);
    }
  }
  void put_data(std::uint32_t first, const Bytes& bytes) {
    std::copy(bytes.begin(), bytes.end(), image_.begin() + cluster_offset(first));
  }

  // A file or folder's entry set: its file entry, stream entry and one name entry.
  static void add_set(Bytes& dir, std::string_view name, bool deleted, bool folder, bool contiguous,
                      std::uint32_t first, std::uint64_t size) {
    Bytes set(3 * 32, 0);
    const std::uint8_t live = deleted ? 0 : 0x80;
    set[0] = 0x05 | live;
    set[1] = 2;
    set[4] = folder ? 0x10 : 0x20;
    put_le32(set, 12, Fat32Card::kStamp);
    set[32] = 0x40 | live;
    set[33] = contiguous ? 0x03 : 0x01;
    set[35] = static_cast<std::uint8_t>(name.size());
    put_le32(set, 32 + 20, first);
    put_le32(set, 32 + 24, static_cast<std::uint32_t>(size));
    set[64] = 0x41 | live;
    for (std::size_t k = 0; k < name.size() && k < 15; ++k) set[64 + 2 + 2 * k] = name[k];
    dir.insert(dir.end(), set.begin(), set.end());
  }

  // The directory's entries, in clusters from `first` on.
  void put_dir(std::uint32_t first, const Bytes& entries) {
    std::copy(entries.begin(), entries.end(), image_.begin() + cluster_offset(first));
  }

  Bytes& image() { return image_; }

 private:
  Bytes image_;
};

Card exfat_card() {
  ExfatCard exfat;
  Bytes root;
  Bytes folder;
  exfat.chain(kFolderCluster, 1);
  for (const Photo& p : kPhotos) {
    Bytes& dir = p.in_folder ? folder : root;
    ExfatCard::add_set(dir, name_of(p), p.deleted, false, p.contiguous, p.runs[0].first,
                       size_of(p));
    if (!p.deleted && !p.contiguous) {
      for (std::size_t i = 0; i < p.runs.size(); ++i) {
        exfat.chain(p.runs[i].first, p.runs[i].count);
        if (i + 1 < p.runs.size()) {
          exfat.set_entry(p.runs[i].first + p.runs[i].count - 1, p.runs[i + 1].first);
        }
      }
    }
    exfat.put_data(p.runs[0].first, carve_test::noise(size_of(p), p.runs[0].first));
  }
  ExfatCard::add_set(root, "DCIM", false, true, false, kFolderCluster, kSector);
  EXPECT_LE(root.size(), ExfatCard::kRootClusters * kSector);
  exfat.put_dir(ExfatCard::kRoot, root);
  exfat.put_dir(kFolderCluster, folder);
  exfat.set_entry(kBadCluster, 0xFFFFFFF7);

  Card card;
  card.image = std::move(exfat.image());
  for (std::uint64_t s : kBadFatSectors) {
    const std::uint64_t at = (ExfatCard::kFatSector + s) * kSector;
    card.bad.push_back({at, at + kSector});
  }
  card.volume.fs = FsKind::ExFat;
  card.volume.size = kCardBytes;
  const auto offset_of = [&](std::uint32_t c) { return exfat.cluster_offset(c); };
  for (const Photo& p : kPhotos) {
    card.sound.push_back(expected_line(p, p.runs, false, offset_of));
    // A file kept without a chain needs no FAT.
    const std::vector<Run>& found = p.contiguous ? p.runs : p.found;
    card.worn.push_back(
        expected_line(p, found, !p.deleted && !p.contiguous && passes_unknown(p), offset_of));
  }
  return card;
}

// Photos on a card where both FATs fail over the entries of live chains: a live photo that
// lies in order past its unknown entries comes back whole, listed damaged since its chain was
// guessed, and one written in pieces comes back as its first piece, never as another file's
// clusters, the free ones or those past its size.
TEST(LiveChains, GoOnInOrderThroughEntriesNoCopyReads) {
  struct Case {
    const char* fs;
    Card (*make)();
    testing::WalkFn walk;
  };
  for (const Case& c :
       {Case{"FAT32", fat32_card, walk_fat}, Case{"exFAT", exfat_card, walk_exfat}}) {
    SCOPED_TRACE(c.fs);
    const Card card = c.make();
    ASSERT_EQ(card.image.size(), kCardBytes);
    const testing::WalkResult sound =
        testing::walk_volume(c.walk, std::make_shared<VecSource>(card.image), card.volume);
    ASSERT_TRUE(sound.status.ok()) << sound.status.error().text();
    EXPECT_THAT(testing::golden_lines(sound.files), UnorderedElementsAreArray(card.sound));

    const testing::WalkResult worn =
        testing::walk_volume(c.walk, testing::worn_card(card.image, card.bad), card.volume);
    ASSERT_TRUE(worn.status.ok()) << worn.status.error().text();
    const std::vector<std::string> got = testing::golden_lines(worn.files);
    for (std::size_t i = 0; i < kPhotos.size(); ++i) {
      EXPECT_EQ(std::count(got.begin(), got.end(), card.worn[i]), 1)
          << kPhotos[i].what << "\n  want " << card.worn[i];
    }
    EXPECT_EQ(got.size(), kPhotos.size());
  }
}

}  // namespace
}  // namespace tsn
