#include "engine/scan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "engine/internal/carve.h"
#include "engine/internal/exfat_walk.h"
#include "engine/internal/fat_walk.h"
#include "engine/internal/formats.h"
#include "engine/internal/pass_memory.h"
#include "engine/internal/walk_common.h"
#include "engine/unreadable_sectors.h"
#include "engine/volumes.h"

namespace tsn {
namespace {

// Candidates are looked for where a sector starts, the only places the carvers name their own
// parts at.
constexpr std::uint64_t kSector = kCandidateSector;
// A candidate needs this much of its header inside the chunk; the rest it reads itself.
constexpr std::uint64_t kMinHeader = 16;
constexpr std::uint64_t kSniffBytes = 64;
// A chunk is read in pieces that fit in a core's second-level cache, so that each is sniffed
// while it is still there: sixteen reads a chunk rather than one.
constexpr std::uint64_t kReadPiece = 512 << 10;
constexpr auto kPausePoll = std::chrono::milliseconds(100);

bool is_set(const ScanFlag& flag) {
  return flag.load(std::memory_order_relaxed);
}

// The extents of live walked files, whose cluster chains are the file system's own record.
class LiveExtents {
 public:
  void add(const FoundFile& file) {
    for (const Extent& e : file.extents)
      spans_.push_back({e.offset, saturating_add(e.offset, e.len)});
  }

  // Sorts the extents and raises each end to the furthest one so far, so that one search
  // answers holds().
  void seal() {
    std::sort(spans_.begin(), spans_.end(),
              [](const Span& a, const Span& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < spans_.size(); ++i) {
      spans_[i].reach = std::max(spans_[i].reach, spans_[i - 1].reach);
    }
  }

  // Whether one extent holds all of [offset, offset + len).
  bool holds(std::uint64_t offset, std::uint64_t len) const {
    const auto after =
        std::upper_bound(spans_.begin(), spans_.end(), offset,
                         [](std::uint64_t at, const Span& span) { return at < span.offset; });
    return after != spans_.begin() && std::prev(after)->reach >= saturating_add(offset, len);
  }

 private:
  struct Span {
    std::uint64_t offset = 0;
    // The furthest end of this and every span before it, once sealed.
    std::uint64_t reach = 0;
  };
  std::vector<Span> spans_;
};

// The cluster size of each volume, where a walked file's last cluster ends, read from its boot
// sector (or the backup that stands in for it) when a deleted file on it first asks. A volume
// whose boot sector does not read again counts in sectors: that can only list a deleted file and
// the same file carved both, never hide either.
class VolumeClusters {
 public:
  VolumeClusters(const Source& source, std::span<const Volume> volumes)
      : source_(source), volumes_(volumes), sizes_(volumes.size()) {}

  // That of the volume holding the offset.
  std::uint64_t at(std::uint64_t offset) {
    for (std::size_t i = 0; i < volumes_.size(); ++i) {
      const Volume& v = volumes_[i];
      if (offset < v.offset || offset - v.offset >= v.size) continue;
      if (!sizes_[i]) sizes_[i] = cluster_bytes_of(v);
      return *sizes_[i];
    }
    return kSector;
  }

 private:
  std::uint64_t cluster_bytes_of(const Volume& volume) const {
    auto read = read_volume_boot(source_, volume);
    if (!read) return kSector;
    const BootSector& boot = read.value();
    if (volume.fs == FsKind::ExFat) {
      auto layout = exfat_layout(boot, volume.offset, saturating_add(volume.offset, volume.size));
      if (layout && layout.value()) return layout.value()->cluster_bytes;
    } else if (const auto fat = parse_fat_boot(boot)) {
      return std::uint64_t{fat->bytes_per_sector} * fat->sectors_per_cluster;
    }
    return kSector;
  }

  const Source& source_;
  std::span<const Volume> volumes_;
  std::vector<std::optional<std::uint64_t>> sizes_;
};

// The own parts of the files the pass is inside, each file's kept as the rising run its walk
// named them in. A film names every frame of its own, tens of thousands of them far ahead of
// the pass, and dozens of films may be open at once: the runs are merged as the pass comes to
// their parts, by a heap of the runs by the next part of each, so what a candidate costs is a
// look at the few runs whose parts it has come to, not a heap of every part.
//
// Of a part, only what a candidate is held to is kept: the sector it starts at and the sector
// it ends in. A part that starts inside a sector, or that is empty, is never a candidate. The
// storage of a run used up goes to the next run, so that the films met one after another do
// not each cost memory the pass has not touched yet.
//
// At most kMaxKept parts are kept in all: past that the runs of the files met first go, as the
// pass holds only so many files at once. That costs at most a frame of theirs coming back as a
// file of its own, a duplicate.
class OwnPartRuns {
 public:
  static constexpr std::size_t kMaxKept = std::size_t{16} << 20;

