#include "engine/unreadable_sectors.h"

#include <algorithm>
#include <cstring>
#include <iterator>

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

std::uint64_t down_to(std::uint64_t at, std::uint64_t unit) {
  return at / unit * unit;
}

std::uint64_t sector_end(std::uint64_t at) {
  return saturating_add(down_to(at, kSector), kSector);
}

bool is_stopped(const PatchReading& reading) {
  return reading.stop != nullptr && reading.stop->load(std::memory_order_relaxed);
}

IoError stopped() {
  return IoError::other("the scan was stopped", IoErrorKind::Interrupted);
}

void note_zeroed(PatchReading& reading, Stretch zeroed) {
  if (!reading.zeroed.empty() && reading.zeroed.back().to == zeroed.from) {
    reading.zeroed.back().to = zeroed.to;
  } else {
    reading.zeroed.push_back(zeroed);
  }
}

// One reader's search for the patch a failed read met. Every read of the card it makes counts:
// a failing one may take seconds on a worn card's reader, so the search is shaped to make few
// of them, and as many good ones as that takes.
class PatchSearch {
 public:
  PatchSearch(const Source& inner, PatchReading& reading, std::atomic<std::uint64_t>& good_reads,
              const IoError& error)
      : inner_(inner), reading_(reading), good_reads_(good_reads), error_(error) {}

  // Whether [at, at + out.size()) reads, into out; fails for stop, for a reader out of failing
  // reads, and for what no smaller read mends.
  Result<bool> reads(std::uint64_t at, std::span<std::uint8_t> out) {
    if (is_stopped(reading_)) return stopped();
    auto st = inner_.read_exact_at(at, out);
    if (st) {
      good_reads_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // A source that ends early ends the patch there; whoever reads on meets that error.
    if (st.error().is_end_of_data()) return true;
    if (!is_sector_fault(st.error())) return st.error();
    error_ = st.error();
    if (reading_.failing_reads_left == 0) return st.error();
    reading_.failing_reads_left -= 1;
    return false;
  }

  Result<bool> probe(std::uint64_t at, std::uint64_t len) {
    scratch_.resize(static_cast<std::size_t>(len));
    return reads(at, scratch_);
  }

  // The first sector that does not read in [from, to), which did not read whole, tried a
  // sector at a time from its start: one failing read. Nullopt when each sector reads.
  Result<std::optional<std::uint64_t>> first_bad(std::uint64_t from, std::uint64_t to,
                                                 std::span<std::uint8_t> out) {
    for (std::uint64_t at = from; at < to; at = std::min(to, sector_end(at))) {
      const std::uint64_t end = std::min(to, sector_end(at));
      auto ok = reads(
          at, out.subspan(static_cast<std::size_t>(at - from), static_cast<std::size_t>(end - at)));
      if (!ok) return ok.error();
      if (!ok.value()) return std::optional(down_to(at, kSector));
    }
    return std::optional<std::uint64_t>();
  }

  // Where the patch whose first sector is `bad` ends: pages at doubling distances are tried
  // until one reads (as far as the source's end), then the stretch between the last that failed
  // and the first that read is halved, and its last page walked back a sector at a time from
  // the good end. The patch is taken as one run from its first failing sector to its last. An
  // isolated page costs one or two failing reads, a dead card about log2 of its size.
  Result<std::uint64_t> patch_end(std::uint64_t bad) {
    const std::uint64_t size = inner_.size();
    std::uint64_t last_bad = bad;
    std::optional<std::uint64_t> good;
    for (std::uint64_t step = kPage; !good; step = saturating_mul(step, 2)) {
      const std::uint64_t at = saturating_add(down_to(bad, kPage), step);
      if (at >= size) break;
      auto ok = probe(at, std::min(kPage, size - at));
      if (!ok) return ok.error();
      if (ok.value()) {
        good = at;
      } else {
        last_bad = at;
      }
    }
    if (!good) {
      // The source's last sector tells a patch that runs to its end from one just short of it.
      const std::uint64_t last = down_to(size - 1, kSector);
      if (last <= last_bad) return size;
      auto ok = probe(last, size - last);
      if (!ok) return ok.error();
      if (!ok.value()) return size;
      good = last;
    }
    while (*good - last_bad > kPage) {
      const std::uint64_t mid = down_to(last_bad + (*good - last_bad) / 2, kSector);
      auto ok = probe(mid, std::min(kPage, *good - mid));
      if (!ok) return ok.error();
      if (ok.value()) {
        good = mid;
      } else {
        last_bad = mid;
      }
    }
    for (std::uint64_t at = *good; at > last_bad + kSector;) {
      at -= kSector;
      auto ok = probe(at, kSector);
      if (!ok) return ok.error();
      if (!ok.value()) return at + kSector;
    }
    return last_bad + kSector;
  }

  const IoError& error() const { return error_; }

 private:
  const Source& inner_;
  PatchReading& reading_;
  std::atomic<std::uint64_t>& good_reads_;
  // The error the last failing read gave.
  IoError error_;
  Bytes scratch_;
};

}  // namespace

