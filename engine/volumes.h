// Finding the file systems on a source: bare volumes, MBR and GPT partitions, and the
// boot-sector probes that tell FAT, exFAT, NTFS, HFS+ and APFS apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "engine/found_file.h"
#include "engine/source.h"

namespace tsn {

// The parts of a FAT boot sector the engine relies on; only ever built from a sector that
// passed every check, so the walks may trust these to be in range.
struct FatBoot {
  std::uint16_t bytes_per_sector = 0;
  std::uint8_t sectors_per_cluster = 0;
  std::uint16_t reserved_sectors = 0;
  std::uint8_t fat_count = 0;
  std::uint16_t root_entries = 0;
  std::uint32_t total_sectors = 0;
  std::uint32_t fat_size = 0;
  // FAT32 only; 0 otherwise.
  std::uint32_t root_cluster = 0;
  std::uint32_t cluster_count = 0;
  // 0 FAT12, 1 FAT16, 2 FAT32.
  std::uint8_t fat_type = 0;
  // FAT32 only: with bit 7 set the FATs are not mirrored, and bits 0 to 3 number the one in use.
  std::uint16_t ext_flags = 0;

  std::uint32_t root_dir_sectors() const;
  // Sectors before cluster 2: reserved sectors, the FATs and the fixed root directory.
  std::uint64_t first_data_sector() const;
};

inline constexpr std::uint8_t kFat12 = 0;
inline constexpr std::uint8_t kFat16 = 1;
inline constexpr std::uint8_t kFat32 = 2;

// A volume's first sector, where its file system describes itself.
using BootSector = std::array<std::uint8_t, 512>;

// A partition's byte range on the whole source.
struct PartitionRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const PartitionRange&, const PartitionRange&) = default;
};

// Reads the first 512 bytes of `sector`; nullopt when it is not a usable FAT boot sector.
std::optional<FatBoot> parse_fat_boot(std::span<const std::uint8_t> sector);

// The 11-byte label field of a FAT boot sector; nullopt when blank or "NO NAME".
std::optional<std::string> decode_volume_label(std::span<const std::uint8_t> field);

// The partition ranges of a GUID partition table; empty when the header is unusable.
Result<std::vector<PartitionRange>> read_gpt(const Source& source);

// The file system starting at `offset`, nullopt when none is recognised.
Result<std::optional<Volume>> probe_filesystem(const Source& source, std::uint64_t offset,
                                               std::uint64_t length);

// Every recognised volume: a bare file system at offset 0, or the MBR or GPT partitions. A
// sector that does not read hides only what it holds: the volumes that still read are found,
// and only a source whose data ends before its size fails.
Result<std::vector<Volume>> find_volumes(const Source& source);

// The volume's boot sector or, where that does not read, the backup copy that FAT32 (6 sectors
// in) and exFAT (12 sectors in) keep; the first read's error when neither reads.
Result<BootSector> read_volume_boot(const Source& source, const Volume& volume);

}  // namespace tsn