  // The parts of the file at `start`, from its start, rising as a carver gives them.
  void add(std::uint64_t start, const std::vector<OwnPart>& parts) {
    Run run{start / kSector * kSector, spare(), 0, added_++};
    run.parts.reserve(parts.size());
    for (const OwnPart& part : parts) {
      const std::uint64_t at = saturating_add(start, part.at);
      const std::uint64_t sectors = (at - run.base) / kSector;
      if (at % kSector != 0 || part.len == 0 || sectors > UINT32_MAX) continue;
      const std::uint64_t last = std::min<std::uint64_t>((part.len - 1) / kSector, UINT32_MAX);
      run.parts.push_back({static_cast<std::uint32_t>(sectors), static_cast<std::uint32_t>(last)});
    }
    if (run.parts.empty()) {
      give_back(std::move(run.parts));
      return;
    }
    kept_ += run.parts.size();
    runs_.push_back(std::move(run));
    std::push_heap(runs_.begin(), runs_.end(), LaterFirst{});
    while (kept_ > kMaxKept) drop_oldest();
  }

  // The pass has come to p: the parts behind it are of no further use.
  void advance(std::uint64_t p) {
    while (!runs_.empty() && runs_.front().head() < p) {
      std::pop_heap(runs_.begin(), runs_.end(), LaterFirst{});
      Run& run = runs_.back();
      const auto rest =
          std::partition_point(run.parts.begin() + static_cast<std::ptrdiff_t>(run.next),
                               run.parts.end(), [&](const Part& part) { return run.at(part) < p; });
      run.next = static_cast<std::size_t>(rest - run.parts.begin());
      requeue();
    }
  }

  // Whether one of the parts at p, all of which are used up here, is a file of this length.
  // Writers pad a frame to whole sectors, so a part ends in the sector its length ends in; a
  // file written over it would have to end there too to be taken for it.
  bool take_at(std::uint64_t p, std::uint64_t length) {
    bool own = false;
    while (!runs_.empty() && runs_.front().head() == p) {
      std::pop_heap(runs_.begin(), runs_.end(), LaterFirst{});
      Run& run = runs_.back();
      for (; run.next < run.parts.size() && run.head() == p; ++run.next) {
        own = own || (length != 0 && (length - 1) / kSector == run.parts[run.next].last);
      }
      requeue();
    }
    return own;
  }

 private:
  // In sectors: where the part starts from its run's base, and where it ends from its start.
  struct Part {
    std::uint32_t sectors = 0;
    std::uint32_t last = 0;
  };

  struct Run {
    // The sector the file starts in.
    std::uint64_t base = 0;
    std::vector<Part> parts;
    // The first part the pass has not yet come to.
    std::size_t next = 0;
    // The order the runs came in, to let the oldest go first.
    std::uint64_t order = 0;

    std::uint64_t at(const Part& part) const {
      return base + std::uint64_t{part.sectors} * kSector;
    }
    std::uint64_t head() const { return at(parts[next]); }
  };

  struct LaterFirst {
    bool operator()(const Run& a, const Run& b) const { return a.head() > b.head(); }
  };

  // A few runs' worth of storage is kept for the runs to come.
  static constexpr std::size_t kSpares = 4;

  std::vector<Part> spare() {
    if (spares_.empty()) return {};
    std::vector<Part> parts = std::move(spares_.back());
    spares_.pop_back();
    return parts;
  }

  void give_back(std::vector<Part> parts) {
    if (spares_.size() >= kSpares) return;
    parts.clear();
    spares_.push_back(std::move(parts));
  }

  // The run at the back, out of the heap, goes back in, or goes when it is used up.
  void requeue() {
    if (runs_.back().next < runs_.back().parts.size()) {
      std::push_heap(runs_.begin(), runs_.end(), LaterFirst{});
      return;
    }
    kept_ -= runs_.back().parts.size();
    give_back(std::move(runs_.back().parts));
    runs_.pop_back();
  }

  void drop_oldest() {
    const auto oldest = std::min_element(
        runs_.begin(), runs_.end(), [](const Run& a, const Run& b) { return a.order < b.order; });
    kept_ -= oldest->parts.size();
    runs_.erase(oldest);
    std::make_heap(runs_.begin(), runs_.end(), LaterFirst{});
  }

