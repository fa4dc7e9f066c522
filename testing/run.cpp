/*
 * Runs fixture programs without a shell. spawn_and_wait starts argv, found on the PATH, and waits
 * for it; it can put the program's standard output on a pipe and drain that pipe. run_command
 * wants exit status 0, and output_of also keeps the output.
 */
#include "testing/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

extern char** environ;

namespace tsn::testing {

namespace {

// Starts argv with its standard output on out_fd (or this process's own when -1) and waits
// for it; the exit status, or none when it did not start or was killed.
std::optional<int> spawn_and_wait(const std::vector<std::string>& argv, int out_fd,
                                  const Fd* read_end, std::string* out) {
  if (argv.empty()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  // posix_spawnp takes mutable char pointers, so argv is copied and pointers into the copy are
  // passed.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed here, even when the spawn failed, so the read below sees end
  // of file once the child exits.
  if (out_fd >= 0) ::close(out_fd);
  if (rc != 0) return std::nullopt;
  // Draining before waitpid keeps a child that writes more than the pipe holds from blocking
  // forever.
  if (read_end != nullptr) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_end->get(), buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      out->append(buf, static_cast<std::size_t>(n));
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

bool run_command(const std::vector<std::string>& argv) {
  return spawn_and_wait(argv, -1, nullptr, nullptr) == 0;
}

std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const Fd read_end(fds[0]);
  std::string out;
  if (spawn_and_wait(argv, fds[1], &read_end, &out) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace tsn::testing
