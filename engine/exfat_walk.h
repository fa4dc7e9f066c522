// The quick walk of exFAT volumes. A deleted exFAT file keeps its whole name, size and first
// cluster, so deleted files come back under their own names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/found_file.h"
#include "engine/io_error.h"
#include "engine/source.h"
#include "engine/walk_common.h"

namespace tsn {

struct ExfatVolume {
  // FAT (unmasked), cluster_count, heap start (cluster 2), cluster size and source.
  ClusterGeometry geometry;
  // The allocation bitmap; empty when it could not be found or read.
  Bytes bitmap;
  std::uint32_t root_cluster = 0;

  // False for clusters outside the bitmap, so an unreadable bitmap never condemns a file.
  bool cluster_in_use(std::uint32_t cluster) const;
};

// One entry set accepted from a directory.
struct ExfatEntry {
  std::string name;
  std::optional<std::string> modified;
  std::uint64_t size = 0;
  std::uint32_t first_cluster = 0;
  bool is_dir = false;
  bool deleted = false;
  bool no_fat_chain = false;
};

// nullopt when the sector at `offset` is not an exFAT boot sector we can walk.
Result<std::optional<ExfatVolume>> open_exfat(const SharedSource& source, std::uint64_t offset);

// The root directory's bytes, at most 16 MiB.
Result<Bytes> read_exfat_root(const ExfatVolume& volume);

// The clusters holding a file's data, or nullopt when they cannot be located.
std::optional<std::vector<std::uint32_t>> exfat_file_clusters(const ExfatVolume& volume,
                                                              std::uint32_t first,
                                                              std::uint64_t length,
                                                              bool no_fat_chain, bool deleted);

// The entry sets of a directory's bytes, live and deleted, in order.
std::vector<ExfatEntry> parse_exfat_dir(std::span<const std::uint8_t> bytes);

Status walk_exfat(const SharedSource& source, const Volume& volume, FoundSet& found,
                  std::uint64_t& id_counter, const ScanFlag& stop, const EventSink& sink);

}  // namespace tsn