  std::vector<Run> runs_;
  std::vector<std::vector<Part>> spares_;
  std::size_t kept_ = 0;
  std::uint64_t added_ = 0;
};

// What each stretch of the source belongs to, as far as the scan has learnt, and so what the
// deep pass carves there. Candidates are asked about in rising order.
//   - The structure of a carved file (its headers, segments and directories): nothing starts
//     there, and it is not even sniffed.
//   - The stretch of a carved file that its structure does not account for (Carved::open_from):
//     a later file may have been written over it, so candidates whose signatures are too
//     distinct to be chance are carved there. Where the file points at a part of its own, a
//     carved file of the length the file gives that part is the part; any other is new. The
//     earlier file keeps its length.
//   - The extents of live walked files: a hit wholly inside one is part of that file (its EXIF
//     block, its thumbnail), not a file of its own.
//   - The start of a live walked file or of a resumed record: not carved again.
//   - The start of a deleted walked file: its extents are only a guess from its first cluster,
//     which may have been given out and freed again since. What starts there is carved, and
//     reported unless it is that very file; its rest is free.
//   - Everything else is free: every candidate is carved.
class SourceMap {
 public:
  void add_reported(const FoundFile& file, VolumeClusters& clusters) {
    if (file.extents.empty()) return;
    const std::uint64_t start = file.extents.front().offset;
    if (file.found_by == FoundBy::QuickScan && file.deleted) {
      const ExtFacts* facts = ext_facts(file.ext);
      deleted_.emplace(start, DeletedEntry{file.size, file.extents.front().len,
                                           std::max<std::uint64_t>(clusters.at(start), 1),
                                           facts ? facts->ext : std::string_view()});
      return;
    }
    held_starts_.insert(start);
    if (file.found_by == FoundBy::QuickScan) live_.add(file);
  }

  void seal() { live_.seal(); }

  // Sectors below this are inside a carved file's structure, so need not be sniffed.
  std::uint64_t sniff_from() const { return open_from_; }

  // The pass has come to p: the own parts behind it are of no further use.
  void advance(std::uint64_t p) { own_parts_.advance(p); }

  bool may_start(std::uint64_t p, SniffClass cls) const {
    if (p < open_from_) return false;
    if (p < skip_until_ && !is_distinct(cls)) return false;
    return !held_starts_.contains(p);
  }

  // Takes in a hit at p, once the map has advanced to p. False when it is part of a file
  // already known (one of its own parts, or inside a live file), or is the deleted walked
  // file that starts there, reported by its name already. A hit that holds sectors that do
  // not read up to `unread_to` (from p) was walked over zeros there, so the parts of its own
  // that it names up to them are not all known: it is its own up to them, and as far as its
  // structure vouches for it, so that a film's frames do not come back as photos.
  bool place(std::uint64_t p, const Carved& hit, std::optional<std::uint64_t> unread_to) {
    if (own_parts_.take_at(p, hit.length) || live_.holds(p, hit.length)) return false;
    skip_until_ = std::max(skip_until_, saturating_add(p, hit.search_from()));
    const std::uint64_t open = unread_to ? std::max({hit.open_start(), hit.vouched_to(),
                                                     std::min(*unread_to, hit.search_from())})
                                         : hit.open_start();
    open_from_ = saturating_add(p, open);
    own_parts_.add(p, hit.own_parts);
    return !is_walked(p, hit);
  }

 private:
  struct DeletedEntry {
    std::uint64_t size = 0;
    // What its copy reads from its first cluster on before its chain, if it kept one, leads
    // elsewhere.
    std::uint64_t first_run = 0;
    std::uint64_t cluster_bytes = 0;
    // Its extension as the format table spells it, which outlives the map; empty for one no
    // format goes by.
    std::string_view ext;
  };

  // Whether the deleted entry's copy, read from its first cluster on, is this carved file: the
  // copy's first run holds the file whole, and the file either ends in the entry's last
  // cluster (a writer may pad a file past its own end, never into another cluster, so the size
  // names the file whatever extension it was given) or is of the format the entry's extension
  // names (a photo with a film or a trailer appended after its picture, as phones write them).
  // A photo that lost its own entry at the start of a larger one of its format comes back
  // whole inside that entry's copy. A file of another format there was written over the
  // entry's clusters since: a photo is not the RAW whose first cluster it took.
  static bool entry_copy_is(const DeletedEntry& entry, std::uint64_t length, std::string_view ext) {
    if (length == 0 || length > entry.first_run) return false;
    const bool same_cluster =
        (length - 1) / entry.cluster_bytes == (entry.size - 1) / entry.cluster_bytes;
    return same_cluster || same_format(entry.ext, ext);
  }

  bool is_walked(std::uint64_t p, const Carved& hit) const {
    const auto [first, last] = deleted_.equal_range(p);
    return std::any_of(first, last, [&](const auto& entry) {
      return entry_copy_is(entry.second, hit.length, *hit.ext);
    });
  }

