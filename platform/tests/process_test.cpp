// What a started program gets from this one: only what it was given, whatever this process
// holds at the time.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/temp_dir.h"
#include "testing/waits.h"

namespace tsn {
namespace {

using namespace std::chrono_literals;
using End = ProcessRun::End;

ProgramLaunch shell(std::string script) {
  return ProgramLaunch{"/bin/sh", {"-c", std::move(script)}, {}, {}, testing::kHangLimit};
}

TEST(RunProcess, TheChildStartsCleanWhateverThisProcessHolds) {
  // What a careless runner would hand on: a variable, an open descriptor without
  // close-on-exec, an ignored signal.
  ::setenv("TSN_PARENT_SECRET", "x", 1);
  const Fd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaked.get(), 3);
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);

  struct Case {
    const char* name;
    ProgramLaunch launch;
    std::string out;
  };
  ProgramLaunch with_env = shell("printf '%s' \"$TSN_GIVEN\"");
  with_env.env = {"TSN_GIVEN=yes"};
  ProgramLaunch limited = shell("ulimit -n; ulimit -f; ulimit -c");
  limited.limits = {.file_bytes = 1024 * 1024, .open_files = 32};
  const Case cases[] = {
      {"environment",
       {"/usr/bin/env", {}, {}, {}, testing::kHangLimit},
       "LC_ALL=C\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n"},
      {"environment additions", with_env, "yes"},
      // The shell's listing itself opens one descriptor above 2 to read the folder.
      {"descriptors", shell("ls /proc/self/fd | wc -l"), "4\n"},
      {"no new privileges", shell("grep '^NoNewPrivs' /proc/self/status"), "NoNewPrivs:\t1\n"},
      {"signals at their defaults", shell("grep '^SigIgn' /proc/self/status"),
       "SigIgn:\t0000000000000000\n"},
      {"limits", limited, "32\n2048\n0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run = run_process(c.launch);
    EXPECT_EQ(run.end, End::Exited);
    EXPECT_EQ(run.out, c.out);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  ::unsetenv("TSN_PARENT_SECRET");
}

TEST(RunProcess, HowRunsEnd) {
  struct Case {
    const char* name;
    ProgramLaunch launch;
    OutputBounds bounds;
    End end;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"status and both streams",
       shell("printf out; printf err >&2; exit 4"),
       {.max_error = 100},
       End::Exited,
       4,
       "out",
       "err"},
      {"error dropped unless asked for", shell("printf err >&2"), {}, End::Exited, 0, "", ""},
      {"killed", shell("kill -9 $$"), {}, End::Signalled, 0, "", ""},
      {"no such program", {"/no/such/program", {}, {}, {}, 1s}, {}, End::NotStarted, 0, "", ""},
      {"not a program", {"/dev/null", {}, {}, {}, 1s}, {}, End::NotStarted, 0, "", ""},
      {"relative path", {"sh", {"-c", "true"}, {}, {}, 1s}, {}, End::NotStarted, 0, "", ""},
      {"too much output, stopped", shell("yes"), {.max_output = 1000}, End::Overflowed, 0, "", ""},
      // Kept output is the start of it; the child is never stalled by what is dropped.
      {"too much output, kept",
       shell("head -c 100000 /dev/zero | tr '\\0' a; printf done >&2"),
       {.max_output = 5, .max_error = 2, .overflow = OverflowPolicy::Keep},
       End::Exited,
       0,
       "aaaaa",
       "do"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run = run_process(c.launch, c.bounds);
    EXPECT_EQ(run.end, c.end);
    if (c.end == End::Exited) {
      EXPECT_EQ(run.exit_status, c.status);
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// What the program wrote before its time ran out is kept. A run that ended before the program
// got as far as writing shows nothing, so it is run again with twice the time until the program
// has said it wrote; a busy machine only makes that take longer.
TEST(RunProcess, ARunThatTimesOutKeepsWhatCameBeforeTheEnd) {
  const testing::TempDir dir;
  const std::filesystem::path wrote = dir.path() / "wrote";
  ProgramLaunch launch =
      shell("printf early; printf x >&2; : > '" + wrote.string() + "'; sleep 3600");
  for (std::chrono::milliseconds timeout = 250ms;; timeout *= 2) {
    SCOPED_TRACE(timeout.count());
    std::filesystem::remove(wrote);
    launch.timeout = timeout;
    const ProcessRun run = run_process(launch, {.max_error = 10});
    EXPECT_EQ(run.end, End::TimedOut);
    if (!std::filesystem::exists(wrote)) continue;
    EXPECT_EQ(run.out, "early");
    EXPECT_EQ(run.err, "x");
    break;
  }
}

// The privileged reader's launch lives as long as the password prompt is open; a scan stopped
// meanwhile must take the prompt and all it started down with it.
TEST(RunProcess, AStopFlagEndsTheRunAndItsGroup) {
  const testing::TempDir dir;
  const std::filesystem::path wrote = dir.path() / "wrote";
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  int started = 0;
  std::thread stopper;
  // The stop comes once the program has written and started what it waits for; the timeout
  // is only a limit against a hang.
  ProgramLaunch launch = shell("printf $$; sleep 3600 & : > '" + wrote.string() + "'; wait");
  launch.timeout = testing::kHangLimit;
  launch.stop = &stop;
  launch.on_started = [&](int pid) {
    started = pid;
    stopper = std::thread([&] {
      testing::eventually([&] { return ended || std::filesystem::exists(wrote); });
      stop = true;
    });
  };
  const ProcessRun run = run_process(launch);
  ended = true;
  stopper.join();
  EXPECT_EQ(run.end, End::Stopped);
  ASSERT_GT(started, 0);
  EXPECT_EQ(run.out, std::to_string(started));
  // The group is gone: neither the shell nor its sleep is left behind, once whoever inherits
  // the orphaned sleep has reaped it.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(-started, 0) == -1 && errno == ESRCH; }));
}

TEST(RunProcess, OnlyTheLaunchThatAsksMayGainPrivileges) {
  const auto no_new_privs = [](bool may_gain) {
    ProgramLaunch launch = shell("sed -n 's/^NoNewPrivs:[[:space:]]*//p' /proc/self/status");
    launch.may_gain_privileges = may_gain;
    return run_process(launch).out;
  };
  EXPECT_EQ(no_new_privs(false), "1\n");
  EXPECT_EQ(no_new_privs(true), "0\n");
}

// A started child must not share this process's pages copy-on-write: in a scan's large,
// many-threaded process every later write to them would fault and flush other cores' TLBs.
// Counted in page faults of this thread, which do not depend on how busy the machine is.
TEST(RunProcess, StartingAChildLeavesOurMemoryUnshared) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kBytes = 32u << 20;
  void* mem = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ::madvise(mem, kBytes, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile unsigned char*>(mem);
  const auto touch_all = [&](unsigned char value) {
    for (std::size_t i = 0; i < kBytes; i += kPage) bytes[i] = value;
  };
  const auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
  };
  touch_all(1);
  ASSERT_TRUE(run_process({"/bin/true", {}, {}, {}, testing::kHangLimit}).exited_with(0));
  const long before = faults();
  touch_all(2);
  const long after = faults();
  ::munmap(mem, kBytes);
  EXPECT_LT(after - before, static_cast<long>(kBytes / kPage / 8));
}

// A new start of the program gets exactly the arguments given and this session's environment,
// which a restarted window needs to find its display.
TEST(ReplaceThisProgram, TheNewStartGetsItsArgumentsAndTheEnvironment) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::setenv("TSN_REPLACE_PROBE", "kept", 1), 0);
  const std::vector<std::string> args{"sh", "-c", "printf '%s %s' \"$0\" \"$TSN_REPLACE_PROBE\"",
                                      "again"};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    replace_this_program("/bin/sh", args);
    ::_exit(99);
  }
  ::close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::unsetenv("TSN_REPLACE_PROBE");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, "again kept");
}

TEST(ReplaceThisProgram, AProgramThatCannotStartLeavesThisOneWithTheReason) {
  const IoError why = replace_this_program("/nonexistent/tessarin", {"tessarin"});
  EXPECT_EQ(why.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(why.text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tsn
