#include "engine/unreadable_sectors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/log.h"

namespace tsn {
namespace {

constexpr std::uint64_t kSector = UnreadableSectors::kSector;
// A failed read is asked again at once in pieces of a flash page, the unit a card fails in:
// the good ones cost little, and a halved read would ask the same failing request of the
// card's reader again.
constexpr std::uint64_t kPage = 4096;
// Probes along a run are never further apart than this, so that a readable stretch of a
// megabyte between two runs always holds a whole probe, and is never taken for part of them.
constexpr std::uint64_t kMaxProbeGap = (1 << 20) - kPage;
// How far past where a read came back short the record reads on a page at a time: as far as one
// request of a card's reader reaches, so that the request that failed is never asked again.
constexpr std::uint64_t kReadOnReach = 1 << 20;
// How often a reader waiting for another reader's search looks at its own stop.
constexpr auto kStopPoll = std::chrono::milliseconds(20);

std::uint64_t down_to(std::uint64_t at, std::uint64_t unit) {
  return at / unit * unit;
}

std::uint64_t up_to(std::uint64_t at, std::uint64_t unit) {
  return down_to(saturating_add(at, unit - 1), unit);
}

std::uint64_t sector_end(std::uint64_t at) {
  return saturating_add(down_to(at, kSector), kSector);
}

std::uint64_t page_end(std::uint64_t at) {
  return saturating_add(down_to(at, kPage), kPage);
}

std::uint64_t tail_limit(std::uint64_t size) {
  return std::min(UnreadableSectors::kMaxTail, size / 8);
}

bool is_stopped(const PatchReading& reading) {
  return reading.stop != nullptr && reading.stop->load(std::memory_order_relaxed);
}

IoError stopped() {
  return IoError::other("the scan was stopped", IoErrorKind::Interrupted);
}

// What a reader with no failing reads left is told for any read it would have to make.
IoError out_of_failing_reads() {
  return IoError::from_errno(EIO);
}

// A flash page's worth of memory, aligned to a page of memory. The kernel splits a read of a
// card's reader into requests where its buffer crosses a page of memory, so a page read into the
// caller's buffer could be split into a request that has failed already and ask it again; read
// into this, a page read asks just what it says.
class PageBuffer {
 public:
  PageBuffer()
      : bytes_(static_cast<std::uint8_t*>(::operator new(kPage, std::align_val_t(kPage)))) {}
  ~PageBuffer() { ::operator delete(bytes_, std::align_val_t(kPage)); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Reads [at, at + out.size()), at most a page, through the buffer into out.
  Result<std::size_t> read(const Source& source, std::uint64_t at, std::span<std::uint8_t> out) {
    auto n = source.read_at(at, std::span(bytes_, out.size()));
    if (n) std::memcpy(out.data(), bytes_, n.value());
    return n;
  }
  Status read_exact(const Source& source, std::uint64_t at, std::span<std::uint8_t> out) {
    auto st = source.read_exact_at(at, std::span(bytes_, out.size()));
    if (st && out.data() != bytes_) std::memcpy(out.data(), bytes_, out.size());
    return st;
  }
  std::span<std::uint8_t> first(std::size_t n) { return {bytes_, n}; }

 private:
  std::uint8_t* bytes_;
};

void note_zeroed(PatchReading& reading, Stretch zeroed) {
  if (!reading.zeroed.empty() && reading.zeroed.back().to == zeroed.from) {
    reading.zeroed.back().to = zeroed.to;
  } else {
    reading.zeroed.push_back(zeroed);
  }
}

// One reader's search for the patch a failed read met. Every read of the card it makes counts:
// a failing one may take seconds on a worn card's reader, so the search is shaped to make few
// of them, and as many good ones as that takes. It never asks for a sector the record knows not
// to read, and what it has found holds at every step, so a search cut short keeps it.
class PatchSearch {
 public:
  PatchSearch(const UnreadableSectors& record, PatchReading& reading,
              std::atomic<std::uint64_t>& good_reads, const IoError& error)
      : record_(record),
        inner_(record.inner()),
        size_(record.size()),
        reading_(reading),
        good_reads_(good_reads),
        error_(error) {}