  std::unordered_multimap<std::uint64_t, DeletedEntry> deleted_;
  FoundSet held_starts_;
  LiveExtents live_;
  // The carved files met so far: up to skip_until_ nothing is carved but in their open
  // stretches, the last of which begins at open_from_.
  std::uint64_t skip_until_ = 0;
  std::uint64_t open_from_ = 0;
  // Each part is dropped once the pass is past it, so none outlives its file.
  OwnPartRuns own_parts_;
};

// Counters and sets that live for one call of scan_source.
struct ScanState {
  SourceMap map;
  std::uint64_t id_counter = 0;
  std::uint64_t deep_counter = 0;
  std::uint64_t position = 0;
  // The starts of the resumed files that the resumed pass begins inside, rising.
  std::vector<std::uint64_t> resumed_inside;
};

FoundFile carved_file(ScanState& state, std::uint64_t offset, const Carved& hit, bool damaged) {
  const std::string_view ext = *hit.ext;
  state.deep_counter += 1;
  state.id_counter += 1;
  FoundFile file;
  file.id = state.id_counter;
  file.name = carved_name(state.deep_counter, ext);
  file.has_original_folder = false;
  file.size = hit.length;
  file.kind = category_for_ext(ext);
  file.ext = std::string(ext);
  file.deleted = true;
  file.found_by = FoundBy::DeepScan;
  file.extents = {Extent{offset, hit.length}};
  // Bytes that do not read cannot be read back either.
  file.condition = damaged ? Condition::Damaged : Condition::Unchecked;
  file.likely_overwritten = false;
  return file;
}

// The pass is inside a file it found, whatever the map makes of it, until it is past the file's
// end, even where it searches again before that (a film whose last box runs to the end of the
// source), and as deep as it goes only as far as the file's structure vouches for; the headers
// inside whose walks come to its structure are pieces of it.
void enter_file(ClaimedStructure& claimed, std::uint64_t p, const Carved& hit) {
  std::vector<std::uint64_t> structure;
  structure.reserve(hit.structure.size());
  for (const std::uint64_t at : hit.structure) structure.push_back(saturating_add(p, at));
  claimed.enter(saturating_add(p, hit.vouched_to()), saturating_add(p, hit.length),
                std::move(structure));
}

// A sector of the chunk whose first bytes sniff as the start of a file.
struct Candidate {
  std::uint32_t offset = 0;
  SniffClass cls;
};

// Sniffs the sectors that start in [from, to) of the chunk, which have just been read, and
// whose 16 bytes of header lie inside the chunk.
void sniff_sectors(std::span<const std::uint8_t> chunk, std::uint64_t from, std::uint64_t to,
                   std::vector<Candidate>& candidates) {
  for (std::uint64_t o = from; o < to && o + kMinHeader <= chunk.size(); o += kSector) {
    const auto head = chunk.subspan(o, std::min(kSniffBytes, chunk.size() - o));
    // Nearly every sector is turned away here, without a call.
    if (!sniff_may_match(head)) continue;
    const SniffClass cls = sniff_header(head);
    if (cls.kind != SniffClass::None) candidates.push_back({static_cast<std::uint32_t>(o), cls});
  }
}

// Where progress may be reported: nowhere past a read that failed until a later read has
// succeeded. A card pulled out fails every read, bad patch or not; when it is put back and the
// scan resumed, what the pass failed on is read and carved again.
class ProgressHold {
 public:
  void failed(std::uint64_t good_reads) {
    if (!held_) reads_ = good_reads;
    held_ = true;
  }
  void saw(std::uint64_t good_reads) {
    if (held_ && good_reads > reads_) held_ = false;
  }
  bool held() const { return held_; }

 private:
  bool held_ = false;
  std::uint64_t reads_ = 0;
};

// The sectors of the source that did not read, as the deep pass meets them.
struct Unread {
  const UnreadableSectors& sectors;
  ProgressHold hold;

  // The stretch of the source from `from` did not read. False when nothing reads from there to
  // the source's end: a card pulled out, or dead from there on. A bad tail is stepped over.
  bool met(std::uint64_t from) {
    hold.failed(sectors.good_reads());
    const auto patch = sectors.patch_at(from);
    return !patch || !sectors.is_dead_end(*patch);
  }
};

// A chunk as it was read: the candidates sniffed in it, and the stretches of it, from its
// start and in rising order, that did not read and so hold bytes of an earlier chunk.
struct ChunkRead {
  std::vector<Candidate> candidates;
  std::vector<Stretch> unread;
  // Set when nothing reads from a point of the chunk to the source's end, or the source gives
  // nothing more: what read before it is searched, and then the pass ends with this error.
  std::optional<IoError> dead_end;

