// Starting a child from a large process with threads, as a scan with its checks is: the
// runner's start against a plain fork and exec of the same program (how children were started
// before), and what each start costs the parent afterwards, when it next writes to its memory.
//
//     spawn_bench
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = std::size_t{256} << 20;
constexpr std::size_t kPage = 4096;
constexpr int kStarts = 5;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void touch(unsigned char* mem, unsigned char value) {
  for (std::size_t i = 0; i < kBytes; i += kPage) mem[i] = value;
}

bool fork_and_exec_true() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    char* envp[] = {nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
}

bool runner_true() {
  return tsn::run_process({"/bin/true", {}, {}, {}, std::chrono::seconds(10)}).exited_with(0);
}

// Mean time of one start, and of the parent's next pass over its memory after it.
void measure(const char* name, bool (*start)(), unsigned char* mem) {
  double start_ms = 0;
  double touch_ms = 0;
  for (int i = 0; i < kStarts; ++i) {
    auto t0 = Clock::now();
    if (!start()) std::fprintf(stderr, "%s: the child did not run\n", name);
    start_ms += ms_since(t0);
    t0 = Clock::now();
    touch(mem, static_cast<unsigned char>(i));
    touch_ms += ms_since(t0);
  }
  std::printf("%-24s start %7.2f ms   next write over its %zu MiB %8.2f ms\n", name,
              start_ms / kStarts, kBytes >> 20, touch_ms / kStarts);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  void* mapped =
      ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return 1;
  auto* mem = static_cast<unsigned char*>(mapped);
  touch(mem, 1);
  // A scan's process has its scan, checker and check-pool threads waiting beside the start.
  std::atomic<bool> done{false};
  std::vector<std::thread> idle;
  for (int i = 0; i < 8; ++i) {
    idle.emplace_back([&done] {
      while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  std::printf("a process holding %zu MiB and 8 more threads, mean of %d starts of /bin/true\n",
              kBytes >> 20, kStarts);
  measure("fork and exec (before)", fork_and_exec_true, mem);
  measure("runner", runner_true, mem);
  done = true;
  for (std::thread& t : idle) t.join();
  ::munmap(mapped, kBytes);
  return 0;
}