  // Finds the first sector that does not read in the failed read [offset, offset + buf.size()),
  // filling buf with what reads before it: page by page, then a sector at a time in the page
  // that fails. The read itself is never asked again as it was. False when it all read now.
  Result<bool> find_start(std::uint64_t offset, std::span<std::uint8_t> buf) {
    const std::uint64_t end = offset + buf.size();
    // A read that ends where a known patch begins most likely met the same run: its last piece
    // is tried a sector at a time at once.
    const bool ends_at_patch = record_.next_patch(end) == end;
    for (std::uint64_t at = offset; at < end;) {
      const std::uint64_t piece_end = std::min(end, page_end(at));
      const auto piece = buf.subspan(static_cast<std::size_t>(at - offset),
                                     static_cast<std::size_t>(piece_end - at));
      const bool last_before_patch = ends_at_patch && piece_end == end;
      if ((at != offset || piece_end != end) && !last_before_patch) {
        auto ok = reads(at, piece);
        if (!ok) return ok.error();
        if (ok.value()) {
          read_before_ = true;
          at = piece_end;
          continue;
        }
      }
      auto found = first_bad_sector(at, piece);
      if (!found) return found.error();
      if (found.value()) {
        // The piece failed whole, and nothing in it from its first bad sector on read alone.
        failed(start_, std::min(size_, up_to(piece_end, kSector)));
        return true;
      }
      read_before_ = true;
      at = piece_end;
    }
    return false;
  }

  // Follows the run from its first bad sector to where the card reads again: probes at
  // doubling distances, never more than kMaxProbeGap apart, until one reads, then the stretch
  // between the last that failed and the first that read is halved down to a page or two, which
  // is walked back a sector at a time from its good end, so the run ends exactly where it does
  // and the file that starts right after it keeps its first sector. A run that fails over more
  // than a bad tail may hold is asked at the source's last sector: when that fails too, the run
  // is taken to run to the end, and nothing more is probed.
  Status follow_run() {
    // The page right after the first is not asked: a flash page seldom starts on one of the
    // card's pages, so a bad one reaches into the next, and the walk back finds its end there.
    std::uint64_t step = 2 * kPage;
    bool asked_last = false;
    std::optional<std::uint64_t> good;
    while (!good && bad_to_ < size_) {
      // A known patch that the run comes to joins it: its end was found already.
      if (const auto known = record_.patch_at(bad_to_)) {
        bad_to_ = known->to;
        last_failed_ = bad_to_ - kSector;
        step = 2 * kPage;
        continue;
      }
      if (!asked_last && bad_to_ - start_ > tail_limit(size_)) {
        asked_last = true;
        auto last = last_sector_reads();
        if (!last) return last.error();
        if (!last.value()) break;
      }
      const std::uint64_t at =
          std::max(bad_to_, down_to(saturating_add(last_failed_, step), kPage));
      const std::uint64_t next_known = record_.next_patch(bad_to_);
      if (at >= next_known) {
        bad_to_ = next_known;
        continue;
      }
      if (at >= size_) {
        auto last = last_sector_reads();
        if (!last) return last.error();
        if (last.value()) good = last_sector();
        break;
      }
      const std::uint64_t probe_end = std::min({page_end(at), size_, next_known});
      auto ok = probe(at, probe_end - at);
      if (!ok) return ok.error();
      if (ok.value()) {
        good = at;
      } else {
        failed(at, probe_end);
        step = std::min(step * 2, kMaxProbeGap);
      }
    }
    if (!good) {
      bad_to_ = size_;
      return tail_reads_before();
    }
    // Halved down to a page at most between the last probe that failed and the first that read,
    // so that the walk back has two pages at most to cross.
    while (*good - bad_to_ > kPage) {
      const std::uint64_t mid = std::max(bad_to_, down_to(bad_to_ + (*good - bad_to_) / 2, kPage));
      const std::uint64_t probe_end = std::min(page_end(mid), *good);
      auto ok = probe(mid, probe_end - mid);
      if (!ok) return ok.error();
      if (ok.value()) {
        good = mid;
      } else {
        failed(mid, probe_end);
      }
    }
    return walk_back(*good);
  }

  // What the search has found so far: from its first bad sector to the end of the last probe
  // that failed, or to the run's end once that is found.
  Patch found() const { return Patch{start_, bad_to_, error_, read_before_}; }