std::optional<Stretch> UnreadableSectors::patch_at(std::uint64_t offset) const {
  std::shared_lock lock(mutex_);
  auto after = patches_.upper_bound(offset);
  if (after == patches_.begin()) return std::nullopt;
  const auto& [from, to] = *std::prev(after);
  if (offset >= to) return std::nullopt;
  return Stretch{from, to};
}

std::uint64_t UnreadableSectors::next_patch(std::uint64_t offset) const {
  if (patch_at(offset)) return offset;
  std::shared_lock lock(mutex_);
  auto after = patches_.upper_bound(offset);
  return after == patches_.end() ? UINT64_MAX : after->first;
}

bool UnreadableSectors::meets(std::uint64_t from, std::uint64_t to) const {
  return from < to && next_patch(from) < to;
}

std::vector<Stretch> UnreadableSectors::patches() const {
  std::shared_lock lock(mutex_);
  std::vector<Stretch> out;
  out.reserve(patches_.size());
  for (const auto& [from, to] : patches_) out.push_back({from, to});
  return out;
}

IoError UnreadableSectors::error() const {
  std::shared_lock lock(mutex_);
  return error_;
}

Result<std::size_t> UnreadableSectors::read_at(std::uint64_t offset,
                                               std::span<std::uint8_t> buf) const {
  PatchReading reading;
  return read(offset, buf, reading);
}

