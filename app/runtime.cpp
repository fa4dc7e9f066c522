#include "app/runtime.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/log.h"

namespace tsn {

TaskRuntime::TaskRuntime(std::size_t keep_idle, std::size_t max_threads, ThreadStarter start_thread)
    : keep_idle_(keep_idle),
      max_threads_(std::max<std::size_t>(1, max_threads)),
      start_thread_(std::move(start_thread)) {
  if (!start_thread_) {
    start_thread_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  }
}

TaskRuntime::~TaskRuntime() {
  std::deque<Task> dropped;
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& [id, thread] : threads) thread.join();
  // Destroyed here, outside the lock: a dropped task answers its call as it goes.
  dropped.clear();
}

void TaskRuntime::spawn(Task task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (const std::thread::id id : ended_) {
      auto found = threads_.find(id);
      if (found == threads_.end()) continue;
      finished.push_back(std::move(found->second));
      threads_.erase(found);
    }
    ended_.clear();
    queue_.push_back(std::move(task));
    // Idle threads already woken for earlier tasks still count as idle until they take one,
    // so the queue is weighed against them all.
    // The threads that ended were just taken out, so every one left still runs.
    const bool wants_thread = queue_.size() > idle_ && threads_.size() < max_threads_;
    if (!wants_thread || !start_worker()) wake_.notify_one();
  }
  // An ended thread has only its return left to do.
  for (std::thread& thread : finished) thread.join();
}

bool TaskRuntime::start_worker() {
  try {
    std::thread thread = start_thread_([this] { worker(); });
    const auto id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  } catch (const std::system_error& e) {
    // The task stays queued: the threads there are, or the next spawn's, will take it.
    if (!refused_) log_error("starting a thread for a background task", e.what());
    refused_ = true;
    return false;
  }
  refused_ = false;
  return true;
}

void TaskRuntime::wait_idle() {
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskRuntime::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      if (idle_ >= keep_idle_) break;
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task's call is answered by its Reply when the task is destroyed.
      log_error("a background task", "an unexpected exception");
    }
    task = nullptr;
    lock.lock();
    --running_;
    settled_.notify_all();
  }
  ended_.push_back(std::this_thread::get_id());
}

}  // namespace tsn
