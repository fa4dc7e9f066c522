#include "engine/volumes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include "base/text.h"
#include "engine/internal/exfat_walk.h"
#include "engine/internal/fs_read.h"
#include "engine/internal/walk_common.h"

namespace tsn {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint32_t kGptMaxEntries = 256;

bool has_text(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
  return b.size() >= at + text.size() && std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

bool is_pow2(std::uint32_t v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// Every Unicode white-space character lies in the BMP outside the surrogates, so trimming
// UTF-16 code units (or Latin-1 bytes) before decoding trims characters.
bool is_space_unit(std::uint16_t u) {
  return is_unicode_space(u);
}

// The label entry (0x83) of an exFAT root directory. A label is a nicety: whatever goes wrong
// while reading it, running out of memory included, leaves the volume without one.
std::optional<std::string> exfat_label(const Source& source, std::span<const std::uint8_t> boot,
                                       std::uint64_t offset, std::uint64_t length) {
  std::optional<std::string> label;
  auto find = [&](std::span<const std::uint8_t> dir) {
    for (std::size_t at = 0; at + 32 <= dir.size(); at += 32) {
      const std::uint8_t type = dir[at];
      if (type == 0) return false;
      if (type != 0x83) continue;
      const std::size_t count = std::min<std::size_t>(dir[at + 1], 11);
      std::vector<std::uint16_t> units;
      for (std::size_t k = 0; k < count; ++k) units.push_back(le16(dir, at + 2 + 2 * k));
      auto first = std::find_if_not(units.begin(), units.end(), is_space_unit);
      auto last = std::find_if_not(units.rbegin(), units.rend(), is_space_unit).base();
      if (first < last)
        label = utf16_to_string(std::span<const std::uint16_t>(&*first, last - first));
      return false;
    }
    return true;
  };
  try {
    if (!visit_exfat_root(source, boot, offset, length, find).ok()) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return label;
}

Volume volume_of(FsKind fs, std::uint64_t offset, std::uint64_t size) {
  Volume v;
  v.fs = fs;
  v.offset = offset;
  v.size = size;
  return v;
}

// How far past its file system's start a boot sector would lie if it were the backup copy
// that FAT32 (at the sector its field 50 names) and exFAT (12 sectors in) keep; nullopt for a
// sector that has no such copy.
std::optional<std::uint64_t> backup_distance(std::span<const std::uint8_t> b) {
  if (has_text(b, 3, "EXFAT   ")) {
    const std::uint8_t shift = b[108];
    if (shift < 9 || shift > 12) return std::nullopt;
    return std::uint64_t{12} << shift;
  }
  if (b[510] != 0x55 || b[511] != 0xAA) return std::nullopt;
  const std::optional<FatBoot> fat = parse_fat_boot(b);
  if (!fat || fat->fat_type != kFat32) return std::nullopt;
  const std::uint16_t sector = le16(b, 50);
  if (sector == 0 || sector >= fat->reserved_sectors) return std::nullopt;
  return std::uint64_t{sector} * fat->bytes_per_sector;
}

// Whether discovery goes on past a read error: a worn card fails a few sectors and still reads
// the rest, while a source whose data ends before its size fails every read from there on.
bool costs_only_its_sectors(const IoError& error) {
  return !error.is_end_of_data();
}

// The 512 bytes at `at`.
Result<BootSector> read_sector(const Source& source, std::uint64_t at) {
  if (!fs::inside_source(source, at, kSector)) return IoError::end_of_data();
  BootSector sector{};
  if (auto st = source.read_exact_at(at, sector); !st) return st.error();
  return sector;
}

// Where a file system keeps the copy of its boot sector, in sectors from its start.
struct BackupPlace {
  FsKind fs;
  std::uint64_t sectors;
};
constexpr std::array<BackupPlace, 2> kBackupPlaces = {{{FsKind::Fat32, 6}, {FsKind::ExFat, 12}}};

// The backup boot sector of a file system of one of the `kinds` starting at `offset`. Its
// place is counted in sectors whose size only the lost sector knew, so each size a volume may
// have is tried, and a copy counts only where its own fields put it: a sector that merely looks
// like a boot sector elsewhere in the volume is not taken for one.
std::optional<BootSector> backup_boot(const Source& source, std::uint64_t offset,
                                      std::uint64_t length, std::span<const FsKind> kinds) {
  for (const BackupPlace& place : kBackupPlaces) {
    if (std::find(kinds.begin(), kinds.end(), place.fs) == kinds.end()) continue;
    for (unsigned shift = 9; shift <= 12; ++shift) {
      const std::uint64_t distance = place.sectors << shift;
      if (distance + kSector > length) break;
      auto copy = read_sector(source, saturating_add(offset, distance));
      if (!copy.ok()) continue;
      const bool exfat = has_text(copy.value(), 3, "EXFAT   ");
      if (exfat == (place.fs == FsKind::ExFat) && backup_distance(copy.value()) == distance) {
        return copy.value();
      }
    }
  }
  return std::nullopt;
}

// The boot sector at `offset` or, where it does not read, the backup of a file system of one of
// the `kinds` that starts there.
Result<BootSector> boot_or_backup(const Source& source, std::uint64_t offset, std::uint64_t length,
                                  std::span<const FsKind> kinds) {
  auto boot = read_sector(source, offset);
  if (boot.ok() || !costs_only_its_sectors(boot.error())) return boot;
  if (auto copy = backup_boot(source, offset, length, kinds)) return *copy;
  return boot;
}

// Appends the ranges of the `count` GPT entries of `entry_size` bytes in `a`.
void add_gpt_ranges(std::span<const std::uint8_t> a, std::uint32_t count, std::uint32_t entry_size,
                    std::uint64_t size, std::vector<PartitionRange>& ranges) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i) * entry_size;
    if (std::all_of(a.begin() + at, a.begin() + at + 16, [](std::uint8_t c) { return c == 0; })) {
      continue;
    }
    const std::uint64_t start = saturating_mul(le64(a, at + 32), kSector);
    if (start >= size) continue;
    const std::uint64_t end =
        saturating_add(saturating_mul(le64(a, at + 40), kSector), kSector - 1);
    if (end < start) continue;
    ranges.push_back({start, std::min(size - start, saturating_add(end - start, 1))});
  }
}

// Whether two boot sectors describe one file system: the same layout and serial. The bytes a
// system may change in the first copy alone (exFAT's flags and use, FAT32's dirty mark) are
// left out.
bool same_file_system(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  auto same = [&](std::size_t from, std::size_t to) {
    return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
  };
  if (has_text(a, 3, "EXFAT   ")) {
    return has_text(b, 3, "EXFAT   ") && same(64, 106) && same(108, 110);
  }
  return same(11, 65) && same(66, 90) && same(510, 512);
}

// Where the file system whose boot sector lies at `offset` starts: earlier than `offset` when
// the sector is the backup copy of one that starts there. Walked from the copy's place, its
// FAT and folders would be looked for in the wrong sectors and its files lose their names.
// The sector before is read only for this: whatever goes wrong there, a read error or running
// out of memory, leaves the file system where its entry points, and the probe of that sector
// reports the errors of its own reads.
std::uint64_t file_system_start(const Source& source, std::uint64_t offset) {
  if (!fs::inside_source(source, offset, kSector)) return offset;
  try {
    auto boot = source.read_vec(offset, kSector);
    if (!boot.ok()) return offset;
    const std::optional<std::uint64_t> distance = backup_distance(boot.value());
    if (!distance || *distance > offset) return offset;
    auto first = source.read_vec(offset - *distance, kSector);
    if (!first.ok() || !same_file_system(boot.value(), first.value())) return offset;
    return offset - *distance;
  } catch (const std::exception&) {
    return offset;
  }
}

bool listed(const std::vector<std::uint64_t>& starts, std::uint64_t start) {
  return std::find(starts.begin(), starts.end(), start) != starts.end();
}

}  // namespace

