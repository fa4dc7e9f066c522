#include "engine/scan.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <queue>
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
// Chunks in a row whose read may fail before the scan gives up on the drive.
constexpr int kMaxFailedChunks = 3;
constexpr auto kPausePoll = std::chrono::milliseconds(100);

bool is_set(const ScanFlag& flag) {
  return flag.load(std::memory_order_relaxed);
}

// The source as the candidates' walks see it: once stop is set, every read fails, so a walk
// that the data would keep going for minutes ends at its next read. The pass then drops
// whatever the walk answered.
class StoppableSource final : public Source {
 public:
  StoppableSource(const Source& inner, const ScanFlag& stop) : inner_(inner), stop_(stop) {}
  std::uint64_t size() const override { return inner_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    if (is_set(stop_)) return IoError::other("the scan was stopped", IoErrorKind::Interrupted);
    return inner_.read_at(offset, buf);
  }

 private:
  const Source& inner_;
  const ScanFlag& stop_;
};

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
// sector when a deleted file on it first asks. A volume whose boot sector does not read again
// counts in sectors: that can only list a deleted file and the same file carved both, never
// hide either.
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
    std::array<std::uint8_t, kSector> boot{};
    if (!source_.read_exact_at(volume.offset, boot)) return kSector;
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
  void advance(std::uint64_t p) {
    while (!own_parts_.empty() && own_parts_.top().at < p) own_parts_.pop();
  }

  bool may_start(std::uint64_t p, SniffClass cls) const {
    if (p < open_from_) return false;
    if (p < skip_until_ && !is_distinct(cls)) return false;
    return !held_starts_.contains(p);
  }

  // Takes in a hit at p, once the map has advanced to p. False when it is part of a file
  // already known (one of its own parts, or inside a live file), or is the deleted walked
  // file that starts there, reported by its name already.
  bool place(std::uint64_t p, const Carved& hit) {
    if (take_own_part(p, hit.length) || live_.holds(p, hit.length)) return false;
    skip_until_ = std::max(skip_until_, saturating_add(p, hit.search_from()));
    open_from_ = saturating_add(p, hit.open_start());
    for (const OwnPart& part : hit.own_parts) {
      own_parts_.push({saturating_add(p, part.at), part.len});
    }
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

  struct LaterFirst {
    bool operator()(const OwnPart& a, const OwnPart& b) const { return a.at > b.at; }
  };

  // Whether one of the parts at p, all of which are used up here, is a file of this length.
  bool take_own_part(std::uint64_t p, std::uint64_t length) {
    bool own = false;
    while (!own_parts_.empty() && own_parts_.top().at == p) {
      own = own || ends_in_sector_of(length, own_parts_.top().len);
      own_parts_.pop();
    }
    return own;
  }

  // Whether a file of `length` ends in the sector a part of `part_len` from the same start
  // ends in. Writers pad a frame to whole sectors, so a part ends in the sector its length ends
  // in; a file written over it would have to end there too to be taken for it.
  static bool ends_in_sector_of(std::uint64_t length, std::uint64_t part_len) {
    return length != 0 && part_len != 0 && (length - 1) / kSector == (part_len - 1) / kSector;
  }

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
  // The own parts of the files the pass is inside, absolute, nearest first. Each is dropped
  // once the pass is past it, so none outlives its file.
  std::priority_queue<OwnPart, std::vector<OwnPart>, LaterFirst> own_parts_;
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

FoundFile carved_file(ScanState& state, std::uint64_t offset, const Carved& hit) {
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
  file.condition = Condition::Unchecked;
  file.likely_overwritten = false;
  return file;
}

// The pass is inside a file it found, whatever the map makes of it, until it is past where it
// searches again after it, and as deep as it goes only as far as the file's structure vouches
// for; the headers inside whose walks come to its structure are pieces of it.
void enter_file(ClaimedStructure& claimed, std::uint64_t p, const Carved& hit) {
  std::vector<std::uint64_t> structure;
  structure.reserve(hit.structure.size());
  for (const std::uint64_t at : hit.structure) structure.push_back(saturating_add(p, at));
  claimed.enter(saturating_add(p, hit.vouched_to()), saturating_add(p, hit.search_from()),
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

// Reads the chunk at the pass's position a piece at a time and sniffs each piece straight
// after its read, while its bytes are still in the core's cache: once a whole chunk has gone
// through, each sector's first bytes would cost a miss of their own. Nothing is carved before
// the whole chunk is read, so a chunk whose read fails is still not searched at all. Sectors
// inside the structure of the file carved last are never candidates, so they are not sniffed.
Status read_chunk(const Source& source, const ScanState& state, std::span<std::uint8_t> chunk,
                  std::vector<Candidate>& candidates) {
  candidates.clear();
  const std::uint64_t sniff_from = state.map.sniff_from();
  const std::uint64_t skip = sniff_from > state.position ? sniff_from - state.position : 0;
  const std::uint64_t first = (skip + kSector - 1) / kSector * kSector;
  for (std::uint64_t at = 0; at < chunk.size(); at += kReadPiece) {
    const std::span<std::uint8_t> piece =
        chunk.subspan(at, std::min<std::uint64_t>(kReadPiece, chunk.size() - at));
    if (auto read = source.read_exact_at(state.position + at, piece); !read) return read;
    sniff_sectors(chunk, std::max(at, first), at + piece.size(), candidates);
  }
  return {};
}

// What the pass keeps while it searches: its window, the carvers' memory and the scan's state.
struct Search {
  WindowReader& window;
  PassMemory& memory;
  ScanState& state;
  const ScanFlag& stop;

  // What the files behind the pass left is let go of at each chunk, candidates or none, and
  // at each candidate.
  void come_to(std::uint64_t p) {
    state.map.advance(p);
    memory.claimed.leave(p);
  }

  // Carves at p, whose window is already set, and takes in what is found: a new file goes to
  // the sink, when there is one. False when stop cut the walk short: it answered nothing that
  // can be trusted.
  Result<bool> carve_at(std::uint64_t p, SniffClass cls, const EventSink* sink) {
    auto hit = carve_candidate(window, p, cls, &memory);
    if (is_set(stop)) return false;
    if (!hit) return hit.error();
    const Carved& carved = hit.value();
    if (!carved.found()) return true;
    // Even a hit that is part of a file already known is a file the pass is inside: the
    // headers inside it whose walks come to its structure are pieces of it too, and stop as
    // early, and what lies deeper counts towards how deep the pass goes.
    enter_file(memory.claimed, p, carved);
    if (state.map.place(p, carved) && sink != nullptr) {
      (*sink)(scan_event::Found{carved_file(state, p, carved)});
    }
    return true;
  }
};

// Carves the chunk's candidates in order. Sniffing is pure, so sniffing the whole chunk first
// and asking the source map only about candidates changes nothing. Answers how
// far the chunk was searched: all of it, or up to the candidate at which stop was seen, which
// a resumed scan tests again.
Result<std::uint64_t> search_chunk(Search& search, std::span<const std::uint8_t> chunk,
                                   std::span<const Candidate> candidates, const EventSink& sink) {
  const std::uint64_t base = search.state.position;
  search.come_to(base);
  for (const Candidate& candidate : candidates) {
    const std::uint64_t o = candidate.offset;
    const std::uint64_t p = base + o;
    search.come_to(p);
    // As deep in files as the pass goes, nothing starts.
    if (search.memory.claimed.full() || !search.state.map.may_start(p, candidate.cls)) continue;
    if (is_set(search.stop)) return p;
    // The candidate's window is the rest of the chunk already read; whatever lies past the
    // chunk is read from the source.
    search.window.lend(p, chunk.subspan(o));
    auto carved = search.carve_at(p, candidate.cls, &sink);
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
    search.window.lend(start, {});
    auto carved = search.carve_at(start, cls, nullptr);
    if (carved.ok() && !carved.value()) return;
  }
}

Status deep_pass(const Source& source, ScanState& state, const ScanFlag& stop,
                 const ScanFlag& pause, const std::function<void()>& on_pause_poll,
                 const EventSink& sink) {
  sink(scan_event::PhaseStarted{true});
  const std::uint64_t end = source.size();
  // Every byte searched was read into the buffer first, so it needs no clearing.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kDeepChunk);
  const std::span<std::uint8_t> chunk(buffer.get(), kDeepChunk);
  std::vector<Candidate> candidates;
  candidates.reserve(kDeepChunk / kSector);
  // One window for the whole pass, so its megabyte is allocated once.
  const StoppableSource stoppable(source, stop);
  WindowReader window(stoppable);
  PassMemory memory;
  Search search{window, memory, state, stop};
  reenter_files(stoppable, search);
  int failed_run = 0;
  while (state.position < end) {
    if (!wait_out_pause(stop, pause, on_pause_poll)) break;
    const std::uint64_t n = std::min(end - state.position, kDeepChunk);
    const std::span<std::uint8_t> bytes = chunk.first(n);
    if (auto read = read_chunk(source, state, bytes, candidates); !read) {
      // A source shorter than it claims will not get longer; a bad patch of a worn card may
      // be followed by good sectors, so a few failing chunks in a row are stepped over.
      if (read.error().is_end_of_data() || failed_run == kMaxFailedChunks) return read.error();
      failed_run += 1;
      sink(scan_event::Progress{state.position + n});
      state.position += n;
      continue;
    }
    failed_run = 0;
    auto searched = search_chunk(search, bytes, candidates, sink);
    if (!searched) return searched.error();
    // A pass stopped at the chunk's first candidate has gone no further than before.
    if (searched.value() > state.position) sink(scan_event::Progress{searched.value()});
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
  auto volumes = find_volumes(*source);
  if (!volumes) return volumes.error();
  for (const Volume& volume : volumes.value()) sink(scan_event::Volume{volume});

  VolumeClusters clusters(*source, volumes.value());
  if (plan.resume) {
    resume_session(std::move(*plan.resume), plan.resume_offset, source->size(), clusters, state,
                   sink);
  } else if (plan.quick) {
    sink(scan_event::PhaseStarted{false});
    const EventSink walk_sink = [&](ScanEvent event) {
      if (const auto* found = std::get_if<scan_event::Found>(&event)) {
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
          walked = walk_fat(source, volume, state.id_counter, stop, walk_sink);
        } else if (volume.fs == FsKind::ExFat) {
          walked = walk_exfat(source, volume, state.id_counter, stop, walk_sink);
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
  return deep_pass(*source, state, stop, pause, plan.on_pause_poll, sink);
}

}  // namespace tsn
