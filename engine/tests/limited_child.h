// Runs a piece of work in a forked child whose address space may grow only so far past what
// it holds at the fork, so a walk that gathers memory in proportion to hostile data fails
// there rather than passing on a machine with memory to spare.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>

namespace tsn::carve_test {

// The sanitizers reserve terabytes of shadow memory up front, so no limit can be set there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressLimitWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressLimitWorks = false;
#else
inline constexpr bool kAddressLimitWorks = true;
#endif
#else
inline constexpr bool kAddressLimitWorks = true;
#endif

// The process's mapped address space in bytes, from the kernel's own count.
inline std::uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

// True when `work` returned true in a child that could map at most `headroom` bytes more than
// it had; an allocation beyond that, or any crash, counts as a failure.
inline bool passes_within(std::uint64_t headroom, const std::function<bool()>& work) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const rlim_t limit = address_space_in_use() + headroom;
    const rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
    bool ok = false;
    try {
      ok = work();
    } catch (const std::bad_alloc&) {
      _exit(2);
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tsn::carve_test
