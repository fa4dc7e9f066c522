// The queue of found-file ids from a scan's event sink to its condition checker: unbounded,
// so the scan never waits for the checker, and closed by the scan when its engine pass is over.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace tsn {

class IdChannel {
 public:
  // Ignored once the channel is closed.
  void send(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      ids_.push_back(id);
    }
    ready_.notify_one();
  }

  // The sender's side is gone: the receiver takes what is queued, then sees the end.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Blocks for the next id; nullopt once the channel is closed and empty.
  std::optional<std::uint64_t> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !ids_.empty(); });
    if (ids_.empty()) return std::nullopt;
    const std::uint64_t id = ids_.front();
    ids_.pop_front();
    return id;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::uint64_t> ids_;
  bool closed_ = false;
};

}  // namespace tsn