 private:
  // Whether [at, at + out.size()) reads, into out. Fails for stop, for a reader out of failing
  // reads, for a source that ends short of its size (whatever it then gives is not the card's)
  // and for what no smaller read mends.
  Result<bool> reads(std::uint64_t at, std::span<std::uint8_t> out) {
    if (is_stopped(reading_)) return stopped();
    if (record_.failed_before(at, out.size())) return false;
    if (reading_.failing_reads_left == 0) return out_of_failing_reads();
    auto st = page_.read_exact(inner_, at, out);
    if (st) {
      good_reads_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (!is_sector_fault(st.error())) return st.error();
    reading_.failing_reads_left -= 1;
    return false;
  }

  Result<bool> probe(std::uint64_t at, std::uint64_t len) {
    return reads(at, page_.first(static_cast<std::size_t>(len)));
  }

  // Finds the first sector that does not read in the piece at `at`, which did not read whole,
  // tried a sector at a time from its start: one failing read. False when each part reads now.
  Result<bool> first_bad_sector(std::uint64_t at, std::span<std::uint8_t> piece) {
    const std::uint64_t end = at + piece.size();
    if (sector_end(at) >= end) {
      start_ = down_to(at, kSector);
      return true;
    }
    for (std::uint64_t from = at; from < end;) {
      const std::uint64_t to = std::min(end, sector_end(from));
      auto ok = reads(from, piece.subspan(static_cast<std::size_t>(from - at),
                                          static_cast<std::size_t>(to - from)));
      if (!ok) return ok.error();
      if (!ok.value()) {
        start_ = down_to(from, kSector);
        return true;
      }
      read_before_ = true;
      from = to;
    }
    return false;
  }

  // A probe of [at, to) failed: the run reaches at least to its end.
  void failed(std::uint64_t at, std::uint64_t to) {
    bad_to_ = to;
    last_failed_ = at;
  }

  // The run's last bad sector lies in [last_failed_, good), which reads from it on: walked back
  // from `good` until a sector fails. When all after the last read that failed read, its first
  // sector is the bad one.
  Status walk_back(std::uint64_t good) {
    for (std::uint64_t at = good; at > last_failed_ + kSector;) {
      at -= kSector;
      bool bad = record_.patch_at(at).has_value();
      if (!bad) {
        auto ok = probe(at, kSector);
        if (!ok) return ok.error();
        bad = !ok.value();
      }
      if (bad) {
        bad_to_ = at + kSector;
        return {};
      }
    }
    bad_to_ = last_failed_ + kSector;
    return {};
  }

  std::uint64_t last_sector() const { return down_to(size_ - 1, kSector); }

  // Whether the source's last sector reads: a run that fails on to it is taken to run to the end.
  Result<bool> last_sector_reads() {
    if (last_reads_) return true;
    const std::uint64_t last = last_sector();
    if (last < bad_to_ || record_.patch_at(last)) return false;
    auto ok = probe(last, size_ - last);
    if (!ok) return ok.error();
    last_reads_ = ok.value();
    return last_reads_;
  }

  // A run to the source's end short enough for a bad tail is one only while the card reads
  // before it; a card pulled out reads nothing there either. One sector just before it tells,
  // unless the search read there already.
  Status tail_reads_before() {
    if (read_before_ || bad_to_ - start_ > tail_limit(size_)) return {};
    if (start_ == 0 || record_.patch_at(start_ - kSector)) return {};
    auto ok = probe(start_ - kSector, kSector);
    if (!ok) return ok.error();
    read_before_ = ok.value();
    return {};
  }

  const UnreadableSectors& record_;
  const Source& inner_;
  const std::uint64_t size_;
  PatchReading& reading_;
  std::atomic<std::uint64_t>& good_reads_;
  // What the failed read that started the search gave.
  IoError error_;
  PageBuffer page_;
  // The run's first bad sector, and the end of what is known of it.
  std::uint64_t start_ = 0;
  std::uint64_t bad_to_ = 0;
  // Where the last read that failed along the run began: the run's last bad sector lies in
  // [last_failed_, bad_to_).
  std::uint64_t last_failed_ = 0;
  bool read_before_ = false;
  bool last_reads_ = false;
};

}  // namespace

std::optional<Patch> UnreadableSectors::patch_at(std::uint64_t offset) const {
  std::shared_lock lock(mutex_);
  auto after = patches_.upper_bound(offset);
  if (after == patches_.begin()) return std::nullopt;
  const Patch& patch = std::prev(after)->second;
  if (offset >= patch.to) return std::nullopt;
  return patch;
}

std::uint64_t UnreadableSectors::next_patch(std::uint64_t offset) const {
  std::shared_lock lock(mutex_);
  auto after = patches_.upper_bound(offset);
  if (after != patches_.begin() && offset < std::prev(after)->second.to) return offset;
  return after == patches_.end() ? UINT64_MAX : after->first;
}

bool UnreadableSectors::meets(std::uint64_t from, std::uint64_t to) const {
  return from < to && next_patch(from) < to;
}

std::vector<Stretch> UnreadableSectors::patches() const {
  std::shared_lock lock(mutex_);
  std::vector<Stretch> out;
  out.reserve(patches_.size());
  for (const auto& [from, patch] : patches_) out.push_back({from, patch.to});
  return out;
}

bool UnreadableSectors::is_dead_end(const Patch& patch) const {
  const std::uint64_t end = size();
  if (patch.to < end) return false;
  return !patch.reads_before || patch.to - patch.from > tail_limit(end);
}

Result<std::size_t> UnreadableSectors::read_at(std::uint64_t offset,
                                               std::span<std::uint8_t> buf) const {
  PatchReading reading;
  return read(offset, buf, reading);
}

Result<std::vector<Stretch>> UnreadableSectors::read_around(std::uint64_t offset,
                                                            std::span<std::uint8_t> buf) const {
  PatchReading reading;
  return read_around(offset, buf, reading);
}

Result<std::size_t> UnreadableSectors::read_once(std::uint64_t offset,
                                                 std::span<std::uint8_t> buf) const {
  PatchReading reading;
  return read_once(offset, buf, reading);
}

Result<std::vector<Stretch>> UnreadableSectors::read_around(std::uint64_t offset,
                                                            std::span<std::uint8_t> buf,
                                                            PatchReading& reading) const {
  if (offset > size() || buf.size() > size() - offset) return IoError::end_of_data();
  PatchReading around{reading.stop, true, reading.failing_reads_left, {}};
  std::uint64_t got = 0;
  Status done;
  while (got < buf.size()) {
    auto n = read(offset + got, buf.subspan(static_cast<std::size_t>(got)), around);
    if (!n) {
      done = n.error();
      break;
    }
    if (n.value() == 0) {
      done = IoError::end_of_data();
      break;
    }
    got += n.value();
  }
  reading.failing_reads_left = around.failing_reads_left;
  if (!done) return done.error();
  std::vector<Stretch> unread;
  for (const Stretch& z : around.zeroed) {
    if (reading.zeros) note_zeroed(reading, z);
    unread.push_back({z.from - offset, z.to - offset});
  }
  return unread;
}

Result<std::size_t> UnreadableSectors::read(std::uint64_t offset, std::span<std::uint8_t> buf,
                                            PatchReading& reading) const {
  const std::uint64_t size = inner_->size();
  // Each time round, the read either is answered or has learnt of a patch that meets it.
  for (;;) {
    if (is_stopped(reading)) return stopped();
    if (offset >= size || buf.empty()) return std::size_t{0};
    buf = buf.first(static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - offset)));
    if (const auto patch = patch_at(offset)) {
      if (!reading.zeros) return patch->error;
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), patch->to - offset));
      std::memset(buf.data(), 0, n);
      note_zeroed(reading, {offset, offset + n});
      return n;
    }
    auto n = read_clear(offset, buf, reading);
    if (!n || n.value() != kReadAgain) return n;
  }
}