Result<std::size_t> UnreadableSectors::read_once(std::uint64_t offset,
                                                 std::span<std::uint8_t> buf) const {
  for (;;) {
    if (offset >= size() || buf.empty()) return std::size_t{0};
    if (patch_at(offset)) return error();
    const std::uint64_t clip = std::min<std::uint64_t>(buf.size(), next_patch(offset) - offset);
    // A patch found at offset since the look above: asked again in its light.
    if (clip == 0) continue;
    auto n = inner_->read_at(offset, buf.first(static_cast<std::size_t>(clip)));
    if (n && n.value() > 0) good_reads_.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
}

Result<std::vector<Stretch>> UnreadableSectors::read_around(std::uint64_t offset,
                                                            std::span<std::uint8_t> buf) const {
  if (offset > size() || buf.size() > size() - offset) return IoError::end_of_data();
  PatchReading reading;
  reading.zeros = true;
  std::uint64_t got = 0;
  while (got < buf.size()) {
    auto n = read(offset + got, buf.subspan(static_cast<std::size_t>(got)), reading);
    if (!n) return n.error();
    if (n.value() == 0) return IoError::end_of_data();
    got += n.value();
  }
  std::vector<Stretch> unread;
  const std::uint64_t end = offset + buf.size();
  for (const Stretch& p : patches()) {
    if (p.to <= offset || p.from >= end) continue;
    unread.push_back({std::max(p.from, offset) - offset, std::min(p.to, end) - offset});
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
      if (!reading.zeros) return error();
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

// No known patch holds offset: the read goes to the card, up to the next known patch.
Result<std::size_t> UnreadableSectors::read_clear(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                  PatchReading& reading) const {
  const auto clipped = buf.first(
      static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), next_patch(offset) - offset)));
  auto n = inner_->read_at(offset, clipped);
  if (n) {
    if (n.value() > 0) good_reads_.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  if (!is_sector_fault(n.error())) return n.error();
  if (reading.failing_reads_left == 0) return n.error();
  reading.failing_reads_left -= 1;
  return find_patch(offset, clipped, n.error(), reading);
}

Result<std::size_t> UnreadableSectors::find_patch(std::uint64_t offset, std::span<std::uint8_t> buf,
                                                  const IoError& error,
                                                  PatchReading& reading) const {
  std::optional<Stretch> found;
  std::size_t got = 0;
  {
    // One reader searches at a time, so no patch is searched for twice; this lock alone is held
    // over reads of the card, and only by readers that met a sector that does not read.
    std::lock_guard search_lock(finding_);
    // Another reader may have found what this read met while it waited: read again.
    if (meets(offset, offset + buf.size())) return kReadAgain;
    PatchSearch search(*inner_, reading, good_reads_, error);
    const std::uint64_t end = offset + buf.size();
    std::optional<std::uint64_t> bad;
    if (sector_end(offset) >= end) bad = down_to(offset, kSector);
    for (std::uint64_t at = offset; !bad && at < end;) {
      const std::uint64_t piece_end = std::min(end, saturating_add(down_to(at, kPage), kPage));
      const auto piece = buf.subspan(static_cast<std::size_t>(at - offset),
                                     static_cast<std::size_t>(piece_end - at));
      // The read that failed is not asked again as it was.
      auto ok = at == offset && piece_end == end ? Result<bool>(false) : search.reads(at, piece);
      if (!ok) return ok.error();
      if (!ok.value() && piece_end - at > kSector) {
        auto first = search.first_bad(at, piece_end, piece);
        if (!first) return first.error();
        bad = first.value();
      } else if (!ok.value()) {
        bad = down_to(at, kSector);
      }
      at = piece_end;
    }
    // It all read this time: nothing to remember.
    if (!bad) return buf.size();
    auto patch_end = search.patch_end(*bad);
    if (!patch_end) return patch_end.error();
    found = Stretch{*bad, patch_end.value()};
    add(found->from, found->to, search.error());
    // Nothing read before the patch: the read is answered as one that starts in it.
    got = found->from > offset ? static_cast<std::size_t>(found->from - offset) : kReadAgain;
  }
  log_error("reading the source",
            fmt::format("{} bytes from offset {} do not read: {}", found->to - found->from,
                        found->from, this->error().text()));
  if (on_patch_) on_patch_(*found);
  return got;
}

void UnreadableSectors::add(std::uint64_t from, std::uint64_t to, const IoError& error) const {
  std::unique_lock lock(mutex_);
  error_ = error;
  // Merged with the patches it meets or touches, so that patch_at answers a whole run.
  auto it = patches_.upper_bound(from);
  if (it != patches_.begin() && std::prev(it)->second >= from) {
    --it;
    from = it->first;
    to = std::max(to, it->second);
  }
  while (it != patches_.end() && it->first <= to) {
    to = std::max(to, it->second);
    it = patches_.erase(it);
  }
  patches_[from] = to;
}

std::shared_ptr<const UnreadableSectors> unreadable_sectors_over(const SharedSource& source) {
  if (auto record = std::dynamic_pointer_cast<const UnreadableSectors>(source)) return record;
  return std::make_shared<const UnreadableSectors>(source);
}

}  // namespace tsn
