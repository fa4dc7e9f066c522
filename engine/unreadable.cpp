#include "engine/internal/unreadable.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/log.h"

namespace tsn {
std::optional<std::pair<std::uint64_t, std::uint64_t>> Unreadable::patch_at(
    std::uint64_t offset) const {
  auto after = patches_.upper_bound(offset);
  if (after == patches_.begin()) return std::nullopt;
  const auto& [from, to] = *std::prev(after);
  if (offset >= to) return std::nullopt;
  return std::pair{from, to};
}

std::uint64_t Unreadable::next_patch(std::uint64_t offset) const {
  if (patch_at(offset)) return offset;
  auto after = patches_.upper_bound(offset);
  return after == patches_.end() ? UINT64_MAX : after->first;
}

bool Unreadable::meets(std::uint64_t from, std::uint64_t to) const {
  return from < to && next_patch(from) < to;
}

std::optional<std::uint64_t> Unreadable::last_patch_end(std::uint64_t from,
                                                        std::uint64_t to) const {
  if (!meets(from, to)) return std::nullopt;
  // The last patch that starts before `to` meets the range, since some patch does.
  return std::prev(patches_.lower_bound(to))->second;
}

Result<std::size_t> Unreadable::read(std::uint64_t offset, std::span<std::uint8_t> buf,
                                     bool zeros) {
  if (auto st = not_stopped(); !st) return st.error();
  const std::uint64_t size = inner_.size();
  if (offset >= size || buf.empty()) return std::size_t{0};
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - offset));
  buf = buf.first(want);
  if (!patch_at(offset)) {
    const auto clipped = buf.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(want, next_patch(offset) - offset)));
    auto n = inner_.read_at(offset, clipped);
    if (n) {
      if (n.value() > 0) good_reads_ += 1;
      return n;
    }
    if (!is_sector_fault(n.error())) return n.error();
    if (zeros) {
      if (new_patches_ == 0) return n.error();
      new_patches_ -= 1;
    }
    auto found = find_patch(offset, clipped, n.error());
    if (!found || found.value() > 0) return found;
  }
  return read_known(offset, buf, zeros);
}

// offset lies in a known patch.
Result<std::size_t> Unreadable::read_known(std::uint64_t offset, std::span<std::uint8_t> buf,
                                           bool zeros) {
  const auto patch = patch_at(offset);
  if (!patch || !zeros) return error_;
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), patch->second - offset));
  std::memset(buf.data(), 0, n);
  return n;
}

Result<std::size_t> Unreadable::find_patch(std::uint64_t offset, std::span<std::uint8_t> buf,
                                           const IoError& error) {
  auto prefix = read_readable(inner_, offset, buf);
  if (!prefix && !is_sector_fault(prefix.error())) return prefix.error();
  const std::size_t got = prefix ? prefix.value() : 0;
  if (got > 0) good_reads_ += 1;
  // It all read this time: nothing to remember.
  if (got == buf.size()) return got;
  const std::uint64_t from = (offset + got) / kSector * kSector;
  auto to = patch_end(from);
  if (!to) return to.error();
  error_ = prefix ? error : prefix.error();
  add(from, to.value());
  log_error("reading the source", fmt::format("{} bytes from offset {} do not read: {}",
                                              to.value() - from, from, error_.text()));
  return got;
}

// The sectors after `from` are tried at doubling distances until one reads, then the last
// stretch is halved down to the sector where the patch ends: a patch of n sectors costs about
// 2 log2(n) failing reads, and one longer than kMaxRun about log2(kMaxRun / kSector).
Result<std::uint64_t> Unreadable::patch_end(std::uint64_t from) {
  const std::uint64_t limit = std::min(inner_.size(), saturating_add(from, kMaxRun + kSector));
  std::uint64_t bad = from;
  std::optional<std::uint64_t> first_good;
  // The last probe is the limit's own last sector, so a patch just short of it is told apart.
  for (std::uint64_t step = kSector; !first_good && bad + kSector < limit; step *= 2) {
    const std::uint64_t probe =
        std::min(saturating_add(from, step), (limit - 1) / kSector * kSector);
    auto reads = sector_reads(probe);
    if (!reads) return reads.error();
    if (reads.value()) {
      first_good = probe;
    } else {
      bad = probe;
    }
  }
  // Nothing reads up to the limit: the patch is taken to run to it.
  if (!first_good) return limit;
  std::uint64_t good = *first_good;
  while (good - bad > kSector) {
    const std::uint64_t mid = (bad + (good - bad) / 2) / kSector * kSector;
    auto reads = sector_reads(mid);
    if (!reads) return reads.error();
    (reads.value() ? good : bad) = mid;
  }
  return std::min(good, bad + kSector);
}

Result<bool> Unreadable::sector_reads(std::uint64_t offset) {
  if (auto st = not_stopped(); !st) return st.error();
  if (patch_at(offset)) return false;
  std::array<std::uint8_t, kSector> sector{};
  const auto len =
      static_cast<std::size_t>(std::min<std::uint64_t>(kSector, inner_.size() - offset));
  auto st = inner_.read_exact_at(offset, std::span(sector).first(len));
  if (st) {
    good_reads_ += 1;
    return true;
  }
  // A source that ends early ends the patch; the chunk read that comes to it fails with that.
  if (st.error().is_end_of_data()) return true;
  if (!is_sector_fault(st.error())) return st.error();
  return false;
}

Status Unreadable::not_stopped() const {
  if (!stop_.load(std::memory_order_relaxed)) return {};
  return IoError::other("the scan was stopped", IoErrorKind::Interrupted);
}

void Unreadable::add(std::uint64_t from, std::uint64_t to) {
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

}  // namespace tsn
