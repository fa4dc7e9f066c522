#include "app/scan/id_channel.h"

#include <algorithm>
#include <thread>

namespace tsn {
namespace {

using std::chrono::nanoseconds;

// Longer than the gap between two ids of a walk, short enough that a worker waiting for the
// deep pass's next find gives its core back at once.
constexpr std::chrono::microseconds kWatch{50};
// The work queued for each taker awake that is worth waking another for: less than anyone
// notices, more than a walk's burst of small files, whose checks one worker keeps up with.
constexpr nanoseconds kBacklog = std::chrono::milliseconds(10);
// How much work a taker takes at once, and at most how many ids: the checks of a batch wait
// for each other, so it stays short.
constexpr nanoseconds kBatchTime = std::chrono::microseconds(100);
constexpr std::int64_t kMostAtOnce = 64;

}  // namespace

IdChannel::Taker::Taker(IdChannel& ids) : channel_(ids) {
  std::lock_guard lock(channel_.mutex_);
  ++channel_.takers_;
}

IdChannel::Taker::~Taker() {
  std::lock_guard lock(channel_.mutex_);
  --channel_.takers_;
}

bool IdChannel::Taker::next(std::vector<Numbered>& batch) {
  std::unique_lock lock(channel_.mutex_);
  if (took_ && !batch.empty()) {
    channel_.note_cost(std::chrono::steady_clock::now() - *took_, batch.size());
  }
  const bool got = channel_.take(lock, batch, channel_.batch_size());
  took_ = std::chrono::steady_clock::now();
  return got;
}

void IdChannel::Taker::give_back(std::vector<Numbered>& batch, std::size_t from) {
  if (from >= batch.size()) return;
  bool wake = false;
  {
    std::lock_guard lock(channel_.mutex_);
    channel_.ids_.insert(channel_.ids_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(from),
                         batch.end());
    channel_.has_ids_.store(true);
    wake = channel_.should_wake();
  }
  batch.resize(from);
  if (wake) channel_.ready_.notify_one();
}

void IdChannel::send(std::uint64_t id) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ids_.push_back({sent_++, id});
    has_ids_.store(true);
    wake = should_wake();
  }
  if (wake) ready_.notify_one();
}

void IdChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ended_.store(true);
  }
  ready_.notify_all();
}

void IdChannel::nudge() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    wake = sleepers_ > 0 && !ids_.empty() && takes_ == takes_at_nudge_;
    takes_at_nudge_ = takes_;
  }
  if (wake) ready_.notify_one();
}

unsigned IdChannel::sleeping() {
  std::lock_guard lock(mutex_);
  return ids_.empty() ? sleepers_ : 0;
}

std::optional<std::uint64_t> IdChannel::receive() {
  std::unique_lock lock(mutex_);
  std::vector<Numbered> one;
  if (!take(lock, one, 1)) return std::nullopt;
  return one.front().id;
}

void IdChannel::note_cost(nanoseconds spent, std::size_t ids) {
  // A pause is part of what the ids took; capped, so that the mean comes back soon after.
  const nanoseconds each =
      std::min<nanoseconds>(spent, std::chrono::seconds(1)) / static_cast<std::int64_t>(ids);
  cost_ = cost_ ? *cost_ + (each - *cost_) / 8 : each;
}

std::size_t IdChannel::batch_size() const {
  if (!cost_) return 1;
  const auto ids = kBatchTime / std::max(*cost_, nanoseconds(1));
  return static_cast<std::size_t>(std::clamp<std::int64_t>(ids, 1, kMostAtOnce));
}

bool IdChannel::should_wake() const {
  if (sleepers_ == 0 || ids_.empty()) return false;
  const unsigned awake = takers_ > sleepers_ ? takers_ - sleepers_ : 0;
  return awake == 0 || !cost_ || *cost_ * static_cast<std::int64_t>(ids_.size()) > kBacklog * awake;
}

void IdChannel::watch() {
  const auto until = std::chrono::steady_clock::now() + kWatch;
  while (!has_ids_.load() && !ended_.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
}

bool IdChannel::take(std::unique_lock<std::mutex>& lock, std::vector<Numbered>& batch,
                     std::size_t most) {
  batch.clear();
  // Only a taker with none other awake watches: while another is, nobody is woken for cheap
  // ids anyway.
  if (ids_.empty() && !closed_ && takers_ <= sleepers_ + 1) {
    lock.unlock();
    watch();
    lock.lock();
  }
  ++sleepers_;
  ready_.wait(lock, [&] { return closed_ || !ids_.empty(); });
  --sleepers_;
  if (ids_.empty()) return false;
  ++takes_;
  while (batch.size() < most && !ids_.empty()) {
    batch.push_back(ids_.front());
    ids_.pop_front();
  }
  has_ids_.store(!ids_.empty());
  // Ids left behind that the takers awake will not soon get to: another worker for them.
  if (should_wake()) {
    lock.unlock();
    ready_.notify_one();
    lock.lock();
  }
  return true;
}

}  // namespace tsn
