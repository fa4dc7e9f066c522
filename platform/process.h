// Starting other programs: the drive tools, the image tool and, later, the privileged reader;
// and replacing this one with a new start of itself. Every child gets an argument vector (never a
// shell), a clean environment, only its three standard streams, no way to gain privileges, the
// caller's resource limits and a wall-clock limit after which it and everything it started are
// killed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/io_error.h"

namespace tsn {

// What the child may take of the machine; 0 leaves a limit as this process has it.
struct ProcessLimits {
  std::uint64_t cpu_seconds = 0;
  std::uint64_t file_bytes = 0;     // the largest file it may write
  std::uint64_t address_space = 0;  // bytes of virtual memory
  std::uint64_t open_files = 0;
  bool core_dumps = false;
};

// What happens when the child writes more than a stream's bound.
enum class OverflowPolicy {
  Stop,  // the child is killed and the run ends as Overflowed
  Keep,  // the rest is read and dropped, the child runs on
};

// One program to start: what the drive tools, the image tool and the privileged reader's
// launcher each describe, and nothing more.
struct ProgramLaunch {
  std::string program;            // an absolute path; it is not looked up
  std::vector<std::string> args;  // without the program itself
  // "NAME=value" entries added to the clean environment (LC_ALL=C and a system PATH).
  std::vector<std::string> env;
  ProcessLimits limits;
  std::chrono::milliseconds timeout{5'000};
  // Set from another thread to end the run at once: the child is killed with its group and
  // the run ends as Stopped. Looked at every 50 ms.
  const std::atomic<bool>* stop = nullptr;
  // Called on the running thread with the child's process id once its program runs.
  std::function<void(int pid)> on_started{};
  // Only the system's password prompt, a set-user-id program, may lift its child above this
  // program; everything else runs with no way to gain privileges.
  bool may_gain_privileges = false;
};

// How much of the child's output and error is kept.
struct OutputBounds {
  std::size_t max_output = 16u << 20;
  // Standard error is collected up to this many bytes; with 0 it goes to /dev/null.
  std::size_t max_error = 0;
  OverflowPolicy overflow = OverflowPolicy::Stop;
};

struct ProcessRun {
  enum class End {
    Exited,      // ended by itself; exit_status holds its status
    Signalled,   // killed by a signal before the deadline
    TimedOut,    // still running at the deadline; killed with its group
    Overflowed,  // wrote more than allowed under OverflowPolicy::Stop; killed with its group
    NotStarted,  // no such program, not executable, or the machine had no room for it
    Stopped,     // the launch's stop flag was set; killed with its group
  };
  End end = End::NotStarted;
  int exit_status = 0;
  std::string out;
  std::string err;

  bool exited_with(int status) const { return end == End::Exited && exit_status == status; }
};

// Runs the program in a process group of its own and waits for it, reading its output and
// error while it runs. Standard input is /dev/null. Blocks for at most the timeout, plus a
// short grace to reap a child that the kernel holds on a failing device.
ProcessRun run_process(const ProgramLaunch& launch, const OutputBounds& bounds = {});

// Replaces this process with program, given args (argv[0] included) and this process's own
// environment: a new start of the program itself needs the session it runs in. Every
// descriptor is close-on-exec, so the new start inherits none. Returns only when that could
// not be done, with the system's reason.
IoError replace_this_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace tsn
