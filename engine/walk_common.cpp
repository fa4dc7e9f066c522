/*
 * Shared machinery for walking cluster-based file systems. ClusterGeometry maps cluster numbers to
 * byte offsets, follow_chain and follow_live_chain turn the allocation table into runs of
 * clusters, and read_chain reads those runs while tolerating unreadable sectors. ClusterSet keeps
 * half-open cluster ranges in a map from first cluster to end, so chain walks can spot loops and
 * keep clear of clusters other files hold. mark_unknown_entries has to run on the table before
 * chains are followed, because it records which entries did not read and zeroes them. The
 * remaining helpers turn raw names and packed timestamps into text and build FoundFile records.
 */
#include "engine/internal/walk_common.h"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>

#include "base/text.h"
#include "engine/internal/fs_read.h"

namespace tsn {
namespace {

// The stop flag is checked once every 65,536 clusters, which keeps the atomic load off the
// per-cluster path.
constexpr std::uint64_t kStopCheckEvery = 1 << 16;

bool is_stopped(const ClusterGeometry& g) {
  // A relaxed load is enough because the flag only has to be noticed eventually; a null pointer
  // means the walk cannot be stopped.
  return g.stop != nullptr && g.stop->load(std::memory_order_relaxed);
}

bool is_high_surrogate(std::uint16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::uint64_t ClusterGeometry::cluster_offset(std::uint64_t c) const {
  // Data clusters are numbered from 2, and 0 and 1 fold onto the first one. For example, cluster 5
  // with 4096-byte clusters and a first cluster at 1048576 gives 1048576 + 3 × 4096 = 1060864.
  const std::uint64_t index = c >= 2 ? c - 2u : 0;
  std::uint64_t rel, off;
  if (__builtin_mul_overflow(index, cluster_bytes, &rel) ||
      __builtin_add_overflow(first_cluster_offset, rel, &off)) {
    // On overflow this returns an offset no source reaches, so bounds checks fail instead of
    // seeing a small wrapped offset.
    return UINT64_MAX;
  }
  return off;
}

std::uint64_t cluster_total(std::span<const ClusterRun> runs) {
  std::uint64_t total = 0;
  // Saturating, so a corrupt run count cannot wrap the total below the true figure.
  for (const ClusterRun& run : runs) total = saturating_add(total, run.count);
  return total;
}

bool ClusterSet::contains(std::uint32_t cluster) const {
  // Only the run just before the first one starting past `cluster` can hold it, and runs end
  // exclusively.
  auto it = runs_.upper_bound(cluster);
  if (it == runs_.begin()) return false;
  return cluster < std::prev(it)->second;
}

// Returns only the parts of `run` that the set did not already hold. For example, with {[10,20)}
// present, adding 15 with count 10 returns [20,25) and leaves {[10,25)}.
ClusterRuns ClusterSet::add(ClusterRun run) {
  ClusterRuns fresh;
  const std::uint64_t begin = run.first;
  const std::uint64_t end = saturating_add(begin, run.count);
  // A count of zero adds nothing and returns nothing.
  if (begin >= end) return fresh;
  auto it = runs_.upper_bound(begin);
  // A chain walked cluster by cluster mostly extends the run it is in: grow that run in place
  // rather than erasing and inserting a map node for every step.
  if (it != runs_.begin() && std::prev(it)->second == begin &&
      (it == runs_.end() || it->first > end)) {
    std::prev(it)->second = end;
    fresh.push_back({run.first, end - begin});
    return fresh;
  }
  // A previous run that reaches or touches `begin` is merged too, so the set never keeps two
  // adjacent runs.
  if (it != runs_.begin() && std::prev(it)->second >= begin) --it;
  std::uint64_t merged_begin = begin, merged_end = end, at = begin;
  // Every run that overlaps or touches the new one is folded into it.
  while (it != runs_.end() && it->first <= end) {
    // The gaps between existing runs inside the new range are the freshly added clusters.
    if (it->first > at) fresh.push_back({static_cast<std::uint32_t>(at), it->first - at});
    at = std::max(at, it->second);
    merged_begin = std::min(merged_begin, it->first);
    merged_end = std::max(merged_end, it->second);
    it = runs_.erase(it);
  }
  if (at < end) fresh.push_back({static_cast<std::uint32_t>(at), end - at});
  runs_.emplace(merged_begin, merged_end);
  return fresh;
}

// Runs are added in order, so a cluster repeated across the input is reported fresh only once.
ClusterRuns ClusterSet::add_all(std::span<const ClusterRun> runs) {
  ClusterRuns fresh;
  for (const ClusterRun& run : runs) {
    for (const ClusterRun& part : add(run)) fresh.push_back(part);
  }
  return fresh;
}

// Returns the exclusive end of the run holding `cluster`, or `cluster` itself when it is not held;
// a result greater than `cluster` therefore means it is held.
std::uint64_t ClusterSet::run_end(std::uint64_t cluster) const {
  auto it = runs_.upper_bound(cluster);
  if (it == runs_.begin() || cluster >= std::prev(it)->second) return cluster;
  return std::prev(it)->second;
}

// Returns `cluster` when it is held, otherwise the start of the next run, and UINT64_MAX when
// there is none.
std::uint64_t ClusterSet::next_from(std::uint64_t cluster) const {
  auto it = runs_.upper_bound(cluster);
  if (it != runs_.begin() && cluster < std::prev(it)->second) return cluster;
  return it == runs_.end() ? UINT64_MAX : it->first;
}

// `stretches` must be sorted and non-overlapping for partition_point; all ranges are half-open.
bool meets_any(std::span<const Stretch> stretches, std::uint64_t from, std::uint64_t to) {
  if (stretches.empty() || from >= to) return false;
  // The first stretch that ends past from; it meets [from, to) when it begins before to.
  auto it = std::partition_point(stretches.begin(), stretches.end(),
                                 [&](const Stretch& s) { return s.to <= from; });
  return it != stretches.end() && it->from < to;
}

// Returns true when the cluster was already present, which is how a walk detects a loop.
bool mark_visited(VisitedClusters& set, std::uint32_t cluster) {
  return !set.insert(cluster).second;
}

std::size_t FoundSet::slot_of(std::uint64_t offset) const {
  // Offsets are mostly multiples of a cluster; the multiply spreads their high bits down.
  const std::uint64_t mixed = (offset ^ (offset >> 29)) * 0x9E3779B97F4A7C15ull;
  // The top bits are taken because shift_ is 64 minus log2 of the slot count, so the index always
  // falls inside the power-of-two table.
  return static_cast<std::size_t>(mixed >> shift_);
}

bool FoundSet::contains(std::uint64_t offset) const {
  // kFree marks empty slots and so cannot be stored in one; a flag records it instead.
  if (offset == kFree) return has_free_value_;
  if (slots_.empty()) return false;
  // The probe always ends, because insert keeps at most half the slots filled and there is
  // therefore always a free slot.
  for (std::size_t i = slot_of(offset);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == offset) return true;
    if (slots_[i] == kFree) return false;
  }
}

bool FoundSet::insert(std::uint64_t offset) {
  if (offset == kFree) {
    if (has_free_value_) return false;
    has_free_value_ = true;
    size_ += 1;
    return true;
  }
  // The table grows before it would pass half full. For example, 64 slots take a 32nd entry (2 ×
  // 32 = 64), and the 33rd entry forces 128.
  if (2 * (size_ + 1) > slots_.size()) grow();
  std::size_t i = slot_of(offset);
  while (slots_[i] != kFree) {
    if (slots_[i] == offset) return false;
    i = (i + 1) & (slots_.size() - 1);
  }
  slots_[i] = offset;
  size_ += 1;
  return true;
}

void FoundSet::grow() {
  // A fresh vector of max(64, double) free slots is swapped in, and the old entries are rehashed
  // into it without a duplicate check, since they are already distinct.
  std::vector<std::uint64_t> old(std::max<std::size_t>(64, 2 * slots_.size()), kFree);
  old.swap(slots_);
  shift_ = 64 - std::countr_zero(slots_.size());
  for (std::uint64_t offset : old) {
    if (offset == kFree) continue;
    std::size_t i = slot_of(offset);
    while (slots_[i] != kFree) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = offset;
  }
}

std::uint32_t clusters_within(std::uint64_t first_cluster_offset, std::uint64_t cluster_bytes,
                              std::uint64_t volume_end) {
  // This counts whole clusters between the first cluster and the volume end, clamped to 32 bits.
  // For example, 10000 bytes with 4096-byte clusters gives 2.
  if (cluster_bytes == 0 || first_cluster_offset >= volume_end) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>((volume_end - first_cluster_offset) / cluster_bytes, UINT32_MAX));
}

// Follows table entries from `first`, merging consecutive clusters into runs and collecting at
// most `most` clusters. It ends at a cluster is_valid_cluster rejects, or at one already visited.
ClusterRuns follow_chain(const ClusterGeometry& g, std::uint32_t first, std::uint64_t most) {
  ClusterRuns chain;
  ClusterSet guard;
  std::uint64_t length = 0;
  std::uint32_t cluster = first;
  while (g.is_valid_cluster(cluster) && length < most && !guard.contains(cluster)) {
    // A chain can run through the whole table; stop is looked at now and then along it.
    if (length % kStopCheckEvery == kStopCheckEvery - 1 && is_stopped(g)) break;
    guard.add({cluster, 1});
    if (!chain.empty() && chain.back().first + chain.back().count == cluster) {
      chain.back().count += 1;
    } else {
      chain.push_back({cluster, 1});
    }
    length += 1;
    // A cluster beyond the table's entries still joins the chain, but the chain cannot continue
    // past it.
    if (cluster >= g.fat.size()) break;
    // Where the chain went on from here no copy of the table says.
    if (!g.unknown.empty() && g.unknown.contains(cluster)) break;
    cluster = g.fat[cluster];
  }
  return chain;
}

// Works like follow_chain, except that at an entry whose value is unknown it guesses the file goes
// on contiguously. `held` holds other live files' clusters, so a guess never takes them.
ClusterRuns follow_live_chain(const ClusterGeometry& g, std::uint32_t first, std::uint64_t most,
                              const ClusterSet& held) {
  ClusterRuns runs;
  ClusterSet taken;
  std::uint64_t length = 0;
  const auto take = [&](std::uint64_t from, std::uint64_t n) {
    taken.add({static_cast<std::uint32_t>(from), n});
    if (!runs.empty() && runs.back().first + runs.back().count == from) {
      runs.back().count += n;
    } else {
      runs.push_back({static_cast<std::uint32_t>(from), n});
    }
    length += n;
  };
  // Past the table's end no entry says anything, so nothing is crossed there.
  const std::uint64_t limit =
      std::min<std::uint64_t>(std::uint64_t{g.cluster_count} + 2, g.fat.size());
  std::uint64_t steps = 0;
  std::uint32_t cluster = first;
  while (g.is_valid_cluster(cluster) && length < most && !taken.contains(cluster)) {
    if (++steps % kStopCheckEvery == 0 && is_stopped(g)) break;
    take(cluster, 1);
    if (cluster >= g.fat.size()) break;
    if (!g.unknown.contains(cluster)) {
      cluster = g.fat[cluster];
      continue;
    }
    // Where the chain goes on no copy of the table says: on in order, across every next cluster
    // whose entry is unknown too, at once, but never into another live file's clusters, its own
    // or past its size.
    const std::uint64_t next = std::uint64_t{cluster} + 1;
    // `end` is exclusive. For example, if cluster 100 is unknown, unknown runs cover [100,110) and
    // `held` starts at 105, the walk takes 101 to 104 and then stops at 105 because it is held.
    const std::uint64_t end = std::min({g.unknown.run_end(next), held.next_from(next),
                                        taken.next_from(next), next + (most - length), limit});
    if (end > next) take(next, end - next);
    // The first cluster past them whose entry is known goes on the chain when the entry says it
    // is in one, and the table is followed from there.
    if (end >= limit || length >= most || held.contains(static_cast<std::uint32_t>(end)) ||
        taken.contains(static_cast<std::uint32_t>(end)) ||
        !g.in_chain(g.fat[static_cast<std::size_t>(end)])) {
      break;
    }
    cluster = static_cast<std::uint32_t>(end);
  }
  return runs;
}

void GuessedChains::hold(std::span<const ClusterRun> runs) {
  // Holding only matters once some entries are unknown, since only then do guesses happen.
  if (!g_.unknown.empty()) held_.add_all(runs);
}

void GuessedChains::hold(std::uint32_t first_cluster) {
  if (!g_.unknown.empty() && g_.is_valid_cluster(first_cluster)) held_.add({first_cluster, 1});
}

// True when the readable part of the chain is shorter than the file needs and ends on an unknown
// entry, meaning its tail would have to be guessed.
bool GuessedChains::must_wait(std::span<const ClusterRun> known, std::uint64_t count) const {
  return cluster_total(known) < count && ends_unknown(g_, known);
}

void GuessedChains::wait(FoundFile file, std::uint32_t first, std::uint64_t count) {
  waiting_.push_back({std::move(file), first, count});
}

// `unread` holds byte stretches of the table, and each one is widened to whole entries. For
// example, with 4-byte entries, [10,18) marks entries 2, 3 and 4.
void mark_unknown_entries(ClusterGeometry& g, std::span<const Stretch> unread,
                          std::uint64_t entry_size) {
  for (const Stretch& s : unread) {
    const std::uint64_t first = s.from / entry_size;
    const std::uint64_t end =
        std::min<std::uint64_t>(s.to / entry_size + (s.to % entry_size != 0), g.fat.size());
    if (first >= end) continue;
    g.unknown.add({static_cast<std::uint32_t>(first), end - first});
    // An entry only part of which read is no entry at all: it reads as free, never as in use.
    std::fill(g.fat.begin() + static_cast<std::ptrdiff_t>(first),
              g.fat.begin() + static_cast<std::ptrdiff_t>(end), 0);
  }
}

bool ends_unknown(const ClusterGeometry& g, std::span<const ClusterRun> chain) {
  if (chain.empty() || chain.back().count == 0 || g.unknown.empty()) return false;
  // The chain may only go on past its last cluster when that cluster's entry is unknown.
  const std::uint64_t last = chain.back().first + chain.back().count - 1;
  return last <= UINT32_MAX && g.unknown.contains(static_cast<std::uint32_t>(last));
}

// Reads whole clusters until `cap` bytes are reached, then trims the excess. `out.unread` gives
// offsets within the returned bytes, not on the source.
Result<ChainBytes> read_chain(const ClusterGeometry& g, std::span<const ClusterRun> clusters,
                              std::uint64_t cap) {
  ChainBytes out;
  Bytes& bytes = out.bytes;
  // Adjacent clusters are read together, a piece at a time, so stop is seen between pieces.
  const std::uint64_t per_piece = std::max<std::uint64_t>(1, fs::kTablePiece / g.cluster_bytes);
  for (const ClusterRun& run : clusters) {
    for (std::uint64_t k = 0; k < run.count && bytes.size() < cap;) {
      if (is_stopped(g)) return fs::stopped();
      const std::uint64_t left = cap - bytes.size();
      const std::uint64_t n = std::min(
          {run.count - k, per_piece, left / g.cluster_bytes + (left % g.cluster_bytes != 0)});
      const std::uint64_t at =
          saturating_add(g.cluster_offset(run.first), saturating_mul(k, g.cluster_bytes));
      const std::uint64_t len = n * g.cluster_bytes;
      // Running past the source's end fails the whole read, unlike a sector that merely does not
      // read.
      if (!fs::inside_source(*g.source, at, len)) return IoError::end_of_data();
      const std::size_t old = bytes.size();
      bytes.resize(old + len);
      // A worn sector costs the entries it holds, not the folder.
      auto unread = fs::read_or_around(*g.source, at, std::span(bytes).subspan(old));
      if (!unread.ok()) return unread.error();
      for (const Stretch& s : unread.value()) {
        fs::add_stretch(out.unread, {old + s.from, old + s.to});
      }
      k += n;
    }
  }
  if (bytes.size() > cap) {
    bytes.resize(cap);
    while (!out.unread.empty() && out.unread.back().from >= cap) out.unread.pop_back();
    if (!out.unread.empty()) out.unread.back().to = std::min(out.unread.back().to, cap);
  }
  return out;
}

Result<ChainBytes> fat_read_clusters(const ClusterGeometry& g,
                                     std::span<const ClusterRun> clusters) {
  return read_chain(g, clusters, UINT64_MAX);
}

// Returns the file's first `size` bytes as byte extents on the source, joining runs that sit next
// to each other there; the last extent is cut to `size`.
std::vector<Extent> file_extents(const ClusterGeometry& g, std::span<const ClusterRun> clusters,
                                 std::uint64_t size) {
  std::vector<Extent> extents;
  std::uint64_t remaining = size;
  for (const ClusterRun& run : clusters) {
    if (remaining == 0) break;
    const std::uint64_t offset = g.cluster_offset(run.first);
    const std::uint64_t len = std::min(remaining, saturating_mul(run.count, g.cluster_bytes));
    remaining -= len;
    if (!extents.empty() && extents.back().offset + extents.back().len == offset) {
      extents.back().len += len;
    } else {
      extents.push_back({offset, len});
    }
  }
  return extents;
}

std::string utf16_to_string(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint16_t u = units[i];
    // A paired surrogate is combined into one code point. For example, D83D followed by DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lone surrogate becomes the replacement
    // character.
    if (is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      append_utf8(out,
                  0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      append_utf8(out, kReplacementChar);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string latin1_to_string(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each byte maps to the code point of the same value.
  for (std::uint8_t b : bytes) append_utf8(out, b);
  return out;
}

bool is_system_name(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kClutter = {
      ".apdisk",
      ".DS_Store",
      ".fseventsd",
      ".Spotlight-V100",
      ".TemporaryItems",
      ".VolumeIcon.icns",
      ".DocumentRevisions-V100",
      "System Volume Information",
  };
  if (name.size() > 1 && name.starts_with("._")) return true;
  return std::find(kClutter.begin(), kClutter.end(), name) != kClutter.end();
}

// Rejects empty names, C0 controls, DEL and UTF-8-encoded C1 controls.
bool is_usable_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(name[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<std::uint8_t>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

FoundFile walked_file(std::uint64_t& id_counter, std::string name, const FolderPath& folder,
                      std::uint64_t size, bool deleted, std::optional<std::string> modified,
                      std::vector<Extent> extents) {
  FoundFile f;
  // The id is pre-incremented, so a counter starting at 0 hands out 1 first.
  f.id = ++id_counter;
  f.ext = extension_of(name);
  f.kind = category_for_ext(f.ext);
  f.name = std::move(name);
  f.folder = folder;
  f.has_original_folder = true;
  f.size = size;
  f.deleted = deleted;
  f.found_by = FoundBy::QuickScan;
  f.modified = std::move(modified);
  f.extents = std::move(extents);
  f.condition = Condition::Unchecked;
  return f;
}

// Takes a packed FAT date and time: two-second units in bits 0 to 4, minutes in 5 to 10, hours in
// 11 to 15, day in 16 to 20, month in 21 to 24, and years since 1980 in 25 to 31.
std::optional<std::string> timestamp_text(std::uint32_t t) {
  const unsigned seconds = (t & 0x1F) * 2;
  const unsigned minutes = (t >> 5) & 0x3F;
  const unsigned hours = (t >> 11) & 0x1F;
  const unsigned day = (t >> 16) & 0x1F;
  const unsigned month = (t >> 21) & 0x0F;
  const unsigned year = (t >> 25) + 1980;
  // An all-zero stamp fails the day and month tests and therefore gives nullopt.
  if (hours >= 24 || day == 0 || month < 1 || month > 12 || minutes >= 60 || seconds >= 60) {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hours, minutes,
                     seconds);
}

}  // namespace tsn
