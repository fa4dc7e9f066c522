#include "engine/scan.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "engine/internal/carve.h"
#include "engine/internal/exfat_walk.h"
#include "engine/internal/fat_walk.h"
#include "engine/internal/formats.h"
#include "engine/internal/pass_memory.h"
#include "engine/internal/walk_common.h"
#include "engine/volumes.h"

namespace tsn {
namespace {

constexpr std::uint64_t kSector = 512;
// A candidate needs this much of its header inside the chunk; the rest it reads itself.
constexpr std::uint64_t kMinHeader = 16;
constexpr std::uint64_t kSniffBytes = 64;
constexpr std::uint64_t kPrefetchAhead = 64 * kSector;
// Chunks in a row whose read may fail before the scan gives up on the drive.
constexpr int kMaxFailedChunks = 3;
constexpr auto kPausePoll = std::chrono::milliseconds(100);

// The source as a candidate's window sees it: bytes of the chunk just read come from memory,
// so a false alarm in the middle of a chunk costs no second read of the drive. Everything
// outside the chunk still comes from the drive, exactly as a fresh window would read it.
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

// Counters and sets that live for one call of scan_source.
struct ScanState {
  FoundSet found;
  std::uint64_t id_counter = 0;
  std::uint64_t deep_counter = 0;
  std::uint64_t position = 0;
  std::uint64_t skip_until = 0;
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

// Tests every 512-byte boundary of the chunk that has 16 bytes of header inside it. Answers
// how far the chunk was searched: all of it, or up to the candidate at which stop was seen,
// which a resumed scan tests again.
Result<std::uint64_t> search_chunk(WindowReader& window, PassMemory& memory, ScanState& state,
                                   std::span<const std::uint8_t> chunk, const ScanFlag& stop,
                                   const EventSink& sink) {
  const std::uint64_t base = state.position;
  for (std::uint64_t o = 0; o + kMinHeader <= chunk.size(); o += kSector) {
    const std::uint64_t p = base + o;
    if (p < state.skip_until) {
      // Straight to the first boundary past the file just carved.
      const std::uint64_t skip = state.skip_until - base;
      if (skip >= chunk.size()) break;
      o = (skip + kSector - 1) / kSector * kSector - kSector;
      continue;
    }
    // Each sector's first bytes sit on a cache line of their own, a page apart every eighth
    // time, where the hardware does not look ahead for us.
    if (o + kPrefetchAhead < chunk.size()) __builtin_prefetch(chunk.data() + o + kPrefetchAhead);
    const auto head = chunk.subspan(o, std::min(kSniffBytes, chunk.size() - o));
    // Nearly every sector is turned away here, without a call.
    if (!sniff_may_match(head)) continue;
    const SniffClass cls = sniff_header(head);
    if (cls.kind == SniffClass::None) continue;
    // Sniffing is pure, so asking the found set only about candidates changes nothing.
    if (state.found.contains(p)) continue;
    if (is_set(stop)) return p;
    // The candidate's window starts as the chunk already read, as a fresh window would hold
    // the same bytes; whatever lies past the chunk is read from the source.
    window.seed(p, chunk.subspan(o));
    auto hit = carve_candidate(window, p, cls, &memory);
    // A walk cut short by stop answers nothing that can be trusted.
    if (is_set(stop)) return p;
    if (!hit) return hit.error();
    if (!hit.value().found()) continue;
    sink(scan_event::Found{carved_file(state, p, hit.value())});
    state.skip_until = saturating_add(p, hit.value().search_from());
  }
  return base + chunk.size();
}

Status deep_pass(const Source& source, ScanState& state, const ScanFlag& stop,
                 const ScanFlag& pause, const EventSink& sink) {
  sink(scan_event::PhaseStarted{true});
  const std::uint64_t end = source.size();
  // Every byte searched was read into the buffer first, so it needs no clearing.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kDeepChunk);
  const std::span<std::uint8_t> chunk(buffer.get(), kDeepChunk);
  // One window for the whole pass, so its megabyte is allocated once.
  const StoppableSource stoppable(source, stop);
  WindowReader window(stoppable);
  PassMemory memory;
  int failed_run = 0;
  while (state.position < end) {
    while (is_set(pause) && !is_set(stop)) std::this_thread::sleep_for(kPausePoll);
    if (is_set(stop)) break;
    const std::uint64_t n = std::min(end - state.position, kDeepChunk);
    const std::span<std::uint8_t> bytes = chunk.first(n);
    if (auto read = source.read_exact_at(state.position, bytes); !read) {
      // A source shorter than it claims will not get longer; a bad patch of a worn card may
      // be followed by good sectors, so a few failing chunks in a row are stepped over.
      if (read.error().is_end_of_data() || failed_run == kMaxFailedChunks) return read.error();
      failed_run += 1;
      sink(scan_event::Progress{state.position + n});
      state.position += n;
      continue;
    }
    failed_run = 0;
    auto searched = search_chunk(window, memory, state, bytes, stop, sink);
    if (!searched) return searched.error();
    // A pass stopped at the chunk's first candidate has gone no further than before.
    if (searched.value() > state.position) sink(scan_event::Progress{searched.value()});
    state.position = searched.value();
  }
  sink(scan_event::PhaseFinished{true});
  return {};
}

void resume_session(std::vector<FoundFile> saved, std::uint64_t resume_offset,
                    std::uint64_t source_size, ScanState& state, const EventSink& sink) {
  sink(scan_event::PhaseStarted{false});
  for (FoundFile& file : saved) {
    state.id_counter = std::max(state.id_counter, file.id);
    if (!file.extents.empty()) mark_found(state.found, file.extents.front().offset);
    if (file.found_by == FoundBy::DeepScan) state.deep_counter += 1;
    sink(scan_event::Found{std::move(file)});
  }
  sink(scan_event::PhaseFinished{false});
  state.position = std::min(resume_offset, source_size) / kSector * kSector;
}

}  // namespace

Status scan_source(const SharedSource& source, ScanPlan plan, const ScanFlag& stop,
                   const ScanFlag& pause, const EventSink& sink) {
  ScanState state;
  auto volumes = find_volumes(*source);
  if (!volumes) return volumes.error();
  for (const Volume& volume : volumes.value()) sink(scan_event::Volume{volume});

  if (plan.resume) {
    resume_session(std::move(*plan.resume), plan.resume_offset, source->size(), state, sink);
  } else if (plan.quick) {
    sink(scan_event::PhaseStarted{false});
    for (const Volume& volume : volumes.value()) {
      if (is_set(stop)) return {};
      // A walk that breaks off keeps what it reported; the other volumes may still be whole,
      // and the deep pass needs no file system at all. A damaged card can make a walk fail
      // in any way, running out of memory included, and each is dropped the same.
      try {
        if (volume.fs == FsKind::Fat16 || volume.fs == FsKind::Fat32) {
          (void)walk_fat(source, volume, state.found, state.id_counter, stop, sink);
        } else if (volume.fs == FsKind::ExFat) {
          (void)walk_exfat(source, volume, state.found, state.id_counter, stop, sink);
        }
      } catch (const std::exception&) {
      }
    }
    sink(scan_event::PhaseFinished{false});
  }

  if (!plan.deep || is_set(stop)) return {};
  return deep_pass(*source, state, stop, pause, sink);
}

}  // namespace tsn