  // The chunk's bytes from o on up to the first stretch that did not read: what a candidate at
  // o may be lent.
  std::span<const std::uint8_t> lendable(std::span<const std::uint8_t> chunk,
                                         std::uint64_t o) const {
    std::uint64_t end = chunk.size();
    for (const Stretch& s : unread) {
      if (s.to > o) {
        end = std::max(o, s.from);
        break;
      }
    }
    return chunk.subspan(o, end - o);
  }
};

// Reads the chunk at the pass's position a piece at a time and sniffs each piece straight
// after its read, while its bytes are still in the core's cache: once a whole chunk has gone
// through, each sector's first bytes would cost a miss of their own. A piece that fails is read
// again in smaller pieces (Unreadable), so only the sectors that do not read are stepped over;
// they are never sniffed. Sectors inside the structure of the file carved last are never
// candidates, so they are not sniffed.
Status read_chunk(const Source& source, Unread& unread, const ScanState& state,
                  std::span<std::uint8_t> chunk, ChunkRead& out) {
  out.candidates.clear();
  out.unread.clear();
  out.dead_end.reset();
  const std::uint64_t sniff_from = state.map.sniff_from();
  const std::uint64_t skip = sniff_from > state.position ? sniff_from - state.position : 0;
  const std::uint64_t first = (skip + kSector - 1) / kSector * kSector;
  std::uint64_t at = 0;
  std::uint64_t sniffed = 0;
  while (at < chunk.size()) {
    const std::uint64_t piece_end = std::min<std::uint64_t>(
        saturating_add(at / kReadPiece * kReadPiece, kReadPiece), chunk.size());
    auto n = source.read_at(state.position + at, chunk.subspan(at, piece_end - at));
    if (n ? n.value() == 0 : n.error().is_end_of_data()) {
      // The card answers nothing more, as one pulled out of its reader does: what it gave of
      // the chunk is still searched, and then the pass ends with the error.
      out.unread.push_back({at, chunk.size()});
      out.dead_end = IoError::end_of_data();
      return {};
    }
    if (!n) {
      const auto patch = unread.sectors.patch_at(state.position + at);
      if (!is_sector_fault(n.error()) || !patch) return n.error();
      const std::uint64_t to = std::min<std::uint64_t>(patch->to - state.position, chunk.size());
      out.unread.push_back({at, to});
      if (!unread.met(state.position + at)) {
        out.dead_end = patch->error;
        return {};
      }
      at = sniffed = to;
      continue;
    }
    at += n.value();
    unread.hold.saw(unread.sectors.good_reads());
    // Sniffed only once read whole: a sector's header is its first bytes.
    const std::uint64_t whole = at == chunk.size() ? at : at / kSector * kSector;
    sniff_sectors(chunk, std::max(sniffed, first), whole, out.candidates);
    sniffed = std::max(sniffed, whole);
  }
  return {};
}

// A walk that must read sectors that do not read as zeros may spend this many failing reads
// finding the patches it meets; each is kept, and none is asked for again.
constexpr std::uint64_t kWalkFailingReads = 64;
// A stretch that does not read and is at most this long is a hole inside a file, which a walk
// over zeros crosses; past a longer one, nothing the walk read of zeros proves the file goes
// on.
constexpr std::uint64_t kMaxHole = 1 << 20;

// What a walk that needed sectors that do not read made of the candidate, from its start.
struct WalkedOverZeros {
  // Where the first stretch it was given zeros for begins, and where the last ends.
  std::uint64_t first_zero = 0;
  std::uint64_t last_zero_end = 0;
  // Where the first stretch longer than a hole begins, when one was read as zeros.
  std::optional<std::uint64_t> long_from;
  // Whether one of them is where the card stops reading for good: nothing past it reads.
  bool dead_end = false;
};

// The ext a candidate goes by when that is beyond doubt: its row names files of one kind only,
// or its header names which. A RIFF row carves sounds as well as films.
std::optional<std::string_view> class_ext(SniffClass cls, ByteView head) {
  const Format* format = format_of(cls);
  if (format == nullptr || format->exts.empty()) return std::nullopt;
  if (format->name != nullptr) {
    const std::string_view named = format->name(head);
    if (named.empty()) return std::nullopt;
    return named;
  }
  const FileKind kind = format->exts.front().kind;
  for (const ExtFacts& facts : format->exts) {
    if (facts.kind != kind) return std::nullopt;
  }
  return format->exts.front().ext;
}

// The source as if it ended at `end`.
class ClippedSource final : public Source {
 public:
  ClippedSource(const Source& inner, std::uint64_t end)
      : inner_(inner), end_(std::min(end, inner.size())) {}
  std::uint64_t size() const override { return end_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (offset >= end_) return std::size_t{0};
    return inner_.read_at(
        offset,
        buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end_ - offset))));
  }

 private:
  const Source& inner_;
  std::uint64_t end_;
};

// What the pass keeps while it searches: its windows, the carvers' memory and the scan's state.
struct Search {
  // Through the source as it reads.
  WindowReader& window;
  // Through the source with the sectors that do not read as zeros, as `zero_reading` reads.
  WindowReader& zeroed;
  PatchReading& zero_reading;
  Unread& unread;
  PassMemory& memory;
  ScanState& state;
  const ScanFlag& stop;

  // What the files behind the pass left is let go of at each chunk, candidates or none, and
  // at each candidate.
  void come_to(std::uint64_t p) {
    state.map.advance(p);
    memory.claimed.leave(p);
  }

  // Walks the candidate at p, lent `lent` in memory. A walk that comes to a sector that does
  // not read ends there, and costs that candidate alone: it is walked again with what does
  // not read as zeros, which tells its length when its structure does not lie there. A source
  // that ends early ends the pass as before. `over_zeros` tells what the second walk was given.
  CarveHit walk(std::uint64_t p, SniffClass cls, std::span<const std::uint8_t> lent,
                std::optional<WalkedOverZeros>& over_zeros) {
    over_zeros.reset();
    window.lend(p, lent);
    auto hit = carve_candidate(window, p, cls, &memory);
    if (hit || is_set(stop) || !is_sector_fault(hit.error())) return hit;
    unread.hold.failed(unread.sectors.good_reads());
    zero_reading.failing_reads_left = kWalkFailingReads;
    zero_reading.zeroed.clear();
    zeroed.lend(p, lent);
    hit = carve_candidate(zeroed, p, cls, &memory);
    over_zeros = zeros_given(p);
    if (is_set(stop) || (!hit && !is_sector_fault(hit.error()))) return hit;
    // A card pulled out, or dead from here on, is scanned again from before this candidate
    // once it reads: the file is found whole then, which a part of it listed now would hide.
    if (over_zeros->dead_end) return no_hit();
    if (hit && hit.value().found()) return cut_at_long_stretch(std::move(hit).value(), *over_zeros);
    return readable_part(p, cls, lent.first(std::min<std::size_t>(lent.size(), kSniffBytes)),
                         *over_zeros);
  }

