// Pieces shared by the FAT and exFAT walks: cluster chains, extents, names and timestamps.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/found_file.h"
#include "engine/source.h"

namespace tsn {

// Clusters first, first + 1, ..., first + count - 1. Files and chains are kept as runs, so a
// length field of billions of clusters costs one record, not one entry per cluster.
struct ClusterRun {
  std::uint32_t first = 0;
  std::uint64_t count = 0;
  friend bool operator==(const ClusterRun&, const ClusterRun&) = default;
};
using ClusterRuns = std::vector<ClusterRun>;

std::uint64_t cluster_total(std::span<const ClusterRun> runs);

// A set of clusters kept as runs, so it costs memory by the run, not by the cluster.
class ClusterSet {
 public:
  bool contains(std::uint32_t cluster) const;
  // Adds the run and gives back the parts of it that were not in the set yet.
  ClusterRuns add(ClusterRun run);
  ClusterRuns add_all(std::span<const ClusterRun> runs);
  bool empty() const { return runs_.empty(); }

 private:
  // First cluster of each run to one past its last.
  std::map<std::uint64_t, std::uint64_t> runs_;
};

// What a FAT or exFAT volume gives the chain operations.
struct ClusterGeometry {
  // The table's entries. An entry that no copy of the table read is 0 here, and in `unknown`.
  std::vector<std::uint32_t> fat;
  // The clusters whose entries no copy of the table read: where their chains go on is not
  // known. A chain ends at one, and it never counts as a sign that a cluster is in use.
  ClusterSet unknown;
  // Valid cluster numbers are 2 to cluster_count + 1.
  std::uint32_t cluster_count = 0;
  // Source offset of cluster 2.
  std::uint64_t first_cluster_offset = 0;
  std::uint64_t cluster_bytes = 0;
  SharedSource source;
  // The walk's stop flag, when there is one: long chains and reads end early once it is set,
  // and the walk, which looks at it too, ends without using what they gave.
  const ScanFlag* stop = nullptr;

  bool is_valid_cluster(std::uint64_t c) const { return c >= 2 && c - 2 < cluster_count; }
  // Saturates rather than wrapping for a cluster number no valid volume has.
  std::uint64_t cluster_offset(std::uint64_t c) const;
};

// Bytes read from the card with the stretches of them (from their start, rising and apart)
// that did not read: zeros there are not the card's.
struct ChainBytes {
  Bytes bytes;
  std::vector<Stretch> unread;
};

// Whether [from, to) meets any of the rising, apart stretches.
bool meets_any(std::span<const Stretch> stretches, std::uint64_t from, std::uint64_t to);

// A directory waiting to be read; the walks keep a stack and take the last pushed.
struct DirWork {
  Bytes bytes;
  FolderPath path;
  bool deleted = false;
  // The stretches of bytes that did not read: no entry is read there, and their zeros are not
  // the directory's end.
  std::vector<Stretch> unread;
};

using VisitedClusters = std::unordered_set<std::uint32_t>;

// Source offsets where files already reported start; the deep pass does not carve there.
// One open-addressed table rather than a node per offset: a large card's walk adds a hundred
// thousand of them, and the deep pass asks about every candidate it meets.
class FoundSet {
 public:
  // False when the offset was in the set already.
  bool insert(std::uint64_t offset);
  bool contains(std::uint64_t offset) const;
  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint64_t kFree = UINT64_MAX;
  std::size_t slot_of(std::uint64_t offset) const;
  void grow();

  // A power of two long, at most half full; kFree marks an empty slot, and the offset that
  // equals it is kept aside.
  std::vector<std::uint64_t> slots_;
  // 64 less the bits of a slot number.
  int shift_ = 64;
  std::size_t size_ = 0;
  bool has_free_value_ = false;
};

// Directories waiting to be read, for a walk that reports deleted folders too. The live tree
// is read before any deleted directory, so a cluster that a live folder owns now is never
// read as the contents of a deleted folder that once began there. Pending needs a
// `first_cluster`.
template <class Pending>
class DirQueue {
 public:
  explicit DirQueue(VisitedClusters& visited) : visited_(visited) {}

  // A subdirectory found in a directory that is (or lies inside) a deleted one or not.
  void push(Pending dir, bool deleted, bool parent_deleted);

  // Reads every queued directory, the live ones first, until none is left or stop is set
  // (then false). read(Pending&) gives an optional DirWork; visit(DirWork&) may push more.
  template <class Read, class Visit>
  bool drain(const std::atomic<bool>& stop, Read read, Visit visit);