std::uint32_t FatBoot::root_dir_sectors() const {
  return (static_cast<std::uint32_t>(root_entries) * 32 + bytes_per_sector - 1) / bytes_per_sector;
}

std::uint64_t FatBoot::first_data_sector() const {
  return static_cast<std::uint64_t>(reserved_sectors) +
         static_cast<std::uint64_t>(fat_count) * fat_size + root_dir_sectors();
}

std::optional<FatBoot> parse_fat_boot(std::span<const std::uint8_t> sector) {
  if (sector.size() < kSector) return std::nullopt;
  FatBoot b;
  b.bytes_per_sector = le16(sector, 11);
  b.sectors_per_cluster = sector[13];
  if (!is_pow2(b.bytes_per_sector) || b.bytes_per_sector < 512 || b.bytes_per_sector > 4096) {
    return std::nullopt;
  }
  if (!is_pow2(b.sectors_per_cluster)) return std::nullopt;
  b.reserved_sectors = le16(sector, 14);
  b.fat_count = sector[16];
  if (b.reserved_sectors == 0 || b.fat_count < 1 || b.fat_count > 4) return std::nullopt;
  b.root_entries = le16(sector, 17);
  b.total_sectors = le16(sector, 19);
  if (b.total_sectors == 0) b.total_sectors = le32(sector, 32);
  const std::uint16_t fat_size16 = le16(sector, 22);
  b.fat_size = fat_size16 != 0 ? fat_size16 : le32(sector, 36);
  if (b.total_sectors == 0 || b.fat_size == 0) return std::nullopt;
  const std::uint64_t first_data = b.first_data_sector();
  if (first_data >= b.total_sectors) return std::nullopt;
  b.cluster_count =
      static_cast<std::uint32_t>((b.total_sectors - first_data) / b.sectors_per_cluster);
  // A zero 16-bit FAT size is the FAT32 layout (root directory in a cluster chain, label at
  // 71), whatever the cluster count: formatters make it on cards too small to reach the
  // FAT32 count, and read as FAT16 such a volume would have an empty root.
  if (fat_size16 == 0 || b.cluster_count >= 65525) {
    b.fat_type = kFat32;
    b.root_cluster = le32(sector, 44);
    b.ext_flags = le16(sector, 40);
  } else {
    b.fat_type = b.cluster_count <= 4084 ? kFat12 : kFat16;
  }
  return b;
}

