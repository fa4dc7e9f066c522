#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/fd.h"

namespace tsn {
namespace {

using Clock = std::chrono::steady_clock;

// The child's descriptor on which a failed exec reports its errno; closed by a good exec.
constexpr int kExecReportFd = 3;

int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1'000));
}

// Everything the child needs, built before it starts: between its start and exec the child
// of a threaded program may make only async-signal-safe calls, so nothing there allocates.
struct ChildPlan {
  std::vector<std::string> arg_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  ProcessLimits limits;
  int null_fd = -1;
  int out_fd = -1;
  int err_fd = -1;  // -1: standard error on /dev/null
  int report_fd = -1;
  bool may_gain_privileges = false;
};

ChildPlan plan_for(const ProgramLaunch& launch) {
  ChildPlan plan;
  plan.arg_storage.push_back(launch.program);
  plan.arg_storage.insert(plan.arg_storage.end(), launch.args.begin(), launch.args.end());
  // Tools are read for their output, so their messages and number formats must not follow
  // the user's language.
  plan.env_storage = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  plan.env_storage.insert(plan.env_storage.end(), launch.env.begin(), launch.env.end());
  for (std::string& a : plan.arg_storage) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (std::string& e : plan.env_storage) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.limits = launch.limits;
  plan.may_gain_privileges = launch.may_gain_privileges;
  return plan;
}

void set_limit(int resource, std::uint64_t value) {
  const rlimit lim{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  ::setrlimit(resource, &lim);
}

void close_from(int first) {
  if (::syscall(SYS_close_range, first, ~0u, 0) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// A descriptor moved above the standard streams and the report slot, so placing those
// never closes one still to be placed.
int lift(int fd) {
  return fd < 0 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
  ::setpgid(0, 0);
  // Signals this program ignores or catches are its own business, not the child's. The C
  // library refuses to touch the two real-time signals it keeps for itself, yet an ignored
  // disposition of those, inherited from whoever started us, would pass on through exec too;
  // the kernel's own call takes every signal. A zeroed kernel record is the default action
  // with no flags and an empty mask, whatever the architecture's field order.
  alignas(8) unsigned char deflt[64] = {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, deflt, nullptr, 8);
  }
  const int null_fd = lift(plan.null_fd);
  const int out_fd = lift(plan.out_fd);
  const int err_fd = lift(plan.err_fd);
  const int report_fd = lift(plan.report_fd);
  if (null_fd < 0 || out_fd < 0 || report_fd < 0 || (plan.err_fd >= 0 && err_fd < 0)) {
    ::_exit(127);
  }
  ::dup2(null_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd >= 0 ? err_fd : null_fd, STDERR_FILENO);
  ::dup3(report_fd, kExecReportFd, O_CLOEXEC);
  close_from(kExecReportFd + 1);

  const ProcessLimits& l = plan.limits;
  if (l.cpu_seconds != 0) set_limit(RLIMIT_CPU, l.cpu_seconds);
  if (l.file_bytes != 0) set_limit(RLIMIT_FSIZE, l.file_bytes);
  if (l.address_space != 0) set_limit(RLIMIT_AS, l.address_space);
  if (l.open_files != 0) set_limit(RLIMIT_NOFILE, l.open_files);
  if (!l.core_dumps) set_limit(RLIMIT_CORE, 0);
  // Neither a set-user-id program nor file capabilities lift a child above this program.
  if (!plan.may_gain_privileges) ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  const int error = errno;
  while (::write(kExecReportFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Starts the child with every signal blocked, so no handler of this program runs in it
// before its dispositions are reset. The child borrows this process's memory until its exec
// instead of copying it: a copy of a scan's large, many-threaded address space cost the whole
// process page faults and TLB flushes at every start of the image tool. The child only works
// on the plan and its own stack and ends in exec or _exit, and this thread waits until then.
// The child's pid, or -1.
pid_t start_child(const ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Also here, so that a kill of the group can never miss a child that has not run yet.
  if (pid > 0) ::setpgid(pid, pid);
  return pid;
}

// True when the child reported that exec failed; the report closes at a good exec.
bool exec_failed(int report_fd) {
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(report_fd, &error, sizeof error);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// One stream of the child, read while it runs.
struct Stream {
  Fd fd{-1};
  std::size_t max = 0;
  std::string* into = nullptr;
  bool open() const { return fd.get() >= 0; }
};

enum class Read { Closed, TimedOut, Overflowed, Stopped };

// Reads output and error until the child closes both. Under OverflowPolicy::Keep, bytes past
// a stream's bound are read and dropped so the child never blocks on a full pipe.
bool stop_asked(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// How long one wait may block: until the deadline, but short enough to see a stop soon.
int poll_millis(Clock::time_point deadline, const std::atomic<bool>* stop) {
  const int left = millis_until(deadline);
  return stop == nullptr ? left : std::min(left, 50);
}

Read read_streams(Stream (&streams)[2], Clock::time_point deadline, OverflowPolicy overflow,
                  const std::atomic<bool>* stop) {
  char buf[65536];
  for (;;) {
    pollfd polls[2];
    nfds_t count = 0;
    Stream* polled[2];
    for (Stream& s : streams) {
      if (!s.open()) continue;
      polls[count] = pollfd{s.fd.get(), POLLIN, 0};
      polled[count++] = &s;
    }
    if (count == 0) return Read::Closed;
    if (stop_asked(stop)) return Read::Stopped;
    if (Clock::now() >= deadline) return Read::TimedOut;
    const int ready = ::poll(polls, count, poll_millis(deadline, stop));
    if (ready < 0 && errno != EINTR) return Read::TimedOut;
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (polls[i].revents == 0) continue;
      Stream& s = *polled[i];
      const ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        s.fd.reset();
        continue;
      }
      const std::size_t got = static_cast<std::size_t>(n);
      const std::size_t room = s.max - std::min(s.max, s.into->size());
      if (got > room && overflow == OverflowPolicy::Stop) return Read::Overflowed;
      s.into->append(buf, std::min(got, room));
    }
  }
}

enum class Wait { Ended, Running, Gone };

// Waits for the child to end until the deadline; its wait status is set when it Ended. Its
// streams have closed by now, so it is normally already ending.
Wait wait_until(pid_t pid, Clock::time_point deadline, int& status,
                const std::atomic<bool>* stop = nullptr) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (stop_asked(stop)) return Wait::Running;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Wait::Ended;
    if (r < 0 && errno != EINTR) return Wait::Gone;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::Running;
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Kills the child's group and reaps the child. A process stuck inside the kernel on a failing
// device dies only when the device answers, so after a short grace it is reaped on a thread
// of its own instead of holding the caller.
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

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ProcessRun run_process(const ProgramLaunch& launch, const OutputBounds& bounds) {
  ProcessRun run;
  if (launch.program.empty() || launch.program.front() != '/') return run;
  const Clock::time_point deadline = Clock::now() + launch.timeout;

  ChildPlan plan = plan_for(launch);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  Stream streams[2] = {{Fd(fds[0]), bounds.max_output, &run.out}, {}};
  Fd out_write(fds[1]);
  Fd err_write;
  if (bounds.max_error > 0) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    streams[1] = Stream{Fd(fds[0]), bounds.max_error, &run.err};
    err_write = Fd(fds[1]);
  }
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  Fd report_read(fds[0]);
  Fd report_write(fds[1]);

  plan.null_fd = null_fd.get();
  plan.out_fd = out_write.get();
  plan.err_fd = err_write.get();
  plan.report_fd = report_write.get();
  const pid_t pid = start_child(plan);
  if (pid < 0) return run;
  out_write.reset();
  err_write.reset();
  report_write.reset();
  if (exec_failed(report_read.get())) {
    reap(pid);
    return run;
  }
  if (launch.on_started) launch.on_started(pid);

  const Read read = read_streams(streams, deadline, bounds.overflow, launch.stop);
  for (Stream& s : streams) s.fd.reset();
  int status = 0;
  const Wait waited =
      read == Read::Closed ? wait_until(pid, deadline, status, launch.stop) : Wait::Running;
  if (waited == Wait::Running) {
    stop_group(pid);
    run.end = read == Read::Overflowed  ? ProcessRun::End::Overflowed
              : stop_asked(launch.stop) ? ProcessRun::End::Stopped
                                        : ProcessRun::End::TimedOut;
    return run;
  }
  if (waited == Wait::Gone) return run;
  if (WIFEXITED(status)) {
    run.end = ProcessRun::End::Exited;
    run.exit_status = WEXITSTATUS(status);
  } else {
    run.end = ProcessRun::End::Signalled;
  }
  return run;
}

IoError replace_this_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return IoError::from_errno(errno);
}

}  // namespace tsn