 private:
  VisitedClusters& visited_;
  std::vector<Pending> live_;
  // Deleted folders found in live directories; they claim their first cluster only once the
  // live tree is done.
  std::vector<Pending> deleted_seeds_;
  std::vector<Pending> deleted_;
};

// True when the cluster was already in the set; it is in the set afterwards either way.
bool mark_visited(VisitedClusters& set, std::uint32_t cluster);

// How many whole clusters fit between the first cluster's offset and the end of the volume:
// a cluster count from a boot sector is never trusted beyond this.
std::uint32_t clusters_within(std::uint64_t first_cluster_offset, std::uint64_t cluster_bytes,
                              std::uint64_t volume_end);

// At most `most` clusters from `first`, ending at any entry outside the valid range, at an
// entry the table did not give (after the cluster it belongs to) and at the first cluster seen
// twice.
ClusterRuns follow_chain(const ClusterGeometry& g, std::uint32_t first, std::uint64_t most);
// Enters in g.unknown the entries of g.fat, each entry_size bytes of the table, that meet the
// stretches of the table that did not read, and makes them 0.
void mark_unknown_entries(ClusterGeometry& g, std::span<const Stretch> unread,
                          std::uint64_t entry_size);
// Whether the chain ends at a cluster whose entry the table did not give: a chain shorter than
// its file then lost the rest to the card, not to the file system.
bool ends_unknown(const ClusterGeometry& g, std::span<const ClusterRun> chain);
// The clusters' bytes in order, stopping once cap bytes are gathered and cut to cap. A sector
// that does not read costs only itself: it reads as zeros and is among the unread stretches.
// Fails for stop, for clusters past the source's end and for errors no smaller read mends.
Result<ChainBytes> read_chain(const ClusterGeometry& g, std::span<const ClusterRun> clusters,
                              std::uint64_t cap);
// Every listed cluster's bytes, without a cap.
Result<ChainBytes> fat_read_clusters(const ClusterGeometry& g,
                                     std::span<const ClusterRun> clusters);

// The runs of a file of `size` bytes over its clusters, adjacent runs merged. A list too
// short for the size covers less than the size.
std::vector<Extent> file_extents(const ClusterGeometry& g, std::span<const ClusterRun> clusters,
                                 std::uint64_t size);

// UTF-16 to UTF-8; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_string(std::span<const std::uint16_t> units);
// Each byte as the Latin-1 character of that code, in UTF-8.
std::string latin1_to_string(std::span<const std::uint8_t> bytes);

// Clutter that other systems leave on cards; never reported and not counted as live names.
bool is_system_name(std::string_view name);
// False for an empty name and for one holding a control character (below U+0020, or U+007F
// to U+009F).
bool is_usable_name(std::string_view name);

// A file found by a file-system walk, as both walks report one: the next id, its name,
// extension and kind, folder path, size, deletion, time and extents; unchecked, not overwritten.
FoundFile walked_file(std::uint64_t& id_counter, std::string name, const FolderPath& folder,
                      std::uint64_t size, bool deleted, std::optional<std::string> modified,
                      std::vector<Extent> extents);

// "2021-07-04T09:05:30" from a packed FAT/exFAT date and time (time in the low 16 bits), or
// nullopt for an impossible stamp.
std::optional<std::string> timestamp_text(std::uint32_t stamp);

template <class Pending>
void DirQueue<Pending>::push(Pending dir, bool deleted, bool parent_deleted) {
  if (deleted && !parent_deleted) {
    deleted_seeds_.push_back(std::move(dir));
    return;
  }
  if (mark_visited(visited_, dir.first_cluster)) return;
  (deleted ? deleted_ : live_).push_back(std::move(dir));
}

template <class Pending>
template <class Read, class Visit>
bool DirQueue<Pending>::drain(const std::atomic<bool>& stop, Read read, Visit visit) {
  for (auto* stack : {&live_, &deleted_}) {
    if (stack == &deleted_) {
      for (Pending& seed : deleted_seeds_) {
        if (!mark_visited(visited_, seed.first_cluster)) deleted_.push_back(std::move(seed));
      }
      deleted_seeds_.clear();
    }
    while (!stack->empty()) {
      if (stop.load()) return false;
      Pending dir = std::move(stack->back());
      stack->pop_back();
      if (auto work = read(dir)) visit(*work);
    }
  }
  return true;
}

}  // namespace tsn
