// Running the drive tools: what comes back, and that a tool which does not end is stopped with
// everything it started.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/tests/machine_fixture.h"
#include "testing/waits.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;
using test::FakeMachineRoot;

TEST(RunProgram, AnswersWithTheOutputOfToolsThatEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::optional<ProgramOutput> expected;
    std::size_t max_output = 1u << 20;
  };
  const Case cases[] = {
      {"output and status", {"/bin/sh", "-c", "printf 'a b'; exit 3"}, ProgramOutput{3, "a b"}},
      {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, std::nullopt},
      {"not there", {"/no/such/tool"}, std::nullopt},
      {"not an absolute path", {"sh", "-c", "true"}, std::nullopt},
      {"more output than allowed", {"/usr/bin/yes"}, std::nullopt, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These all end by themselves; the timeout is only a limit against a hang.
    const std::optional<ProgramOutput> out = run_program(c.argv, testing::kHangLimit, c.max_output);
    ASSERT_EQ(out.has_value(), c.expected.has_value());
    if (out) {
      EXPECT_EQ(out->exit_status, c.expected->exit_status);
      EXPECT_EQ(out->out, c.expected->out);
    }
  }
}

// Whether a process that was killed is gone; the hang limit is far short of the hour it would
// live on its own.
bool ends_once_killed(pid_t pid) {
  return testing::eventually([pid] { return testing::has_ended(pid); }, 25ms);
}

// A tool stuck on a failing card: it holds its output open and never ends, and a program it
// started does the same. A tool stopped before it got as far as starting its program shows
// nothing, so it is run again with twice the time until it did; a busy machine only makes that
// take longer.
TEST(RunProgram, StopsAToolThatOutlivesItsTimeoutAndWhatItStarted) {
  FakeMachineRoot dir;
  const std::string pid_file = (dir.path() / "started").string();
  const std::vector<std::string> argv = {
      "/bin/sh", "-c", "sleep 3600 & echo $! > '" + pid_file + "'; printf partial; wait"};
  pid_t started = 0;
  for (std::chrono::milliseconds timeout = 250ms; started <= 0; timeout *= 2) {
    std::remove(pid_file.c_str());
    EXPECT_EQ(run_program(argv, timeout), std::nullopt);

    // The tool itself has been reaped: this process has no child left.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    std::ifstream(pid_file) >> started;
  }
  EXPECT_TRUE(ends_once_killed(started));
}

TEST(RunProgram, StopsAToolThatClosesItsOutputButDoesNotEnd) {
  EXPECT_EQ(run_program({"/bin/sh", "-c", "exec >&-; sleep 30"}, 500ms), std::nullopt);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
}  // namespace tsn
