// A drive of a given speed in front of a disk image that sits in the page cache, so that a
// scan can be timed as it would run on a real card reader or USB drive.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "engine/source.h"

namespace tsn::bench {

// Bytes the drive has delivered once come back at once, as the system's cache would serve a
// second read of them; new bytes cost their time at the drive's rate, one request after
// another. The wait is paced against when the drive will be free, not slept per request, so
// many small reads add up to the drive's time and no more.
class ThrottledDrive final : public Source {
 public:
  using Clock = std::chrono::steady_clock;

  ThrottledDrive(SharedSource image, double bytes_per_second)
      : image_(std::move(image)), bytes_per_second_(bytes_per_second) {}

  std::uint64_t size() const override { return image_->size(); }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    auto got = image_->read_at(offset, buf);
    if (got && got.value() > 0) deliver(offset, got.value());
    return got;
  }

  // When the drive last handed over bytes it had not delivered before.
  std::optional<Clock::time_point> last_delivery() const {
    std::lock_guard lock(mutex_);
    return last_delivery_;
  }

 private:
  void deliver(std::uint64_t offset, std::uint64_t length) const {
    Clock::time_point ready;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t fresh = mark_delivered(offset, offset + length);
      if (fresh == 0) return;
      // An idle drive does not bank the time it stood still.
      const std::chrono::duration<double> cost(static_cast<double>(fresh) / bytes_per_second_);
      busy_until_ =
          std::max(busy_until_, Clock::now()) + std::chrono::duration_cast<Clock::duration>(cost);
      ready = busy_until_;
    }
    std::this_thread::sleep_until(ready);
    std::lock_guard lock(mutex_);
    last_delivery_ = std::max(last_delivery_.value_or(ready), Clock::now());
  }

  // Adds [from, to) to the delivered ranges and answers how many of its bytes are new. The
  // ranges are kept disjoint and merged, so a sequential pass keeps one.
  std::uint64_t mark_delivered(std::uint64_t from, std::uint64_t to) const {
    auto it = delivered_.upper_bound(from);
    if (it != delivered_.begin() && std::prev(it)->second >= from) --it;
    std::uint64_t known = 0, merged_from = from, merged_to = to;
    while (it != delivered_.end() && it->first <= to) {
      const std::uint64_t lo = std::max(it->first, from), hi = std::min(it->second, to);
      if (hi > lo) known += hi - lo;
      merged_from = std::min(merged_from, it->first);
      merged_to = std::max(merged_to, it->second);
      it = delivered_.erase(it);
    }
    delivered_.emplace(merged_from, merged_to);
    return (to - from) - known;
  }

  SharedSource image_;
  double bytes_per_second_;
  mutable std::mutex mutex_;
  mutable std::map<std::uint64_t, std::uint64_t> delivered_;  // start -> end
  mutable Clock::time_point busy_until_{};
  mutable std::optional<Clock::time_point> last_delivery_;
};

}  // namespace tsn::bench
