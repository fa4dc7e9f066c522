// The checker's pool on bodies that wait at a gate the test opens: how many run at once, who
// waits for them, and what a body that throws leaves behind.
#include "app/scan/internal/check_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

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
    return changed_.wait_for(lock, 30s, [&] { return running_ == n; });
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

TEST(CheckPool, EveryWorkerRunsTheBodyOnceAllAtOnce) {
  Gate gate;
  CheckPool pool(3, [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_running(3));
  // Time for a pool that started more to show it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(gate.running(), 3);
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
  EXPECT_TRUE(pool.wait_for(30s));
  EXPECT_EQ(started, 4);
}

TEST(CheckPool, TheEndOfThePoolWaitsForItsWorkers) {
  Gate gate;
  auto pool = std::make_unique<CheckPool>(2, [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_running(2));
  std::atomic<bool> ended{false};
  std::thread ender([&] {
    pool.reset();
    ended = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended);
  gate.open();
  ender.join();
  EXPECT_EQ(gate.finished(), 2);
}

}  // namespace
}  // namespace tsn
