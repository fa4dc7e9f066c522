// The asynchronous runtime's blocking pool: the task commands and their disk, drive-list and
// network work run here, never on the thread that delivers the interface's calls.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tsn {

class TaskRuntime {
 public:
  using Task = std::function<void()>;

  // Any number of tasks run at once: a task that finds no idle thread gets a thread of its
  // own, so an update's long transfer or a slow read through the reader never holds back the
  // drive list. Up to keep_idle threads stay to wait for the next task; the others end when
  // they run out of work.
  explicit TaskRuntime(std::size_t keep_idle = 8);
  // Lets running tasks finish and drops the queued ones (their calls are answered as dropped
  // when the tasks are destroyed).
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Detached: nobody waits for the task and nothing cancels it. An exception that escapes the
  // task ends only that task.
  void spawn(Task task);

  // Waits until no task is queued or running. For tests, which learn from it that every
  // call's work is over and nothing more can come of it.
  void wait_idle();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::map<std::thread::id, std::thread> threads_;
  // Threads that have run out of work and wait to be joined.
  std::vector<std::thread::id> ended_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  std::condition_variable settled_;
  std::size_t keep_idle_;
  bool stopping_ = false;
};

}  // namespace tsn