std::optional<std::string> decode_volume_label(std::span<const std::uint8_t> field) {
  field = field.first(std::min<std::size_t>(field.size(), 11));
  auto first = std::find_if_not(field.begin(), field.end(), is_space_unit);
  auto last = std::find_if_not(field.rbegin(), field.rend(), is_space_unit).base();
  if (first >= last) return std::nullopt;
  std::string label = latin1_to_string(std::span<const std::uint8_t>(&*first, last - first));
  if (label == "NO NAME") return std::nullopt;
  return label;
}

Result<std::vector<PartitionRange>> read_gpt(const Source& source) {
  auto header = source.read_vec(kSector, kSector);
  if (!header.ok()) return header.error();
  const Bytes& h = header.value();
  std::vector<PartitionRange> ranges;
  if (!has_text(h, 0, "EFI PART")) return ranges;
  const std::uint32_t count = std::min(le32(h, 80), kGptMaxEntries);
  const std::uint32_t entry_size = le32(h, 84);
  if (entry_size < 128 || entry_size > 4096) return ranges;
  const std::uint64_t array_len = static_cast<std::uint64_t>(count) * entry_size;
  std::uint64_t array_at;
  // A stale or damaged header can point its entry array anywhere; an array that is not on
  // the source makes the header unusable rather than the whole scan a failure.
  if (__builtin_mul_overflow(le64(h, 72), kSector, &array_at) ||
      !fs::inside_source(source, array_at, array_len)) {
    return ranges;
  }
  auto array = source.read_vec(array_at, array_len);
  if (array.ok()) {
    add_gpt_ranges(array.value(), count, entry_size, source.size(), ranges);
    return ranges;
  }
  if (!costs_only_its_sectors(array.error())) return array.error();
  // A bad sector costs only the entries in it: the array is read again a sector's worth of
  // entries at a time.
  const std::uint32_t step = std::max<std::uint32_t>(1, kSector / entry_size);
  for (std::uint32_t i = 0; i < count; i += step) {
    const std::uint32_t n = std::min(step, count - i);
    auto part =
        source.read_vec(array_at + std::uint64_t{i} * entry_size, std::uint64_t{n} * entry_size);
    if (part.ok()) {
      add_gpt_ranges(part.value(), n, entry_size, source.size(), ranges);
    } else if (!costs_only_its_sectors(part.error())) {
      return part.error();
    }
  }
  return ranges;
}

