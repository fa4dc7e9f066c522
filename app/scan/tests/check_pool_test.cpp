// The checker's pool on bodies that wait at a gate the test opens: how many run at once, who
// waits for them, and what a body that throws leaves behind.
#include "app/scan/internal/check_pool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "testing/threads.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;

// Bodies that count themselves and hold at a gate until it opens.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ++finished_;
    }
    changed_.notify_all();
  }
  // Waits (bounded) until `n` bodies are held at the gate.
  bool wait_running(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kHangLimit, [&] { return running_ == n; });
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int running_ = 0, finished_ = 0;
};

// Waits (bounded) until the thread is asleep, as in a wait for another thread.
bool wait_asleep(pid_t tid) {
  const std::string stat = "/proc/self/task/" + std::to_string(tid) + "/stat";
  return testing::eventually(
      [&] {
        std::ifstream in(stat);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        // The state follows the name, which is in parentheses and may hold any character.
        const auto name_end = text.rfind(')');
        return name_end != std::string::npos && name_end + 2 < text.size() &&
               text[name_end + 2] == 'S';
      },
      5ms);
}

TEST(CheckPool, EveryWorkerRunsTheBodyOnceAllAtOnce) {
  Gate gate;
  const long before = testing::process_threads();
  CheckPool pool(3, [&] { gate.pass(); });
  // Its threads are all there once it is made: no more come later.
  EXPECT_EQ(testing::process_threads(), before + 3);
  ASSERT_TRUE(gate.wait_running(3));
  EXPECT_FALSE(pool.wait_for(10ms));

  gate.open();
  pool.wait();
  EXPECT_EQ(gate.finished(), 3);
  EXPECT_TRUE(pool.wait_for(0ms));
}

TEST(CheckPool, NoWorkersStillMeansOne) {
  std::atomic<int> ran{0};
  CheckPool pool(0, [&] { ++ran; });
  pool.wait();
  EXPECT_EQ(ran, 1);
}

TEST(CheckPool, AThrowingBodyStillEndsItsWorker) {
  std::atomic<int> started{0};
  CheckPool pool(4, [&] {
    if (++started % 2 == 0) throw std::runtime_error("a body that fails");
  });
  EXPECT_TRUE(pool.wait_for(testing::kHangLimit));
  EXPECT_EQ(started, 4);
}

TEST(CheckPool, TheEndOfThePoolWaitsForItsWorkers) {
  Gate gate;
  auto pool = std::make_unique<CheckPool>(2, [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_running(2));
  std::atomic<bool> ended{false};
  std::atomic<pid_t> ender_id{0};
  std::thread ender([&] {
    ender_id = static_cast<pid_t>(::syscall(SYS_gettid));
    pool.reset();
    ended = true;
  });
  while (ender_id == 0) std::this_thread::yield();
  // Asleep between taking its id and ending the pool: waiting for the workers.
  ASSERT_TRUE(wait_asleep(ender_id));
  EXPECT_FALSE(ended);
  gate.open();
  ender.join();
  EXPECT_EQ(gate.finished(), 2);
}

}  // namespace
}  // namespace tsn