Result<std::size_t> UnreadableSectors::read_once(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                 PatchReading& reading) const {
  const std::uint64_t size = inner_->size();
  for (;;) {
    if (is_stopped(reading)) return stopped();
    if (offset >= size || buf.empty()) return std::size_t{0};
    if (const auto patch = patch_at(offset)) return patch->error;
    const std::uint64_t clip = std::min<std::uint64_t>(buf.size(), next_patch(offset) - offset);
    // A patch found at offset since the look above: asked again in its light.
    if (clip == 0) continue;
    if (const auto failed = failed_before(offset, clip)) return *failed;
    if (reading.failing_reads_left == 0) return out_of_failing_reads();
    auto n = inner_->read_at(offset, buf.first(static_cast<std::size_t>(clip)));
    if (n && n.value() > 0) good_reads_.fetch_add(1, std::memory_order_relaxed);
    if (!n && is_sector_fault(n.error())) {
      reading.failing_reads_left -= 1;
      note_failed(offset, clip, n.error());
    }
    return n;
  }
}

// No known patch holds offset: the read goes to the card, up to the next known patch.
Result<std::size_t> UnreadableSectors::read_clear(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                  PatchReading& reading) const {
  const std::uint64_t clip = std::min<std::uint64_t>(buf.size(), next_patch(offset) - offset);
  // A patch found at offset since the look in read: an empty read here would pass for the end.
  if (clip == 0) return kReadAgain;
  const auto clipped = buf.first(static_cast<std::size_t>(clip));
  // The same read failed before and nobody followed it up: searched from without asking again.
  if (const auto failed = failed_before(offset, clip)) {
    if (reading.failing_reads_left == 0) return *failed;
    return follow_up(offset, clipped, *failed, reading);
  }
  if (reading.failing_reads_left == 0) return out_of_failing_reads();
  auto n = inner_->read_at(offset, clipped);
  if (n) {
    if (n.value() == 0) return n;
    good_reads_.fetch_add(1, std::memory_order_relaxed);
    if (n.value() == clipped.size()) return n;
    return read_on(offset, clipped, n.value(), reading);
  }
  if (!is_sector_fault(n.error())) return n.error();
  reading.failing_reads_left -= 1;
  return follow_up(offset, clipped, n.error(), reading);
}