  // What the second walk of the candidate at p was given as zeros, from p.
  WalkedOverZeros zeros_given(std::uint64_t p) const {
    WalkedOverZeros given{UINT64_MAX, 0, std::nullopt, false};
    for (const Stretch& z : zero_reading.zeroed) {
      if (z.to <= p) continue;
      const Stretch from_p{std::max(z.from, p) - p, z.to - p};
      given.first_zero = std::min(given.first_zero, from_p.from);
      given.last_zero_end = std::max(given.last_zero_end, from_p.to);
      const auto patch = unread.sectors.patch_at(z.from);
      const std::uint64_t whole = patch ? patch->to - patch->from : z.to - z.from;
      if (patch && unread.sectors.is_dead_end(*patch)) given.dead_end = true;
      if (whole > kMaxHole && (!given.long_from || from_p.from < *given.long_from)) {
        given.long_from = from_p.from;
      }
    }
    if (given.first_zero == UINT64_MAX) given.first_zero = 0;
    return given;
  }

  // A file whose walk read a long stretch that does not read as zeros ends where the stretch
  // begins: what the walk made of zeros past it proves nothing of the file. What it found
  // before the stretch stays: where the file's data opens, for the files written over it
  // since, and the parts of its own that it named there. Where its structure carried it over
  // the stretch (a film's box sizes), the walk read no zeros there.
  static Carved cut_at_long_stretch(Carved hit, const WalkedOverZeros& given) {
    if (!given.long_from || *given.long_from == 0) return hit;
    return hit.cut_to(*given.long_from);
  }

  // A candidate whose walk over zeros told nothing: the file is kept up to the first stretch
  // that does not read, as far as its start reads. It is what its walk makes of the card cut
  // short there, as of a file cut short: its kind, and where its data opens and the parts of
  // its own it names before the cut. Else its kind is what its class names beyond doubt, and
  // nothing tells where its data lies: all of it is its own.
  CarveHit readable_part(std::uint64_t p, SniffClass cls, ByteView head,
                         const WalkedOverZeros& given) {
    if (given.first_zero == 0 || given.dead_end) return no_hit();
    const ClippedSource clipped(window.source(), saturating_add(p, given.first_zero));
    WindowReader cut(clipped);
    auto hit = carve_candidate(cut, p, cls, nullptr);
    Carved kept;
    if (hit && (hit.value().found() || hit.value().cut_short)) kept = std::move(hit).value();
    if (!kept.ext) kept.ext = class_ext(cls, head);
    if (!kept.ext) return no_hit();
    kept = kept.cut_to(given.first_zero);
    kept.length = given.first_zero;
    kept.cut_short = false;
    return kept;
  }

  // How far from p a hit holds sectors its walk was given zeros for, which may hide parts of
  // its own that it names: the end of the last such stretch within it. Nullopt when its walk
  // read none as zeros before its end, as a file kept up to where it stops reading: what the
  // walk found there it found in what read.
  static std::optional<std::uint64_t> unread_to(const Carved& hit,
                                                const std::optional<WalkedOverZeros>& given) {
    if (!given || given->last_zero_end == 0 || given->first_zero >= hit.length) {
      return std::nullopt;
    }
    return std::min(given->last_zero_end, hit.length);
  }

  // Whether a hit holds sectors that do not read, or ends where one begins after its walk came
  // to it: it cannot be read back whole.
  bool is_damaged(std::uint64_t p, const Carved& hit, bool rewalked) const {
    const std::uint64_t end = saturating_add(p, hit.length);
    return unread.sectors.meets(p, rewalked ? saturating_add(end, 1) : end);
  }

