// Background work gives way to the rest of the program, and so do the programs it starts.
#include "platform/priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/waits.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;

struct Standing {
  int nice = 0;
  int policy = 0;
  friend bool operator==(const Standing&, const Standing&) = default;
};

Standing this_thread_standing() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  EXPECT_EQ(errno, 0);
  return {nice, ::sched_getscheduler(::gettid())};
}

// The nice value and policy a started program runs at, as the kernel shows them (fields 19
// and 41 of its stat line; the shell's name has no blanks).
Standing child_standing() {
  const ProcessRun run =
      run_process({"/bin/sh",
                   {"-c", "read -r line < /proc/$$/stat; set -- $line; echo ${19} ${41}"},
                   {},
                   {},
                   testing::kHangLimit});
  EXPECT_TRUE(run.exited_with(0)) << run.out;
  Standing s;
  EXPECT_EQ(std::sscanf(run.out.c_str(), "%d %d", &s.nice, &s.policy), 2) << run.out;
  return s;
}

// Runs `body` on a new thread, as background work does on threads of its own.
template <class F>
void on_own_thread(F body) {
  std::thread(body).join();
}

TEST(BackgroundThread, ItAndWhatItStartsGiveWayTheRestDoesNot) {
  const Standing before = this_thread_standing();
  on_own_thread([&] {
    EXPECT_EQ(child_standing(), before);
    ASSERT_TRUE(become_background_thread());
    const Standing background{std::max(before.nice, kBackgroundNice), SCHED_BATCH};
    EXPECT_EQ(this_thread_standing(), background);
    EXPECT_EQ(child_standing(), background);
  });
  EXPECT_EQ(this_thread_standing(), before);
  EXPECT_EQ(child_standing(), before);
}

TEST(BackgroundThread, AThreadAlreadyFurtherBehindStaysThere) {
  on_own_thread([] {
    const int further = std::min(std::max(this_thread_standing().nice, kBackgroundNice) + 5, 19);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), further), 0);
    ASSERT_TRUE(become_background_thread());
    EXPECT_EQ(this_thread_standing(), (Standing{further, SCHED_BATCH}));
  });
}

}  // namespace
}  // namespace tsn
