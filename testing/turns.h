// Work that waits for its turn: each arrival is recorded in order and held until the test
// grants a turn. Granting one turn while every worker of a pool is held frees exactly one
// worker, so the next arrival shows which task the pool took next, without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "testing/waits.h"

namespace tsn::testing {

class Turns {
 public:
  // Records who arrived, then holds until a turn is granted (any one of those held takes it)
  // or the turns are opened for good.
  void arrive(int who) {
    std::unique_lock lock(mutex_);
    arrivals_.push_back(who);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_ || granted_ > 0; });
    if (!open_) --granted_;
  }
  void grant() {
    {
      std::lock_guard lock(mutex_);
      ++granted_;
    }
    changed_.notify_all();
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits (bounded) until n arrivals have been recorded in all.
  bool wait_arrivals(std::size_t n, std::chrono::seconds limit = kHangLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= n; });
  }
  std::vector<int> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> arrivals_;
  long granted_ = 0;
  bool open_ = false;
};

}  // namespace tsn::testing
