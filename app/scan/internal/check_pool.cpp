#include "app/scan/internal/check_pool.h"
#include "base/log.h"

#include <algorithm>

#include "platform/priority.h"

namespace tsn {

CheckPool::CheckPool(unsigned workers, const std::function<void()>& body) {
  const unsigned count = std::max(workers, 1u);
  running_ = count;
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.push_back(start_service_thread([this, body] {
      // Checks run beside the deep pass, which must keep the drive's pace however many
      // checks there are and whatever they decode; they and the image tool runs they start
      // take only the time it leaves. A refusal leaves the check as it would have run.
      (void)become_background_thread();
      try {
        body();
      } catch (...) {
        log_error("a check worker", "an unexpected exception");
      }
      std::lock_guard lock(mutex_);
      if (--running_ == 0) ended_.notify_all();
    }));
  }
}

CheckPool::~CheckPool() {
  for (ServiceThread& worker : workers_) worker.join();
}

void CheckPool::wait() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [&] { return running_ == 0; });
}

bool CheckPool::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return running_ == 0; });
}

}  // namespace tsn
