// The passes a loop under test reports through a hook, counted, with waits for more of them.
// A test that must show something did not happen waits for the loop to have looked and held,
// rather than sleeping and hoping the loop had its turn meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "testing/waits.h"

namespace tsn::testing {

class Passes {
 public:
  void count() {
    {
      std::lock_guard lock(mutex_);
      ++passes_;
    }
    changed_.notify_all();
  }
  std::function<void()> hook() {
    return [this] { count(); };
  }
  // Waits (bounded) until n passes have been counted in all.
  bool wait_total(long n, std::chrono::seconds limit = kHangLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return passes_ >= n; });
  }
  // Waits (bounded) until n more passes than so far have been counted.
  bool wait_more(long n, std::chrono::seconds limit = kHangLimit) {
    std::unique_lock lock(mutex_);
    const long target = passes_ + n;
    return changed_.wait_for(lock, limit, [&] { return passes_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long passes_ = 0;
};

}  // namespace tsn::testing
