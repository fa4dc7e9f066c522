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
  // One past the last cluster of the run that holds `cluster`; `cluster` itself when the set
  // does not hold it.
  std::uint64_t run_end(std::uint64_t cluster) const;
  // The first cluster in the set at or after `cluster`; UINT64_MAX when there is none.
  std::uint64_t next_from(std::uint64_t cluster) const;

 private:
  // First cluster of each run to one past its last.
  std::map<std::uint64_t, std::uint64_t> runs_;
};

// What a FAT or exFAT volume gives the chain operations.
struct ClusterGeometry {
  // The table's entries. An entry that no copy of the table read is 0 here, and in `unknown`.
  std::vector<std::uint32_t> fat;
  // The clusters whose entries no copy of the table read: where their chains go on is not
  // known. A folder's chain ends at one, a live file's goes on past it as guessed
  // (follow_live_chain), and it never counts as a sign that a cluster is in use.
  ClusterSet unknown;
  // Valid cluster numbers are 2 to cluster_count + 1.
  std::uint32_t cluster_count = 0;
  // The entry that marks a cluster bad; the values above it end a chain. FAT32's, unless the
  // volume says otherwise.
  std::uint32_t bad_entry = 0x0FFFFFF7;
  // Source offset of cluster 2.
  std::uint64_t first_cluster_offset = 0;
  std::uint64_t cluster_bytes = 0;
  SharedSource source;
  // The walk's stop flag, when there is one: long chains and reads end early once it is set,
  // and the walk, which looks at it too, ends without using what they gave.
  const ScanFlag* stop = nullptr;

  bool is_valid_cluster(std::uint64_t c) const { return c >= 2 && c - 2 < cluster_count; }
  // Whether a known entry says its cluster belongs to a chain: it names the next cluster or
  // ends the chain, rather than marking the cluster free, bad or reserved.
  bool in_chain(std::uint32_t entry) const { return is_valid_cluster(entry) || entry > bad_entry; }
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
  // (then false). read(Pending&) gives an optional DirWork; visit(DirWork&) may push more;
  // live_done() is called once the live tree is read, before any deleted directory.
  template <class Read, class Visit, class LiveDone>
  bool drain(const std::atomic<bool>& stop, Read read, Visit visit, LiveDone live_done);
  template <class Read, class Visit>
  bool drain(const std::atomic<bool>& stop, Read read, Visit visit) {
    return drain(stop, read, visit, [] {});
  }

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
// The chain of a live file of at most `most` clusters from `first`, as follow_chain gives it,
// but where an entry no copy of the table read leaves unknown where the chain goes on, it goes on
// through the next clusters in order, as cards are mostly written, while their entries are
// unknown too, and follows the table again from the first cluster whose entry is known. It ends
// before a cluster whose entry says it is in no chain (free or bad), one that `held` holds (other
// live files' clusters) and one it took already. The unknown entries are crossed a run at a time.
ClusterRuns follow_live_chain(const ClusterGeometry& g, std::uint32_t first, std::uint64_t most,
                              const ClusterSet& held);

// The live files of a volume whose chains reach entries of the table that no copy read. Where
// such a chain goes on is guessed (follow_live_chain), and the guess must stop at the clusters of
// every other live file, which are known only once the whole live tree is walked; so these files
// wait until then. A volume whose table read whole keeps nothing here.
class GuessedChains {
 public:
  explicit GuessedChains(const ClusterGeometry& g) : g_(g) {}

  // Clusters that a live file or folder holds, as far as the table tells: the first cluster of
  // every live entry, and the chains of live files and folders as far as they are known.
  void hold(std::span<const ClusterRun> runs);
  void hold(std::uint32_t first_cluster);
  // Whether a live file of `count` clusters whose chain, as far as the table gives it, is
  // `known` must wait: the chain ends short at an entry that no copy read.
  bool must_wait(std::span<const ClusterRun> known, std::uint64_t count) const;
  // Keeps the file, whose data starts at `first`, until finish.
  void wait(FoundFile file, std::uint32_t first, std::uint64_t count);
  // Gives each file kept, in the order kept, the extents of its guessed chain, damaged: its data
  // may hold clusters of other files, and only its check can find it whole. Ends early for stop.
  template <class Report>
  void finish(Report report);

 private:
  struct Waiting {
    FoundFile file;
    std::uint32_t first = 0;
    std::uint64_t count = 0;
  };
  const ClusterGeometry& g_;
  ClusterSet held_;
  std::vector<Waiting> waiting_;
};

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
template <class Read, class Visit, class LiveDone>
bool DirQueue<Pending>::drain(const std::atomic<bool>& stop, Read read, Visit visit,
                              LiveDone live_done) {
  for (auto* stack : {&live_, &deleted_}) {
    if (stack == &deleted_) {
      live_done();
      if (stop.load()) return false;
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

template <class Report>
void GuessedChains::finish(Report report) {
  const auto stopped = [&] {
    return g_.stop != nullptr && g_.stop->load(std::memory_order_relaxed);
  };
  for (Waiting& w : waiting_) {
    if (stopped()) return;
    const ClusterRuns chain = follow_live_chain(g_, w.first, w.count, held_);
    // A chain cut short by stop is not the file's.
    if (stopped()) return;
    w.file.extents = file_extents(g_, chain, w.file.size);
    w.file.condition = Condition::Damaged;
    report(std::move(w.file));
  }
  waiting_.clear();
}

}  // namespace tsn
