// The asynchronous runtime's blocking pool: the task commands and their disk, drive-list and
// network work run here, never on the thread that delivers the interface's calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tsn {

class TaskRuntime {
 public:
  using Task = std::function<void()>;

  // Threads are started on demand, up to max_threads; idle ones wait for the next task.
  explicit TaskRuntime(std::size_t max_threads = 8);
  // Lets running tasks finish and drops the queued ones (their calls are answered as dropped
  // when the tasks are destroyed).
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Detached: nobody waits for the task and nothing cancels it. An exception that escapes the
  // task ends only that task.
  void spawn(Task task);

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace tsn
