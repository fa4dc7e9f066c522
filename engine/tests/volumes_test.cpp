#include "engine/volumes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/tests/fs_fixture.h"

namespace tsn {
namespace {

using testing::open_fixture;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = v >> 8;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = (v >> (8 * k)) & 0xFF;
}
void put64(Bytes& b, std::size_t at, std::uint64_t v) {
  put32(b, at, static_cast<std::uint32_t>(v));
  put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void put_text(Bytes& b, std::size_t at, std::string_view text) {
  std::memcpy(b.data() + at, text.data(), text.size());
}

struct BootFields {
  std::uint16_t bytes_per_sector = 512;
  std::uint8_t sectors_per_cluster = 1;
  std::uint16_t reserved = 1;
  std::uint8_t fats = 1;
  std::uint16_t root_entries = 0;
  std::uint32_t total = 0;
  std::uint16_t fat16 = 1;
  std::uint32_t fat32 = 0;
  std::uint16_t backup_sector = 0;  // FAT32 only
};

// A FAT boot sector with the given fields.
Bytes fat_boot(const BootFields& f) {
  Bytes b(512, 0);
  put16(b, 11, f.bytes_per_sector);
  b[13] = f.sectors_per_cluster;
  put16(b, 14, f.reserved);
  b[16] = f.fats;
  put16(b, 17, f.root_entries);
  if (f.total <= 0xFFFF) {
    put16(b, 19, static_cast<std::uint16_t>(f.total));
  } else {
    put32(b, 32, f.total);
  }
  put16(b, 22, f.fat16);
  // The two layouts share these bytes: FAT32 keeps its FAT size and root cluster where
  // FAT12/16 keep their serial and label.
  if (f.fat16 != 0) {
    put32(b, 39, 0x11112222);
    put_text(b, 43, "SMALL CARD ");
  } else {
    put32(b, 36, f.fat32);
    put32(b, 44, 2);
    put16(b, 50, f.backup_sector);
    put32(b, 67, 0x33334444);
    put_text(b, 71, "BIG CARD   ");
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// Boot sectors whose data area holds exactly `clusters` one-sector clusters.
BootFields with_clusters(std::uint32_t clusters) {
  BootFields f;
  f.total = 1 + 1 + clusters;
  return f;
}

TEST(ParseFatBoot, TypesByClusterCount) {
  struct Case {
    std::uint32_t clusters;
    std::uint8_t type;
  };
  for (Case c :
       {Case{4084, kFat12}, Case{4085, kFat16}, Case{65524, kFat16}, Case{65525, kFat32}}) {
    auto boot = parse_fat_boot(fat_boot(with_clusters(c.clusters)));
    ASSERT_TRUE(boot) << c.clusters;
    EXPECT_EQ(boot->cluster_count, c.clusters);
    EXPECT_EQ(boot->fat_type, c.type) << c.clusters;
  }
}

TEST(ParseFatBoot, Fat32LayoutOnFewClustersIsFat32) {
  BootFields f = with_clusters(16000);
  f.fat16 = 0;
  f.fat32 = 1;
  f.reserved = 32;
  f.total += 31;
  auto boot = parse_fat_boot(fat_boot(f));
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->cluster_count, 16000u);
  EXPECT_EQ(boot->fat_type, kFat32);
  EXPECT_EQ(boot->root_cluster, 2u);
}

TEST(ParseFatBoot, RefusesImpossibleFields) {
  struct Case {
    const char* what;
    BootFields fields;
    bool fat;
  };
  BootFields base = with_clusters(5000);
  auto with = [&](auto change) {
    BootFields f = base;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"three FATs", with([](BootFields& f) { f.fats = 3, f.total += 2; }), true},
      {"4096-byte sectors", with([](BootFields& f) { f.bytes_per_sector = 4096; }), true},
      {"five FATs", with([](BootFields& f) { f.fats = 5; }), false},
      {"no FAT", with([](BootFields& f) { f.fats = 0; }), false},
      {"8192-byte sectors", with([](BootFields& f) { f.bytes_per_sector = 8192; }), false},
      {"768-byte sectors", with([](BootFields& f) { f.bytes_per_sector = 768; }), false},
      {"3 sectors per cluster", with([](BootFields& f) { f.sectors_per_cluster = 3; }), false},
      {"0 sectors per cluster", with([](BootFields& f) { f.sectors_per_cluster = 0; }), false},
      {"no reserved sector", with([](BootFields& f) { f.reserved = 0; }), false},
      {"no sectors", with([](BootFields& f) { f.total = 0; }), false},
      {"FAT size 0 in both fields", with([](BootFields& f) { f.fat16 = 0; }), false},
      {"data area past the end", with([](BootFields& f) { f.total = 2; }), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_fat_boot(fat_boot(c.fields)).has_value(), c.fat) << c.what;
  }
  EXPECT_FALSE(parse_fat_boot(Bytes(511, 0)));
}

TEST(DecodeVolumeLabel, TrimsAndRefusesBlankNames) {
  struct Case {
    const char* field;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {"CARD       ", "CARD"},
      {"  MY CARD  ", "MY CARD"},
      {"           ", std::nullopt},
      {"NO NAME    ", std::nullopt},
      {"NO NAMES   ", "NO NAMES"},
      {"\xA0"
       "CAF\xC9 \x85    ",
       "CAF\xC3\x89"},
  };
  for (const Case& c : cases) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.field);
    EXPECT_EQ(decode_volume_label(std::span<const std::uint8_t>(p, 11)), c.label) << c.field;
  }
}