  // Carves at p and takes in what is found: a new file goes to the sink, when there is one.
  // False when stop cut the walk short: it answered nothing that can be trusted.
  Result<bool> carve_at(std::uint64_t p, SniffClass cls, std::span<const std::uint8_t> lent,
                        const EventSink* sink) {
    std::optional<WalkedOverZeros> over_zeros;
    auto hit = walk(p, cls, lent, over_zeros);
    if (is_set(stop)) return false;
    if (!hit) return hit.error();
    unread.hold.saw(unread.sectors.good_reads());
    const Carved& carved = hit.value();
    if (!carved.found()) return true;
    // A file that opens a tail the pass may not take is let be, as if nothing were found.
    if (carved.vouched_to() < carved.length &&
        !memory.claimed.take_tail(p, saturating_add(p, carved.length))) {
      return true;
    }
    const bool damaged = is_damaged(p, carved, over_zeros.has_value());
    // Even a hit that is part of a file already known is a file the pass is inside: the
    // headers inside it whose walks come to its structure are pieces of it too, and stop as
    // early, and what lies deeper counts towards how deep the pass goes.
    enter_file(memory.claimed, p, carved);
    if (state.map.place(p, carved, unread_to(carved, over_zeros)) && sink != nullptr) {
      (*sink)(scan_event::Found{carved_file(state, p, carved, damaged)});
    }
    return true;
  }
};

// Carves the chunk's candidates in order. Sniffing is pure, so sniffing the whole chunk first
// and asking the source map only about candidates changes nothing. Answers how
// far the chunk was searched: all of it, or up to the candidate at which stop was seen, which
// a resumed scan tests again.
Result<std::uint64_t> search_chunk(Search& search, std::span<const std::uint8_t> chunk,
                                   const ChunkRead& read, const EventSink& sink) {
  const std::uint64_t base = search.state.position;
  search.come_to(base);
  for (const Candidate& candidate : read.candidates) {
    const std::uint64_t o = candidate.offset;
    const std::uint64_t p = base + o;
    search.come_to(p);
    // As deep in files as the pass goes, nothing starts.
    if (search.memory.claimed.full() || !search.state.map.may_start(p, candidate.cls)) {
      continue;
    }
    if (is_set(search.stop)) return p;
    // The candidate's window is the rest of the chunk already read; whatever lies past the
    // chunk is read from the source.
    auto carved = search.carve_at(p, candidate.cls, read.lendable(chunk, o), &sink);
    if (!carved) return carved.error();
    if (!carved.value()) return p;
  }
  return base + chunk.size();
}

// A scan resumed inside files it had found: each is carved again at its start, in rising
// order, so that the map holds what it owns (its skip, its open stretch, its own parts, its
// structure) and its insides are not taken for files of their own. They were reported before
// and are not again. One that no longer reads is let be: that costs a duplicate at most.
void reenter_files(const Source& source, Search& search) {
  for (const std::uint64_t start : search.state.resumed_inside) {
    std::array<std::uint8_t, kSniffBytes> head{};
    const auto bytes = std::span(head).first(std::min(kSniffBytes, source.size() - start));
    if (bytes.size() < kMinHeader || !source.read_exact_at(start, bytes)) continue;
    const SniffClass cls = sniff_header(bytes);
    if (cls.kind == SniffClass::None) continue;
    search.come_to(start);
    if (search.memory.claimed.full()) return;
    auto carved = search.carve_at(start, cls, {}, nullptr);
    if (carved.ok() && !carved.value()) return;
  }
}

Status deep_pass(const UnreadableSectors& sectors, ScanState& state, const ScanFlag& stop,
                 const ScanFlag& pause, const std::function<void()>& on_pause_poll,
                 const EventSink& sink) {
  sink(scan_event::PhaseStarted{true});
  const std::uint64_t end = sectors.size();
  // Every byte searched was read into the buffer first, so it needs no clearing.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kDeepChunk);
  const std::span<std::uint8_t> chunk(buffer.get(), kDeepChunk);
  ChunkRead read;
  read.candidates.reserve(kDeepChunk / kSector);
  PatchReading reading;
  reading.stop = &stop;
  PatchReading zero_reading;
  zero_reading.stop = &stop;
  zero_reading.zeros = true;
  zero_reading.failing_reads_left = 0;
  const PatchReader readable(sectors, reading);
  const PatchReader zeroed(sectors, zero_reading);
  // One window of each for the whole pass, so their megabytes are allocated once.
  WindowReader window(readable);
  WindowReader zeroed_window(zeroed);
  PassMemory memory;
  Unread unread{sectors, {}};
  Search search{window, zeroed_window, zero_reading, unread, memory, state, stop};
  reenter_files(readable, search);
  std::uint64_t reported = state.position;
  while (state.position < end) {
    if (!wait_out_pause(stop, pause, on_pause_poll)) break;
    const std::uint64_t n = std::min(end - state.position, kDeepChunk);
    const std::span<std::uint8_t> bytes = chunk.first(n);
    if (auto st = read_chunk(readable, unread, state, bytes, read); !st) {
      if (is_set(stop) && st.error().kind() == IoErrorKind::Interrupted) break;
      return st.error();
    }
    auto searched = search_chunk(search, bytes, read, sink);
    if (!searched) return searched.error();
    if (read.dead_end && !is_set(stop)) return *read.dead_end;
    // A pass stopped at the chunk's first candidate has gone no further than before. A pass at
    // the end has nothing left to resume, whatever failed on the way.
    if (searched.value() > reported && (!unread.hold.held() || searched.value() == end)) {
      sink(scan_event::Progress{searched.value()});
      reported = searched.value();
    }
    state.position = searched.value();
  }
  sink(scan_event::PhaseFinished{true});
  return {};
}

