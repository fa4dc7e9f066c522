#include "app/runtime.h"

#include <algorithm>

namespace tsn {

TaskRuntime::TaskRuntime(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(1, max_threads)) {}

TaskRuntime::~TaskRuntime() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  // Destroyed here, outside the lock: a dropped task answers its call as it goes.
  dropped.clear();
}

void TaskRuntime::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    if (idle_ == 0 && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { worker(); });
      return;
    }
  }
  wake_.notify_one();
}

void TaskRuntime::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task's call is answered by its Reply when the task is destroyed.
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace tsn
