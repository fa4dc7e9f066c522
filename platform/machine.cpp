#include "platform/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace tsn {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// One of posix_spawn's argument objects, initialised and destroyed with it.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_;
  bool ok_ = false;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

using Clock = std::chrono::steady_clock;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000));
}

// Reads the program's output while it runs, until it closes it. False when the deadline comes
// first or the output passes max_output bytes.
bool read_output(int fd, Clock::time_point deadline, std::size_t max_output, std::string& out) {
  char buf[65536];
  for (;;) {
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, millis_until(deadline));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > max_output) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

enum class Wait { Ended, Running, Gone };

// Waits for the program to end until the deadline; its wait status is set when it Ended. The
// output has closed by now, so it is normally already ending.
Wait wait_until(pid_t pid, Clock::time_point deadline, int& status) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Wait::Ended;
    if (r < 0 && errno != EINTR) return Wait::Gone;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::Running;
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Kills the program's group and reaps the program. A process stuck inside the kernel on a
// failing device dies only when the device answers, so after a short grace it is reaped on a
// thread of its own instead of holding the caller.
void stop_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  if (wait_until(pid, Clock::now() + std::chrono::seconds(1), status) != Wait::Running) return;
  try {
    std::thread([pid] {
      int late_status = 0;
      while (::waitpid(pid, &late_status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the process stays a zombie until this program ends.
  }
}

}  // namespace

std::optional<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         std::size_t max_output) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return std::nullopt;
  const Clock::time_point deadline = Clock::now() + timeout;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return std::nullopt;
  // The child keeps only its three standard streams: no descriptor of ours leaks into it.
  if (::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0) {
    return std::nullopt;
  }
  // A group of its own, so stopping it also stops whatever it started.
  if (::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP) != 0 ||
      ::posix_spawnattr_setpgroup(attributes.get(), 0) != 0) {
    return std::nullopt;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Tools are read for their output, so their messages and number formats must not follow
  // the user's language.
  char lc_all[] = "LC_ALL=C";
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* env[] = {lc_all, path, nullptr};

  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), env) != 0) {
    return std::nullopt;
  }
  write_end.reset();

  ProgramOutput result;
  const bool whole = read_output(read_end.get(), deadline, max_output, result.out);
  read_end.reset();
  int status = 0;
  const Wait waited = whole ? wait_until(pid, deadline, status) : Wait::Running;
  if (waited == Wait::Running) {
    stop_group(pid);
    return std::nullopt;
  }
  if (waited == Wait::Gone || !WIFEXITED(status)) return std::nullopt;
  result.exit_status = WEXITSTATUS(status);
  return result;
}

std::optional<std::string> read_text_file(const std::string& path, std::size_t max_size) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_size) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> system_real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::uint64_t> system_free_space(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail),
                             static_cast<std::uint64_t>(st.f_frsize), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

const Machine& this_machine() {
  static const Machine machine;
  return machine;
}

}  // namespace tsn
