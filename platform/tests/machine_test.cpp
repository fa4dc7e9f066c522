// Running the drive tools: what comes back, and that a tool which does not end is stopped with
// everything it started.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/tests/machine_fixture.h"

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
    const std::optional<ProgramOutput> out = run_program(c.argv, 10s, c.max_output);
    ASSERT_EQ(out.has_value(), c.expected.has_value());
    if (out) {
      EXPECT_EQ(out->exit_status, c.expected->exit_status);
      EXPECT_EQ(out->out, c.expected->out);
    }
  }
}

// Whether a process is gone or only waits to be reaped by whoever inherited it.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A tool stuck on a failing card: it holds its output open and never ends, and a program it
// started does the same.
TEST(RunProgram, StopsAToolThatOutlivesItsTimeoutAndWhatItStarted) {
  FakeMachineRoot dir;
  const std::string pid_file = (dir.path() / "started").string();
  const std::vector<std::string> argv = {
      "/bin/sh", "-c", "sleep 30 & echo $! > '" + pid_file + "'; printf partial; wait"};
  EXPECT_EQ(run_program(argv, 1s), std::nullopt);

  // The tool itself has been reaped: this process has no child left.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  pid_t started = 0;
  std::ifstream(pid_file) >> started;
  ASSERT_GT(started, 0);
  for (int i = 0; i < 200 && !has_ended(started); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(has_ended(started));
}

TEST(RunProgram, StopsAToolThatClosesItsOutputButDoesNotEnd) {
  EXPECT_EQ(run_program({"/bin/sh", "-c", "exec >&-; sleep 30"}, 500ms), std::nullopt);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
}

}  // namespace
}  // namespace tsn
