// A fixed set of worker threads for the condition checks of one scan (or one measurement), all
// running the same body. The workers take their work themselves, from wherever the body finds
// it: handing each check to a worker would cost a wake-up and a switch of threads per check,
// more than a whole check of most files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/thread.h"

namespace tsn {

class CheckPool {
 public:
  // Starts `workers` service threads (at least one), each running body once behind the rest
  // of the program (platform/priority.h). Whatever body throws is dropped at the worker's
  // edge; the worker counts as done.
  CheckPool(unsigned workers, const std::function<void()>& body);
  // Joins the workers: nothing the body uses may go before the pool does.
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Waits until every worker's body has returned.
  void wait();
  // The same, for at most `limit`; answers whether they all have.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  unsigned running_ = 0;
  std::vector<ServiceThread> workers_;
};

}  // namespace tsn
