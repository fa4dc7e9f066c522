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

// Enough for what the page asks at once (a few previews per screen, the viewer's photo, a
// recovery, the drive list, an update's transfer) to run side by side with room to spare,
// while a flood of calls costs a few dozen stacks and decodes, not one of each per call.
// A cap is safe only because no task waits for another task of the runtime: one that waited
// for a task queued behind it would wait for good once every thread was taken.
inline constexpr std::size_t kMaxTaskThreads = 32;

class TaskRuntime {
 public:
  using Task = std::function<void()>;
  // Starts a thread that runs the body, or throws std::system_error when the system has no
  // thread to give, as std::thread does. Tests pass one that refuses.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // A task that finds no idle thread gets a new one, up to max_threads; beyond that it waits
  // in the queue, and tasks leave the queue in the order they came. Up to keep_idle threads
  // stay to wait for the next task; the others end when they run out of work.
  explicit TaskRuntime(std::size_t keep_idle = 8, std::size_t max_threads = kMaxTaskThreads,
                       ThreadStarter start_thread = nullptr);
  // Lets running tasks finish and drops the queued ones (their calls are answered as dropped
  // when the tasks are destroyed).
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Detached: nobody waits for the task and nothing cancels it. An exception that escapes the
  // task ends only that task. A thread the system refuses leaves the task queued for a thread
  // already there, or for the one the next spawn starts.
  void spawn(Task task);

  // Waits until no task is queued or running. For tests, which learn from it that every
  // call's work is over and nothing more can come of it.
  void wait_idle();

 private:
  void worker();
  // Under the lock; false when the system refused the thread.
  bool start_worker();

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
  std::size_t max_threads_;
  ThreadStarter start_thread_;
  // A refusal is told once, not once for every call of a flood.
  bool refused_ = false;
  bool stopping_ = false;
};

}  // namespace tsn
