/*
 * Hands out shares of a fixed byte total to decodes in arrival order and takes them back when a
 * Reservation is destroyed, overwritten or shrunk. One mutex guards the in-use count, ticket
 * counters and high-water mark, and each change wakes all waiters so the head of the queue can
 * check again whether it fits.
 */
#include "imaging/decode_budget.h"

#include <algorithm>
#include <utility>

namespace tsn {

DecodeBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Reservation& DecodeBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // Returns this share first, or its bytes would stay counted as in use for ever.
    give_back();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

DecodeBudget::Reservation::~Reservation() {
  give_back();
}

void DecodeBudget::Reservation::give_back() {
  if (budget_ != nullptr) budget_->give_back(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

void DecodeBudget::Reservation::shrink_to(std::uint64_t bytes) {
  // A larger or equal size is ignored, since a share never grows.
  if (budget_ == nullptr || bytes >= bytes_) return;
  budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

// A total of zero becomes one, so decodes still queue one at a time.
DecodeBudget::DecodeBudget(std::uint64_t total_bytes)
    : total_(std::max<std::uint64_t>(total_bytes, 1)) {}

DecodeBudget::Reservation DecodeBudget::acquire(std::uint64_t bytes) {
  bytes = std::min(bytes, total_);
  // A zero request draws no ticket, so it never waits.
  if (bytes == 0) return {};
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  ++waiting_;
  // Only the ticket equal to serving_ may pass: with 512 total and 400 in use, a request for 200
  // holds back a later one for 50.
  changed_.wait(lock, [&] { return ticket == serving_ && in_use_ + bytes <= total_; });
  --waiting_;
  ++serving_;
  in_use_ += bytes;
  high_water_ = std::max(high_water_, in_use_);
  lock.unlock();
  // The next in line may fit beside this one.
  changed_.notify_all();
  return Reservation(this, bytes);
}

void DecodeBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  changed_.notify_all();
}

std::uint64_t DecodeBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::uint64_t DecodeBudget::high_water() const {
  std::lock_guard lock(mutex_);
  return high_water_;
}

std::size_t DecodeBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

DecodeBudget& DecodeBudget::shared() {
  static DecodeBudget budget(kDefaultDecodeBudget);
  return budget;
}

}  // namespace tsn