// The starts of the saved files that a pass resumed at `position` begins inside: the carved
// ones, and the deleted walked ones, whose start the pass carved too. Only the nearest are
// kept, as many as the pass is ever inside at once: one left out costs a duplicate, never a
// file.
std::vector<std::uint64_t> files_around(std::span<const FoundFile> saved, std::uint64_t position) {
  constexpr std::size_t kMaxReentered = ClaimedStructure::kMaxDepth + ClaimedStructure::kMaxTails;
  std::vector<std::uint64_t> starts;
  for (const FoundFile& file : saved) {
    if (file.extents.empty() || (file.found_by == FoundBy::QuickScan && !file.deleted)) continue;
    const std::uint64_t start = file.extents.front().offset;
    if (start < position && saturating_add(start, file.size) > position) starts.push_back(start);
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  if (starts.size() > kMaxReentered) starts.erase(starts.begin(), starts.end() - kMaxReentered);
  return starts;
}

void resume_session(std::vector<FoundFile> saved, std::uint64_t resume_offset,
                    std::uint64_t source_size, VolumeClusters& clusters, ScanState& state,
                    const EventSink& sink) {
  state.position = std::min(resume_offset, source_size) / kSector * kSector;
  state.resumed_inside = files_around(saved, state.position);
  sink(scan_event::PhaseStarted{false});
  for (FoundFile& file : saved) {
    state.id_counter = std::max(state.id_counter, file.id);
    state.map.add_reported(file, clusters);
    if (file.found_by == FoundBy::DeepScan) state.deep_counter += 1;
    sink(scan_event::Found{std::move(file)});
  }
  sink(scan_event::PhaseFinished{false});
}

// Whether the walked file holds a sector known not to read: it cannot be read back whole.
bool holds_unreadable(const UnreadableSectors& sectors, const FoundFile& file) {
  return std::any_of(file.extents.begin(), file.extents.end(), [&](const Extent& e) {
    return sectors.meets(e.offset, saturating_add(e.offset, e.len));
  });
}

}  // namespace

bool wait_out_pause(const ScanFlag& stop, const ScanFlag& pause,
                    const std::function<void()>& on_poll) {
  while (is_set(pause) && !is_set(stop)) {
    if (on_poll) on_poll();
    std::this_thread::sleep_for(kPausePoll);
  }
  return !is_set(stop);
}

Status scan_source(const SharedSource& source, ScanPlan plan, const ScanFlag& stop,
                   const ScanFlag& pause, const EventSink& sink) {
  ScanState state;
  // Every reader of the scan reads through the one record of the sectors that do not read, so
  // a bad patch that a folder walk met costs the deep pass nothing.
  const std::shared_ptr<const UnreadableSectors> sectors = unreadable_sectors_over(source);
  // Volume discovery and the folder walks end with the scan's stop, even in the middle of a
  // search for a patch, or waiting for another reader's.
  const auto reader = std::make_shared<const StoppingReader>(sectors, stop);
  auto volumes = find_volumes(*reader);
  if (!volumes) return is_set(stop) ? Status{} : Status{volumes.error()};
  for (const Volume& volume : volumes.value()) sink(scan_event::Volume{volume});

  VolumeClusters clusters(*reader, volumes.value());
  if (plan.resume) {
    resume_session(std::move(*plan.resume), plan.resume_offset, source->size(), clusters, state,
                   sink);
  } else if (plan.quick) {
    sink(scan_event::PhaseStarted{false});
    const EventSink walk_sink = [&](ScanEvent event) {
      if (auto* found = std::get_if<scan_event::Found>(&event)) {
        if (holds_unreadable(*sectors, found->file)) found->file.condition = Condition::Damaged;
        state.map.add_reported(found->file, clusters);
      }
      sink(std::move(event));
    };
    for (const Volume& volume : volumes.value()) {
      if (is_set(stop)) return {};
      // A walk that breaks off keeps what it reported; the other volumes may still be whole,
      // and the deep pass needs no file system at all. A damaged card can make a walk fail
      // in any way, running out of memory included, and each is dropped the same.
      Status walked;
      try {
        if (volume.fs == FsKind::Fat16 || volume.fs == FsKind::Fat32) {
          walked = walk_fat(reader, volume, state.id_counter, stop, walk_sink);
        } else if (volume.fs == FsKind::ExFat) {
          walked = walk_exfat(reader, volume, state.id_counter, stop, walk_sink);
        }
      } catch (const std::exception& e) {
        log_error("walking a volume's folders", e.what());
      }
      if (!walked.ok() && !is_set(stop)) {
        log_error("walking a volume's folders", walked.error().text());
      }
    }
    sink(scan_event::PhaseFinished{false});
  }

  if (!plan.deep || is_set(stop)) return {};
  state.map.seal();
  return deep_pass(*sectors, state, stop, pause, plan.on_pause_poll, sink);
}

}  // namespace tsn