// ---- discovery over synthetic sources --------------------------------------------------

Volume vol(FsKind fs, std::uint64_t offset, std::uint64_t size,
           std::optional<std::string> label = std::nullopt,
           std::optional<std::uint32_t> serial = std::nullopt) {
  Volume v;
  v.fs = fs;
  v.offset = offset;
  v.size = size;
  v.label = std::move(label);
  v.serial = serial;
  return v;
}

Bytes ntfs_image() {
  Bytes b(4096, 0);
  put_text(b, 3, "NTFS    ");
  put32(b, 72, 0xCAFEF00D);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

Bytes signature_image(std::size_t size, std::size_t at, std::string_view text) {
  Bytes b(size, 0);
  put_text(b, at, text);
  return b;
}

// An MBR whose partitions are (first LBA, sector count, type); every partition that lies on
// the image gets a small FAT16 boot sector.
Bytes mbr_image(std::size_t size, std::initializer_list<std::array<std::uint32_t, 3>> parts) {
  Bytes b(size, 0);
  std::size_t i = 0;
  for (const auto& p : parts) {
    const std::size_t at = 446 + 16 * i++;
    b[at + 4] = static_cast<std::uint8_t>(p[2]);
    put32(b, at + 8, p[0]);
    put32(b, at + 12, p[1]);
    if (static_cast<std::uint64_t>(p[0]) * 512 + 512 <= size) {
      Bytes boot = fat_boot(with_clusters(5000));
      std::copy(boot.begin(), boot.end(), b.begin() + p[0] * 512);
    }
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// A protective MBR and a GPT header with `count` entries of `entry_size` bytes at LBA 2.
Bytes gpt_image(std::size_t size, std::uint32_t count, std::uint32_t entry_size,
                std::initializer_list<std::array<std::uint64_t, 2>> parts,
                std::uint64_t array_lba = 2) {
  Bytes b(size, 0);
  b[446 + 4] = 0xEE;
  b[510] = 0x55;
  b[511] = 0xAA;
  put_text(b, 512, "EFI PART");
  put64(b, 512 + 72, array_lba);
  put32(b, 512 + 80, count);
  put32(b, 512 + 84, entry_size);
  std::size_t i = 0;
  for (const auto& p : parts) {
    const std::size_t at = 1024 + entry_size * i++;
    b[at] = 0xAF;  // any non-zero type GUID
    put64(b, at + 32, p[0]);
    put64(b, at + 40, p[1]);
  }
  return b;
}

// A small FAT32 volume that keeps a copy of its boot sector 6 sectors in, as formatters do.
Bytes fat32_boot() {
  BootFields f = with_clusters(16000);
  f.fat16 = 0;
  f.fat32 = 1;
  f.reserved = 32;
  f.total += 31;
  f.backup_sector = 6;
  return fat_boot(f);
}

// An exFAT boot sector of 512-byte sectors; its backup is 12 sectors in.
Bytes exfat_boot(std::uint32_t serial) {
  Bytes b(512, 0);
  put_text(b, 3, "EXFAT   ");
  put64(b, 72, 16384);
  put32(b, 80, 24);
  put32(b, 84, 64);
  put32(b, 88, 128);
  put32(b, 92, 4000);
  put32(b, 96, 2);
  put32(b, 100, serial);
  b[108] = 9;
  b[109] = 3;
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// The image with these boot sectors written at these LBAs.
Bytes with_boots(Bytes image, std::initializer_list<std::pair<std::uint32_t, Bytes>> boots) {
  for (const auto& [lba, boot] : boots)
    std::copy(boot.begin(), boot.end(), image.begin() + lba * 512);
  return image;
}

struct SyntheticCase {
  const char* what;
  Bytes image;
  std::vector<Volume> volumes;
};

TEST(FindVolumes, DiscoveryTableOverSyntheticSources) {
  const std::uint64_t fat16_size = (1 + 1 + 5000) * 512ull;
  const SyntheticCase cases[] = {
      {"511 zero bytes", Bytes(511, 0), {}},
      {"512 zero bytes", Bytes(512, 0), {}},
      {"NTFS", ntfs_image(), {vol(FsKind::Ntfs, 0, 4096, std::nullopt, 0xCAFEF00D)}},
      {"HFS+", signature_image(4096, 1024, "H+"), {vol(FsKind::Hfs, 0, 4096)}},
      {"HFSX", signature_image(2048, 1024, "HX"), {vol(FsKind::Hfs, 0, 2048)}},
      {"APFS", signature_image(4096, 32, "NXSB"), {vol(FsKind::Apfs, 0, 4096)}},
      {"HFS+ on fewer than 2,048 bytes", signature_image(2047, 1024, "H+"), {}},
      {"bare FAT16",
       fat_boot(with_clusters(5000)),
       {vol(FsKind::Fat16, 0, 512, "SMALL CARD", 0x11112222)}},
      {"MBR: one partition",
       mbr_image(1 << 20, {{8, 100, 6}}),
       {vol(FsKind::Fat16, 4096, 100 * 512, "SMALL CARD", 0x11112222)}},
      {"MBR: count 0, past the end, cut at the end",
       mbr_image(1 << 20, {{8, 0, 6}, {4096, 10, 6}, {16, 1 << 20, 6}}),
       {vol(FsKind::Fat16, 8192, std::min<std::uint64_t>((1 << 20) - 8192, fat16_size),
            "SMALL CARD", 0x11112222)}},
      {"MBR without 55 AA",
       [] {
         Bytes b = mbr_image(1 << 20, {{8, 100, 6}});
         b[511] = 0;
         return b;
       }(),
       {}},
      {"GPT: two of 128 entries used",
       [] {
         Bytes b = gpt_image(1 << 20, 128, 128, {{100, 199}, {0, 0}, {300, 399}});
         Bytes boot = fat_boot(with_clusters(5000));
         std::copy(boot.begin(), boot.end(), b.begin() + 100 * 512);
         std::copy(boot.begin(), boot.end(), b.begin() + 300 * 512);
         return b;
       }(),
       {vol(FsKind::Fat16, 100 * 512, 100 * 512, "SMALL CARD", 0x11112222),
        vol(FsKind::Fat16, 300 * 512, 100 * 512, "SMALL CARD", 0x11112222)}},
      // A file system of its own is walked wherever the ranges before it reach.
      {"MBR: a second entry starting inside the first",
       mbr_image(1 << 20, {{8, 100, 6}, {16, 100, 6}, {200, 100, 6}}),
       {vol(FsKind::Fat16, 8 * 512, 100 * 512, "SMALL CARD", 0x11112222),
        vol(FsKind::Fat16, 16 * 512, 100 * 512, "SMALL CARD", 0x11112222),
        vol(FsKind::Fat16, 200 * 512, 100 * 512, "SMALL CARD", 0x11112222)}},
      {"MBR: a second entry running into the first",
       mbr_image(1 << 20, {{100, 100, 6}, {8, 100, 6}}),
       {vol(FsKind::Fat16, 100 * 512, 100 * 512, "SMALL CARD", 0x11112222),
        vol(FsKind::Fat16, 8 * 512, 100 * 512, "SMALL CARD", 0x11112222)}},
      // One file system reached through its backup boot sector is one volume, at its start.
      {"MBR: FAT32 listed by its backup boot sector, then by its start",
       with_boots(mbr_image(1 << 20, {{106, 194, 0x0C}, {100, 200, 0x0C}}),
                  {{100, fat32_boot()}, {106, fat32_boot()}}),
       {vol(FsKind::Fat32, 100 * 512, 200 * 512, "BIG CARD", 0x33334444)}},
      {"MBR: FAT32 listed by its backup boot sector alone",
       with_boots(mbr_image(1 << 20, {{106, 194, 0x0C}}),
                  {{100, fat32_boot()}, {106, fat32_boot()}}),
       {vol(FsKind::Fat32, 100 * 512, 200 * 512, "BIG CARD", 0x33334444)}},
      {"MBR: exFAT listed by its backup boot sector, then by its start",
       with_boots(mbr_image(1 << 20, {{112, 188, 7}, {100, 200, 7}}),
                  {{100, exfat_boot(0xEEEE0001)}, {112, exfat_boot(0xEEEE0001)}}),
       {vol(FsKind::ExFat, 100 * 512, 200 * 512, std::nullopt, 0xEEEE0001)}},
      // The sector 12 before is a different volume's: this one is not its backup.
      {"MBR: exFAT 12 sectors after another exFAT",
       with_boots(mbr_image(1 << 20, {{100, 12, 7}, {112, 188, 7}}),
                  {{100, exfat_boot(0xEEEE0001)}, {112, exfat_boot(0xEEEE0002)}}),
       {vol(FsKind::ExFat, 100 * 512, 12 * 512, std::nullopt, 0xEEEE0001),
        vol(FsKind::ExFat, 112 * 512, 188 * 512, std::nullopt, 0xEEEE0002)}},
      {"MBR: volumes that touch",
       mbr_image(1 << 20, {{8, 100, 6}, {108, 100, 6}}),
       {vol(FsKind::Fat16, 8 * 512, 100 * 512, "SMALL CARD", 0x11112222),
        vol(FsKind::Fat16, 108 * 512, 100 * 512, "SMALL CARD", 0x11112222)}},
      {"GPT with entry size 64", gpt_image(1 << 20, 128, 64, {}), {}},
      {"GPT array beyond the source", gpt_image(1 << 20, 128, 128, {}, 1ull << 40), {}},
      {"GPT array LBA overflowing", gpt_image(1 << 20, 128, 128, {}, UINT64_MAX / 256), {}},
  };
  for (const SyntheticCase& c : cases) {
    VecSource source(c.image);
    auto found = find_volumes(source);
    ASSERT_TRUE(found.ok()) << c.what << ": " << found.error().text();
    EXPECT_EQ(found.value(), c.volumes) << c.what;
  }
}

TEST(ReadGpt, ReadsOnlyTheFirst256Entries) {
  Bytes b = gpt_image(1 << 20, 1000, 128, {});
  // Entries 255 and 256 (0-based) are both used; only the first is within the limit.
  for (std::size_t i : {255u, 256u}) {
    const std::size_t at = 1024 + 128 * i;
    b[at] = 0xAF;
    put64(b, at + 32, 1000 + i);
    put64(b, at + 40, 1000 + i);
  }
  auto ranges = read_gpt(VecSource(b));
  ASSERT_TRUE(ranges.ok());
  EXPECT_EQ(ranges.value(), (std::vector<PartitionRange>{{(1000 + 255) * 512ull, 512}}));
}

class FailingSource final : public Source {
 public:
  std::uint64_t size() const override { return 1 << 20; }
  Result<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) const override {
    return IoError::from_errno(5);
  }
};

// A drive that answers every read with EIO holds no volume discovery can see; what the deep
// pass makes of it is the scan's affair.
TEST(FindVolumes, ASourceThatNeverReadsHasNoVolumes) {
  auto found = find_volumes(FailingSource());
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_TRUE(found.value().empty());
}

// The boot sector the walks and the scan read a volume's layout from: the volume's own, or where
// that does not read, the backup its file system keeps (FAT32 6 sectors in, exFAT 12).
TEST(ReadVolumeBoot, TheBackupStandsInForAnUnreadableBootSector) {
  Bytes fat32_4k = [] {
    BootFields f = with_clusters(16000);
    f.bytes_per_sector = 4096;
    f.fat16 = 0;
    f.fat32 = 1;
    f.reserved = 32;
    f.total += 31;
    f.backup_sector = 6;
    return fat_boot(f);
  }();
  Bytes exfat_4k = exfat_boot(0xEEEE0004);
  exfat_4k[108] = 12;
  // The copy differs from the first in the serial only, so the test sees which one it got.
  auto serial = [](Bytes b, std::size_t at, std::uint32_t v) {
    put32(b, at, v);
    return b;
  };
  const Bytes fat32 = fat32_boot();
  const Bytes fat32_copy = serial(fat32, 67, 0x0BAC0BAC);
  const Bytes exfat = exfat_boot(0xEEEE0001);
  const Bytes exfat_copy = exfat_boot(0xEEEE0002);
  const Bytes fat16 = fat_boot(with_clusters(5000));
  struct Case {
    const char* what;
    FsKind fs;
    std::vector<std::pair<std::uint64_t, Bytes>> sectors;
    std::vector<testing::ByteRange> bad;
    std::optional<Bytes> boot;
  };
  const Case cases[] = {
      {"FAT32, readable", FsKind::Fat32, {{0, fat32}, {3072, fat32_copy}}, {}, fat32},
      {"FAT32", FsKind::Fat32, {{0, fat32}, {3072, fat32_copy}}, {{0, 512}}, fat32_copy},
      {"FAT32 of 4096-byte sectors",
       FsKind::Fat32,
       {{0, fat32_4k}, {6 * 4096, serial(fat32_4k, 67, 7)}},
       {{0, 4096}},
       serial(fat32_4k, 67, 7)},
      {"FAT32, copy unreadable too", FsKind::Fat32, {{0, fat32}, {3072, fat32}}, {{0, 3584}}, {}},
      {"FAT32, no copy where it belongs",
       FsKind::Fat32,
       {{0, fat32}, {3072, carve_test::noise(512, 7)}},
       {{0, 512}},
       {}},
      {"exFAT", FsKind::ExFat, {{0, exfat}, {6144, exfat_copy}}, {{0, 512}}, exfat_copy},
      {"exFAT of 4096-byte sectors",
       FsKind::ExFat,
       {{0, exfat_4k}, {12 * 4096, serial(exfat_4k, 100, 9)}},
       {{0, 4096}},
       serial(exfat_4k, 100, 9)},
      {"exFAT, copy unreadable too", FsKind::ExFat, {{0, exfat}, {6144, exfat}}, {{0, 7000}}, {}},
      // FAT16 keeps no copy: a FAT32 sector 6 sectors in belongs to something else.
      {"FAT16", FsKind::Fat16, {{0, fat16}, {3072, fat32}}, {{0, 512}}, {}},
  };
  for (const Case& c : cases) {
    Bytes image(1 << 20, 0);
    for (const auto& [at, bytes] : c.sectors)
      std::copy(bytes.begin(), bytes.end(), image.begin() + at);
    auto source = testing::worn_card(std::move(image), c.bad);
    auto boot = read_volume_boot(*source, vol(c.fs, 0, 1 << 20));
    ASSERT_EQ(boot.ok(), c.boot.has_value()) << c.what;
    if (boot.ok()) {
      EXPECT_TRUE(std::equal(boot.value().begin(), boot.value().end(), c.boot->begin())) << c.what;
    } else {
      EXPECT_EQ(boot.error().os_error(), 5) << c.what;
    }
  }
}

// ---- discovery over generated images ---------------------------------------------------

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint32_t kSerial = 0x5453E001;

TEST(FindVolumes, DiscoveryTableOverGeneratedImages) {
  struct Case {
    const char* kind;
    std::vector<Volume> volumes;
  };
  const Volume part1 = vol(FsKind::Fat16, kMiB, 16 * kMiB, "PART1", kSerial);
  const Volume part2 = vol(FsKind::ExFat, 34816 * 512ull, 8 * kMiB, "PART2", kSerial);
  const Case cases[] = {
      {"fat16", {vol(FsKind::Fat16, 0, 32 * kMiB, "CARD", kSerial)}},
      // A card without a partition table, although its boot sector ends in 55 AA too.
      {"fat32", {vol(FsKind::Fat32, 0, 40 * kMiB, "CARD", kSerial)}},
      {"exfat", {vol(FsKind::ExFat, 0, 16 * kMiB, "CAM", kSerial)}},
      {"mbr", {part1, part2}},
      {"gpt", {part1, part2}},
      {"gpt1000", {part1}},
      {"gpt-outside", {}},
      {"fat32-small", {vol(FsKind::Fat32, 0, 0, "CARD", kSerial)}},
      // The label needs only the root: a FAT of gigabytes is never read for it.
      {"exfat-huge-fat", {vol(FsKind::ExFat, 0, 8 * kMiB, "CAM", kSerial)}},
      // One card that several partition entries list is one volume, the first entry's.
      {"gpt-same1", {vol(FsKind::ExFat, kMiB, 16 * kMiB, "CAM", kSerial)}},
      {"gpt-same8", {vol(FsKind::ExFat, kMiB, 16 * kMiB, "CAM", kSerial)}},
      {"mbr-same4", {vol(FsKind::ExFat, kMiB, 16 * kMiB, "CAM", kSerial)}},
      // The first entry and its file system run 16 MiB into the second volume, which the
      // table also lists by its backup boot sector.
      {"mbr-overclaim",
       {vol(FsKind::Fat16, kMiB, 32 * kMiB, "FIRST", kSerial),
        vol(FsKind::Fat32, 17 * kMiB, 40 * kMiB, "SECOND", kSerial)}},
  };
  for (const Case& c : cases) {
    auto source = open_fixture(c.kind);
    ASSERT_TRUE(source) << c.kind;
    auto found = find_volumes(*source);
    ASSERT_TRUE(found.ok()) << c.kind << ": " << found.error().text();
    std::vector<Volume> want = c.volumes;
    if (std::string_view(c.kind) == "fat32-small") want[0].size = source->size();
    EXPECT_EQ(found.value(), want) << c.kind;
  }
}

// A worn card: a few sectors answer EIO and the rest still reads. Every volume that can be read
// is found, a FAT32 or exFAT volume whose boot sector is gone by its backup copy.
TEST(FindVolumes, UnreadableSectorsHideOnlyWhatTheyHold) {
  struct Case {
    const char* what;
    const char* kind;
    std::vector<testing::ByteRange> bad;
    std::vector<Volume> volumes;
  };
  const Volume part1 = vol(FsKind::Fat16, kMiB, 16 * kMiB, "PART1", kSerial);
  const std::uint64_t part2_at = 34816 * 512ull;
  const Volume part2 = vol(FsKind::ExFat, part2_at, 8 * kMiB, "PART2", kSerial);
  const Volume fat32 = vol(FsKind::Fat32, 0, 40 * kMiB, "CARD", kSerial);
  const Volume exfat = vol(FsKind::ExFat, 0, 16 * kMiB, "CAM", kSerial);
  const Case cases[] = {
      {"FAT32 card: boot sector", "fat32", {{0, 512}}, {fat32}},
      {"FAT32 card: boot sector and its backup", "fat32", {{0, 512}, {6 * 512, 7 * 512}}, {}},
      {"FAT16 card, which keeps no backup: boot sector", "fat16", {{0, 512}}, {}},
      {"exFAT card: boot sector", "exfat", {{0, 512}}, {exfat}},
      {"exFAT card: the whole main boot region", "exfat", {{0, 12 * 512}}, {exfat}},
      {"exFAT card: both boot regions", "exfat", {{0, 24 * 512}}, {}},
      {"MBR", "mbr", {{0, 512}}, {}},
      {"MBR: the FAT16 partition's boot sector", "mbr", {{kMiB, kMiB + 512}}, {part2}},
      {"MBR: the sector of the FAT16 partition that the HFS+ test reads",
       "mbr",
       {{kMiB + 1024, kMiB + 1536}},
       {part1, part2}},
      {"MBR: the exFAT partition's boot sector",
       "mbr",
       {{part2_at, part2_at + 512}},
       {part1, part2}},
      {"GPT header", "gpt", {{512, 1024}}, {}},
      {"GPT entry array", "gpt", {{1024, 1024 + 128 * 128}}, {}},
      {"GPT: a sector of unused entries",
       "gpt",
       {{1024 + 3 * 512, 1024 + 4 * 512}},
       {part1, part2}},
  };
  for (const Case& c : cases) {
    auto source = testing::worn_card(testing::fixture_bytes(c.kind), c.bad);
    auto found = find_volumes(*source);
    ASSERT_TRUE(found.ok()) << c.what << ": " << found.error().text();
    EXPECT_EQ(found.value(), c.volumes) << c.what;
  }
}

// A source whose data stops before the size it gave is not a worn card: discovery still fails
// with the end-of-data error.
TEST(FindVolumes, ASourceShorterThanItSaysFails) {
  auto source = testing::worn_card(testing::fixture_bytes("mbr"), {});
  source->end_at(kMiB);
  auto found = find_volumes(*source);
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().is_end_of_data()) << found.error().text();
}

}  // namespace
}  // namespace tsn
