// This process's threads as the kernel lists them, for tests of pools: a thread counts from
// the moment it is started until it has ended, whether or not anyone has joined it yet.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/waits.h"

namespace tsn::testing {

inline long process_threads() {
  long n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Waits (bounded) until the process has exactly n threads; threads end on their own time.
inline bool wait_process_threads(long n) {
  return eventually([n] { return process_threads() == n; }, std::chrono::milliseconds(5));
}

}  // namespace tsn::testing
