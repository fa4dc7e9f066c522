#include "app/call.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>

#include "app/runtime.h"
#include "testing/threads.h"
#include "testing/turns.h"

namespace tsn {
namespace {

TEST(Reply, AnswersExactlyOnce) {
  std::vector<Answer> got;
  {
    Reply reply([&](Answer a) { got.push_back(std::move(a)); });
    reply.send(Answer::null());
    reply.send(Answer::error("second"));
  }
  EXPECT_EQ(got, std::vector<Answer>{Answer::null()});
}

TEST(Reply, ADroppedCallIsStillAnswered) {
  std::vector<Answer> got;
  {
    Reply reply([&](Answer a) { got.push_back(std::move(a)); });
  }
  {
    Reply moved_from([&](Answer a) { got.push_back(std::move(a)); });
    Reply owner = std::move(moved_from);
  }
  EXPECT_EQ(got, (std::vector<Answer>{Answer::error("Something went wrong. Try again."),
                                      Answer::error("Something went wrong. Try again.")}));
}

TEST(Answer, WritesCompactJsonAndRefusesTextThatIsNotUtf8) {
  EXPECT_EQ(Answer::value(Json{{"b", 1}, {"a", "x/y\u00e9"}}).text, R"({"b":1,"a":"x/yé"})");
  EXPECT_FALSE(Answer::value(Json(std::string("\xff"))).ok);
}

TEST(Args, ReadsEachTypeByTheReadersRules) {
  const CallArgs args(Json::parse(
      R"({"t":"x","u":4294967295,"big":18446744073709551615,"neg":-5,"b":false,"f":1e3})"));
  Args a("cmd", args);
  std::string t;
  std::uint32_t u = 0;
  std::uint64_t big = 0;
  bool b = true;
  EXPECT_TRUE(a.text("t", t));
  EXPECT_TRUE(a.u32("u", u));
  EXPECT_TRUE(a.u64("big", big));
  EXPECT_TRUE(a.boolean("b", b));
  EXPECT_EQ(t, "x");
  EXPECT_EQ(u, 4294967295u);
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_FALSE(b);

  struct Bad {
    std::string key;
    std::string reason;
  };
  for (const auto& [key, reason] : std::vector<Bad>{
           {"neg", "invalid value: integer `-5`, expected u64"},
           {"f", "invalid type: floating point `1000.0`, expected u64"},
           {"t", R"(invalid type: string "x", expected u64)"},
       }) {
    Args fresh("cmd", args);
    EXPECT_FALSE(fresh.u64(key, big));
    EXPECT_EQ(fresh.failure().text,
              fmt::format("invalid args `{}` for command `cmd`: {}", key, reason));
  }
}

TEST(CallMessage, KeepsWhatTheArgumentsRepeatForTheArgumentThatHoldsIt) {
  EXPECT_FALSE(read_call_message("not json").message.is_object());
  EXPECT_EQ(*args_value(read_call_message(R"({"id":1,"cmd":"x"})").args), Json::object());

  const auto read = read_call_message(
      R"({"id":7,"cmd":"x","args":{"n":1,"n":2,"t":{"a":[{"k":1,"k":2}]},"s":"s"}})");
  EXPECT_EQ(read.message["id"], 7);
  std::vector<strict_json::RepeatedKey> repeated;
  Args args("x", read.args);
  std::uint32_t n = 0;
  EXPECT_FALSE(args.u32("n", n));
  EXPECT_EQ(args.failure().text, "invalid args `n` for command `x`: duplicate field `n`");
  ASSERT_NE(args.raw("t", repeated), nullptr);
  EXPECT_EQ(repeated, (std::vector<strict_json::RepeatedKey>{{{"a", "0"}, "k"}}));
  ASSERT_NE(args.raw("s", repeated), nullptr);
  EXPECT_TRUE(repeated.empty());

  // Arguments given twice: the last ones count, with nothing held against them from the first.
  const auto twice = read_call_message(R"({"cmd":"x","args":{"t":{"k":1,"k":2}},"args":{"t":{}}})");
  Args last("x", twice.args);
  ASSERT_NE(last.raw("t", repeated), nullptr);
  EXPECT_TRUE(repeated.empty());
}

TEST(TaskRuntime, RunsTasksOffTheCallingThreadAndAnswersDroppedOnes) {
  std::vector<Answer> got;
  std::mutex mutex;
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  {
    TaskRuntime runtime(1);
    std::promise<void> release;
    auto released = release.get_future().share();
    runtime.spawn([&, released] {
      ran_on = std::this_thread::get_id();
      released.wait();
    });
    // Queued behind the blocked task, then dropped when the runtime goes.
    runtime.spawn([reply = std::make_shared<Reply>([&](Answer a) {
                     std::lock_guard lock(mutex);
                     got.push_back(std::move(a));
                   })] {});
    release.set_value();
  }
  EXPECT_NE(ran_on, caller);
  // Either it ran (and its reply was dropped unanswered) or it was dropped: one answer.
  EXPECT_EQ(got, std::vector<Answer>{Answer::error("Something went wrong. Try again.")});
}

TEST(TaskRuntime, TasksThatNeverEndHoldBackNoOtherWhileThreadsRemain) {
  TaskRuntime runtime(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Long tasks (an update's transfer, slow reads) on all but one of the threads the runtime
  // may run: far more than it keeps idle, yet the quick task still finds a thread.
  for (std::size_t i = 0; i + 1 < kMaxTaskThreads; ++i) {
    runtime.spawn([released] { released.wait(); });
  }
  std::promise<void> answered;
  auto quick = answered.get_future();
  runtime.spawn([&answered] { answered.set_value(); });
  // A guard against a hang, not a budget: the quick task runs whatever the machine's load.
  const bool ran = quick.wait_for(testing::kHangLimit) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ran);
}

TEST(TaskRuntime, ThreadsBeyondTheIdleOnesEndAndLaterTasksStillRun) {
  const long before = testing::process_threads();
  TaskRuntime runtime(1);
  for (int round = 0; round < 3; ++round) {
    testing::Turns turns;
    for (int i = 0; i < 6; ++i) runtime.spawn([&turns, i] { turns.arrive(i); });
    // All six at once: the runtime went beyond the one thread it keeps.
    ASSERT_TRUE(turns.wait_arrivals(6)) << "round " << round;
    turns.open();
    runtime.wait_idle();
    // With nothing more to do, the five beyond it end, and the next round still runs.
    EXPECT_TRUE(testing::wait_process_threads(before + 1)) << "round " << round;
  }
}

TEST(TaskRuntime, RunsAtMostAFewDozenThreadsAndLaterTasksWaitTheirTurnInOrder) {
  constexpr int kCap = static_cast<int>(kMaxTaskThreads);
  constexpr int kTasks = kCap + 40;
  const long before = testing::process_threads();
  testing::Turns turns;
  TaskRuntime runtime;
  for (int i = 0; i < kTasks; ++i) runtime.spawn([&turns, i] { turns.arrive(i); });
  // A thread the runtime starts is there once spawn has returned.
  EXPECT_LE(testing::process_threads() - before, kCap);
  ASSERT_TRUE(turns.wait_arrivals(kCap));
  // Every thread holds a task: each turn frees one, which takes the next task in the queue.
  for (int i = kCap; i < kTasks; ++i) {
    turns.grant();
    ASSERT_TRUE(turns.wait_arrivals(static_cast<std::size_t>(i) + 1));
  }
  turns.open();
  runtime.wait_idle();

  std::vector<int> arrived = turns.arrivals();
  ASSERT_EQ(arrived.size(), static_cast<std::size_t>(kTasks));
  std::sort(arrived.begin(), arrived.begin() + kCap);
  std::vector<int> spawned(kTasks);
  std::iota(spawned.begin(), spawned.end(), 0);
  EXPECT_EQ(arrived, spawned);
}

// Refuses the next starts it is told to, as the system does when it has no thread to give.
class RefusingStarter {
 public:
  std::atomic<int> refusals{0};
  TaskRuntime::ThreadStarter starter() {
    return [this](std::function<void()> body) {
      if (refusals.load() > 0) {
        --refusals;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      return std::thread(std::move(body));
    };
  }
};

TEST(TaskRuntime, AThreadTheSystemRefusesLeavesItsTaskQueuedAndTheRuntimeGoesOn) {
  struct Case {
    const char* name;
    int busy;  // tasks already at work on threads of their own
  };
  for (const Case c : {Case{"no thread yet: the next spawn's thread takes it", 0},
                       Case{"threads at work: one of them takes it", 2}}) {
    SCOPED_TRACE(c.name);
    const long before = testing::process_threads();
    RefusingStarter refusing;
    testing::Turns turns;
    TaskRuntime runtime(8, kMaxTaskThreads, refusing.starter());
    for (int i = 0; i < c.busy; ++i) runtime.spawn([&turns, i] { turns.arrive(i); });
    ASSERT_TRUE(turns.wait_arrivals(static_cast<std::size_t>(c.busy)));

    refusing.refusals = 1;
    const int refused = c.busy;
    EXPECT_NO_THROW(runtime.spawn([&turns, refused] { turns.arrive(refused); }));
    EXPECT_EQ(testing::process_threads(), before + c.busy);
    if (c.busy == 0) runtime.spawn([&turns] { turns.arrive(1); });
    turns.open();
    runtime.wait_idle();

    std::vector<int> arrived = turns.arrivals();
    std::sort(arrived.begin(), arrived.begin() + c.busy);
    std::vector<int> want(static_cast<std::size_t>(c.busy == 0 ? 2 : c.busy + 1));
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(arrived, want);
  }
}

}  // namespace
}  // namespace tsn