// Searches for the patch a failed read met; a read whose search learnt nothing (the reader was
// stopped, or ran out of failing reads) is kept as failed, so that nobody asks it again.
Result<std::size_t> UnreadableSectors::follow_up(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                 const IoError& error,
                                                 PatchReading& reading) const {
  auto found = find_patch(offset, buf, error, reading);
  if (!found && !meets(offset, offset + buf.size())) note_failed(offset, buf.size(), error);
  return found;
}

std::optional<IoError> UnreadableSectors::failed_before(std::uint64_t offset,
                                                        std::uint64_t len) const {
  // A sound card never has any: its reads pay for no lock here.
  if (!any_failed_.load(std::memory_order_acquire)) return std::nullopt;
  std::shared_lock lock(mutex_);
  for (const FailedRead& f : failed_reads_) {
    if (f.offset == offset && f.len == len) return f.error;
  }
  return std::nullopt;
}

void UnreadableSectors::note_failed(std::uint64_t offset, std::uint64_t len,
                                    const IoError& error) const {
  std::unique_lock lock(mutex_);
  if (failed_reads_.size() >= kMaxFailedReads) failed_reads_.pop_front();
  failed_reads_.push_back({offset, len, error});
  any_failed_.store(true, std::memory_order_release);
}

// A card's reader answers a long read short when one of the requests it splits it into fails,
// and the privileged reader answers at most so much a request: a short read is no failure by
// itself. Asking again for the rest would ask the failed request again, so the record reads on
// from where the read stopped, as far as a reader's request may reach, and only when a read of
// it fails does it search, from there. The request that failed began where the read stopped and
// ended on a page, or where the read did: the first read on ends on the sector, so it is never
// that request again, and when the read ends in that very sector, the sector is the bad one.
Result<std::size_t> UnreadableSectors::read_on(std::uint64_t offset, std::span<std::uint8_t> buf,
                                               std::size_t got, PatchReading& reading) const {
  const std::uint64_t end =
      std::min<std::uint64_t>(offset + buf.size(), saturating_add(offset + got, kReadOnReach));
  PageBuffer through;
  bool first = true;
  while (offset + got < end) {
    if (is_stopped(reading) || reading.failing_reads_left == 0) return got;
    const std::uint64_t at = offset + got;
    const std::uint64_t to = std::min(first ? sector_end(at) : page_end(at), end);
    const auto piece = buf.subspan(got, static_cast<std::size_t>(to - at));
    Result<std::size_t> n = IoError::from_errno(EIO);
    if (!first || to < offset + buf.size()) n = through.read(*inner_, at, piece);
    first = false;
    if (n) {
      if (n.value() == 0) return got;
      good_reads_.fetch_add(1, std::memory_order_relaxed);
      got += n.value();
      if (n.value() < piece.size()) return got;
      continue;
    }
    if (!is_sector_fault(n.error())) return got;
    reading.failing_reads_left -= 1;
    auto more = follow_up(at, piece, n.error(), reading);
    if (!more || more.value() == kReadAgain) return got;
    return got + more.value();
  }
  return got;
}

