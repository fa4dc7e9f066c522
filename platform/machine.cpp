/*
 * Real implementations behind the Machine seams: a drive tool runs through run_process with its
 * output capped and standard error dropped, kernel files are read whole under a size cap, paths
 * are canonicalised by realpath, and free space comes from statvfs. this_machine gives one default
 * Machine to every caller.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/fd.h"
#include "platform/process.h"

namespace tsn {

std::optional<ProgramOutput> run_program(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds timeout,
                                         std::size_t max_output) {
  if (argv.empty()) return std::nullopt;
  const ProgramLaunch launch{argv[0], {argv.begin() + 1, argv.end()}, {}, {}, timeout};
  // A max_error of 0 opens no error pipe, so the child's standard error goes to /dev/null; under
  // Stop, output past max_output ends the run as Overflowed, which becomes none below.
  ProcessRun run = run_process(launch, {max_output, 0, OverflowPolicy::Stop});
  if (run.end != ProcessRun::End::Exited) return std::nullopt;
  return ProgramOutput{run.exit_status, std::move(run.out)};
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
    // Checked before appending, so a file of exactly max_size bytes still passes.
    if (text.size() + static_cast<std::size_t>(n) > max_size) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> system_real_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::uint64_t> system_free_space(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t bytes = 0;
  // f_bavail counts blocks of f_frsize bytes: 1,000 blocks of 4096 give 4,096,000; a product past
  // 64 bits gives none instead of wrapping.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail),
                             static_cast<std::uint64_t>(st.f_frsize), &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

const Machine& this_machine() {
  // Built on the first call and shared by every later caller.
  static const Machine machine;
  return machine;
}

}  // namespace tsn
