#include "helper/launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/io_error.h"
#include "base/log.h"
#include "base/text.h"
#include "helper/client.h"
#include "helper/reader.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace tsn {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Launched = TextResult<SharedSource>;

constexpr auto kPollInterval = 50ms;
// The reader ends by itself when its connection closes or this program is gone; until then it
// serves the scan, its previews and its recoveries, however long they take.
constexpr auto kReaderLifetime = std::chrono::hours(24 * 365);
// pkexec's answer when the password dialog was dismissed. Every other failure of its own
// (no polkit daemon, no authentication agent, not authorised) is 127, with its reason on
// standard error: that is no choice of the user's and must not end the scan as if it were.
constexpr int kPromptDismissed = 126;

constexpr std::string_view kDidNotStart =
    "The helper did not start. Try again, or restart this computer if it keeps happening.";

// What the thread that runs the prompt, and then the reader, shares with the launcher. The
// thread outlives the launch: it keeps draining the reader's messages until the reader ends.
struct LaunchState {
  std::atomic<bool> kill{false};
  std::atomic<int> pid{0};
  std::mutex lock;
  std::optional<ProcessRun> ended;  // under lock
};

// A private folder of the user's for the socket, also when an older one was left open.
std::optional<std::string> make_socket_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return os_error_text(ec.value());
  if (::chmod(folder.c_str(), 0700) != 0) return os_error_text(errno);
  return std::nullopt;
}

// True once pkexec has replaced itself with the reader, that is once the password was taken.
bool runs_reader(int pid, const std::filesystem::path& reader) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name)) return false;
  // The kernel keeps the first 15 bytes of a program's name.
  return name == reader.filename().string().substr(0, 15);
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

ProgramLaunch prompt_launch(const ReaderLaunch& launch, const std::filesystem::path& socket) {
  ReaderArgs args;
  args.device = this_machine().device_path(launch.device_name);
  args.socket = socket.string();
  args.uid = ::getuid();
  args.parent_pid = ::getpid();
  ProgramLaunch run;
  run.program = launch.prompt_program;
  run.args.push_back(launch.reader.string());
  for (std::string& a : reader_arguments(args)) run.args.push_back(std::move(a));
  run.timeout = kReaderLifetime;
  run.may_gain_privileges = true;
  return run;
}

// Starts the prompt on a thread of its own, which drains its output while it runs.
std::optional<std::string> start_prompt(ProgramLaunch run, std::shared_ptr<LaunchState> state) {
  try {
    std::thread([run = std::move(run), state]() mutable {
      run.stop = &state->kill;
      run.on_started = [s = state.get()](int pid) { s->pid = pid; };
      ProcessRun ended;
      try {
        ended = run_process(
            run, {.max_output = 4096, .max_error = 4096, .overflow = OverflowPolicy::Keep});
      } catch (...) {
        log_error("running the password prompt", "an unexpected exception");
      }
      const std::lock_guard hold(state->lock);
      state->ended = std::move(ended);
    }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// How a prompt that ended before its reader answered is reported.
std::string ended_text(const ProcessRun& run, bool reader_ran) {
  if (run.exited_with(kPromptDismissed)) return std::string(kLaunchCancelled);
  if (reader_ran) return std::string(kDidNotStart);
  if (run.end == ProcessRun::End::NotStarted) {
    return "Linux did not start the helper: the password prompt (pkexec) is missing.";
  }
  return fmt::format("Linux did not start the helper: {}", trim(run.err));
}

}  // namespace

std::filesystem::path reader_socket_path(const std::filesystem::path& cache_dir,
                                         std::string_view device_name) {
  return cache_dir / "helper" / fmt::format("{}.sock", device_name);
}

Launched start_helper(const ReaderLaunch& launch, const std::atomic<bool>& stop) {
  const std::filesystem::path socket = reader_socket_path(launch.cache_dir, launch.device_name);
  if (auto failed = make_socket_folder(socket.parent_path())) {
    return Launched::failure(std::move(*failed));
  }
  ::unlink(socket.c_str());

  auto state = std::make_shared<LaunchState>();
  if (auto failed = start_prompt(prompt_launch(launch, socket), state)) {
    return Launched::failure(std::move(*failed));
  }
  // Whatever ends the launch early also ends the prompt, and the reader while it may still be
  // killed; a reader already running as root ends when this program does.
  struct KillUnlessConnected {
    LaunchState& state;
    bool connected = false;
    ~KillUnlessConnected() {
      if (!connected) state.kill = true;
    }
  } guard{*state};

  std::optional<Clock::time_point> reader_since;
  for (;;) {
    if (stop.load(std::memory_order_relaxed))
      return Launched::failure(std::string(kLaunchCancelled));
    std::optional<ProcessRun> ended;
    {
      const std::lock_guard hold(state->lock);
      ended = state->ended;
    }
    if (ended) return Launched::failure(ended_text(*ended, reader_since.has_value()));
    const int pid = state->pid.load();
    if (pid > 0 && !reader_since && runs_reader(pid, launch.reader)) reader_since = Clock::now();
    if (reader_since) {
      if (exists_no_follow(socket)) {
        if (auto source = connect_helper(socket.string(), pid)) {
          guard.connected = true;
          return SharedSource(std::move(source).value());
        }
      }
      if (Clock::now() - *reader_since > launch.connect_window) {
        return Launched::failure(std::string(kDidNotStart));
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace tsn
