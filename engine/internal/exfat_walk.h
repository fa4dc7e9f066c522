// The quick walk of exFAT volumes. A deleted exFAT file keeps its whole name, size and first
// cluster, so deleted files come back under their own names.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "engine/found_file.h"
#include "engine/internal/walk_common.h"
#include "engine/source.h"
#include "engine/volumes.h"

namespace tsn {

// Where an exFAT volume keeps its tables, from its boot sector, with the cluster count cut to
// what the volume can hold.
struct ExfatLayout {
  std::uint64_t fat_at = 0;
  // The bytes of the FAT that cover the volume's clusters.
  std::uint64_t fat_len = 0;
  std::uint64_t heap_start = 0;
  std::uint64_t cluster_bytes = 0;
  std::uint32_t cluster_count = 0;
  std::uint32_t root_cluster = 0;
};

struct ExfatVolume {
  // FAT (unmasked), cluster_count, heap start (cluster 2), cluster size and source.
  ClusterGeometry geometry;
  // The allocation bitmap; empty when it could not be found or read.
  Bytes bitmap;
  std::uint32_t root_cluster = 0;
  // The clusters of the allocation bitmap and the up-case table, as far as their chains are
  // known: the volume's own files.
  ClusterRuns own_clusters;
  // The root directory's bytes (at most 16 MiB), read once for the bitmap and the walk, with
  // the stretches of them that did not read.
  Result<ChainBytes> root = ChainBytes{};

  // False for clusters outside the bitmap, so an unreadable bitmap never condemns a file.
  bool any_in_use(std::span<const ClusterRun> clusters) const;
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

// nullopt when `boot` is not an exFAT boot sector we can walk; the end-of-data error when its
// FAT or cluster heap lies past the end of the volume.
Result<std::optional<ExfatLayout>> exfat_layout(std::span<const std::uint8_t> boot,
                                                std::uint64_t offset, std::uint64_t volume_end);

// The volume: its FAT, bitmap and root directory, laid out as its boot sector says, or its
// backup boot sector where that does not read. nullopt when the boot sector is not one we can
// walk. The volume keeps a single FAT: a second one exists only on transaction-safe volumes,
// which use it as the other of two generations, never as a mirror. A sector of the FAT that
// does not read leaves its entries unknown (geometry.unknown); one of the bitmap reads as
// clusters not in use. With a stop flag, a long FAT or directory read ends early once it is set.
Result<std::optional<ExfatVolume>> open_exfat(const SharedSource& source, const Volume& volume,
                                              const ScanFlag* stop = nullptr);

// Gives `visit` each cluster of the root directory of the volume of `length` bytes at `offset`
// whose boot sector is `boot`, in chain order (at most 16 MiB), until it returns false. Only the
// FAT entries the chain passes through are read: the label sits in the first cluster, and
// discovery must not load a whole FAT to find it.
Status visit_exfat_root(const Source& source, std::span<const std::uint8_t> boot,
                        std::uint64_t offset, std::uint64_t length,
                        const std::function<bool(std::span<const std::uint8_t>)>& visit);

// The clusters holding a file's data, or nullopt when they cannot be located. A deleted file's
// chain cut by an unknown entry of the FAT is taken on from its last cluster as a run.
std::optional<ClusterRuns> exfat_file_clusters(const ExfatVolume& volume, std::uint32_t first,
                                               std::uint64_t length, bool no_fat_chain,
                                               bool deleted);

// The entry sets of a directory's bytes, live and deleted, in order. A set with an entry that
// meets an unread stretch is lost; the rest are read on either side of it.
std::vector<ExfatEntry> parse_exfat_dir(std::span<const std::uint8_t> bytes,
                                        std::span<const Stretch> unread = {});

Status walk_exfat(const SharedSource& source, const Volume& volume, std::uint64_t& id_counter,
                  const ScanFlag& stop, const EventSink& sink);

}  // namespace tsn