Result<std::optional<Volume>> probe_filesystem(const Source& source, std::uint64_t offset,
                                               std::uint64_t length) {
  if (!fs::inside_source(source, offset, kSector)) return std::optional<Volume>();
  static constexpr std::array<FsKind, 2> backed_up = {FsKind::Fat32, FsKind::ExFat};
  auto boot = boot_or_backup(source, offset, length, backed_up);
  if (!boot.ok()) {
    if (!costs_only_its_sectors(boot.error())) return boot.error();
    return std::optional<Volume>();
  }
  const BootSector& b = boot.value();

  if (has_text(b, 3, "NTFS    ")) {
    Volume v = volume_of(FsKind::Ntfs, offset, length);
    v.serial = le32(b, 72);
    return std::optional<Volume>(v);
  }
  if (has_text(b, 3, "EXFAT   ")) {
    const std::uint64_t sector_size = 1ull << std::min<std::uint8_t>(b[108], 12);
    Volume v = volume_of(FsKind::ExFat, offset,
                         std::min(length, saturating_mul(le64(b, 72), sector_size)));
    v.serial = le32(b, 100);
    v.label = exfat_label(source, b, offset, v.size);
    return std::optional<Volume>(v);
  }
  if (fs::inside_source(source, offset, 2048)) {
    // A sector here that does not read only means that this is not HFS+.
    auto hfs = source.read_vec(offset + 1024, 2);
    if (!hfs.ok() && !costs_only_its_sectors(hfs.error())) return hfs.error();
    if (hfs.ok() && (has_text(hfs.value(), 0, "H+") || has_text(hfs.value(), 0, "HX"))) {
      return std::optional<Volume>(volume_of(FsKind::Hfs, offset, length));
    }
    // The container's superblock begins in the sector already read.
    if (has_text(b, 32, "NXSB")) {
      return std::optional<Volume>(volume_of(FsKind::Apfs, offset, length));
    }
  }
  if (b[510] == 0x55 && b[511] == 0xAA) {
    if (auto fat = parse_fat_boot(b)) {
      static constexpr std::array<FsKind, 3> kinds = {FsKind::Fat12, FsKind::Fat16, FsKind::Fat32};
      const bool fat32 = fat->fat_type == kFat32;
      Volume v = volume_of(
          kinds[fat->fat_type], offset,
          std::min(length, static_cast<std::uint64_t>(fat->total_sectors) * fat->bytes_per_sector));
      v.label = decode_volume_label(std::span<const std::uint8_t>(b).subspan(fat32 ? 71 : 43, 11));
      v.serial = le32(b, fat32 ? 67 : 39);
      return std::optional<Volume>(v);
    }
  }
  return std::optional<Volume>();
}

Result<BootSector> read_volume_boot(const Source& source, const Volume& volume) {
  if (volume.fs != FsKind::Fat32 && volume.fs != FsKind::ExFat) {
    return read_sector(source, volume.offset);
  }
  return boot_or_backup(source, volume.offset, volume.size, {&volume.fs, 1});
}

Result<std::vector<Volume>> find_volumes(const Source& source) {
  std::vector<Volume> volumes;
  const std::uint64_t size = source.size();
  if (size < kSector) return volumes;
  auto sector = read_sector(source, 0);
  if (!sector.ok() && !costs_only_its_sectors(sector.error())) return sector.error();

  auto bare = probe_filesystem(source, 0, size);
  if (!bare.ok()) return bare.error();
  if (bare.value()) {
    volumes.push_back(*bare.value());
    return volumes;
  }
  // Without its first sector a disk's partition table is gone; the deep pass still reads it all.
  if (!sector.ok()) return volumes;
  const BootSector& mbr = sector.value();
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return volumes;

  std::vector<PartitionRange> ranges;
  bool gpt = false;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t at = 446 + 16 * i;
    const std::uint8_t type = mbr[at + 4];
    if (type == 0) continue;
    if (type == 0xEE) {
      gpt = true;
      continue;
    }
    const std::uint64_t count = le32(mbr, at + 12);
    const std::uint64_t start = static_cast<std::uint64_t>(le32(mbr, at + 8)) * kSector;
    if (count == 0 || start >= size) continue;
    ranges.push_back({start, std::min(size - start, count * kSector)});
  }
  if (gpt) {
    auto table = read_gpt(source);
    if (!table.ok() && !costs_only_its_sectors(table.error())) return table.error();
    // A GPT whose header does not read lists nothing, as one whose header is unusable.
    ranges = table.ok() ? std::move(table.value()) : std::vector<PartitionRange>{};
  }
  // A file system is known by where it starts, not by the ranges that reach it: entries that
  // share a start, or point at its backup boot sector, walk it once, while a range that runs
  // over another file system's start (a partition shrunk in the table after its volume was
  // made) hides nothing. A start already looked at is not read again, so a table of 256
  // copies costs no more than one.
  std::vector<std::uint64_t> seen;
  for (const PartitionRange& range : ranges) {
    if (listed(seen, range.offset)) continue;
    seen.push_back(range.offset);
    const std::uint64_t at = file_system_start(source, range.offset);
    if (at != range.offset) {
      if (listed(seen, at)) continue;
      seen.push_back(at);
    }
    auto probed = probe_filesystem(source, at, saturating_add(range.length, range.offset - at));
    if (!probed.ok()) return probed.error();
    if (probed.value()) volumes.push_back(*probed.value());
  }
  return volumes;
}

}  // namespace tsn