Status UnreadableSectors::wait_to_search(const PatchReading& reading) const {
  if (reading.stop == nullptr) {
    finding_.lock();
    return {};
  }
  while (!finding_.try_lock_for(kStopPoll)) {
    if (is_stopped(reading)) return stopped();
  }
  return {};
}

Result<std::size_t> UnreadableSectors::find_patch(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                  const IoError& error,
                                                  PatchReading& reading) const {
  // One reader searches at a time, so no patch is searched for twice; this lock alone is held
  // over reads of the card, and only by readers that met a sector that does not read.
  if (auto waited = wait_to_search(reading); !waited) return waited.error();
  std::unique_lock search_lock(finding_, std::adopt_lock);
  // Another reader may have found what this read met while it waited: read again.
  if (meets(offset, offset + buf.size())) return kReadAgain;
  PatchSearch search(*this, reading, good_reads_, error);
  auto started = search.find_start(offset, buf);
  if (!started) return started.error();
  // It all read this time: nothing to remember.
  if (!started.value()) return buf.size();
  const Status followed = search.follow_run();
  const Patch found = search.found();
  // Kept whether or not the search was cut short: no reader asks for it again.
  add(found);
  search_lock.unlock();
  report(found);
  if (found.from > offset) return static_cast<std::size_t>(found.from - offset);
  if (!followed) return followed.error();
  // Nothing read before the patch: the read is answered as one that starts in it.
  return kReadAgain;
}

void UnreadableSectors::report(const Patch& patch) const {
  log_error("reading the source",
            fmt::format("{} bytes from offset {} do not read: {}", patch.to - patch.from,
                        patch.from, patch.error.text()));
  if (on_patch_) on_patch_(Stretch{patch.from, patch.to});
}

void UnreadableSectors::add(const Patch& found) const {
  std::unique_lock lock(mutex_);
  Patch patch = found;
  // Merged with the patches it meets or touches, so that patch_at answers a whole run; the
  // one that begins first gives the merged patch its error and what reads before it.
  auto it = patches_.upper_bound(patch.from);
  if (it != patches_.begin() && std::prev(it)->second.to >= patch.from) {
    --it;
    const std::uint64_t to = std::max(patch.to, it->second.to);
    patch = it->second;
    patch.to = to;
  }
  while (it != patches_.end() && it->first <= patch.to) {
    patch.to = std::max(patch.to, it->second.to);
    it = patches_.erase(it);
  }
  patches_[patch.from] = patch;
}

PatchReading StoppingReader::reading() const {
  PatchReading reading;
  reading.stop = &stop_;
  return reading;
}

// Once the scan is stopped, its readers still read what reads at once, so that what the scan
// reports before it ends stays whole, but they search for nothing and wait for nobody.
Result<std::size_t> StoppingReader::read_at(std::uint64_t offset,
                                            std::span<std::uint8_t> buf) const {
  if (stop_.load(std::memory_order_relaxed)) return record_->read_once(offset, buf);
  PatchReading r = reading();
  return record_->read(offset, buf, r);
}

Result<std::vector<Stretch>> StoppingReader::read_around(std::uint64_t offset,
                                                         std::span<std::uint8_t> buf) const {
  PatchReading r = reading();
  return record_->read_around(offset, buf, r);
}

// One read as it comes searches for nothing, so the stop has nothing to cut short there.
Result<std::size_t> StoppingReader::read_once(std::uint64_t offset,
                                              std::span<std::uint8_t> buf) const {
  return record_->read_once(offset, buf);
}

std::shared_ptr<const UnreadableSectors> unreadable_sectors_over(const SharedSource& source) {
  if (auto record = std::dynamic_pointer_cast<const UnreadableSectors>(source)) return record;
  return std::make_shared<const UnreadableSectors>(source);
}

}  // namespace tsn
