// A disk that fills up: the writers of the service's files must leave what was there whole.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

namespace tsn::testing {

// Runs work as if the disk were full after max_bytes of any file: a write past that fails
// (EFBIG) instead of ending the test program.
template <class Work>
void with_full_disk_after(rlim_t max_bytes, Work&& work) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = max_bytes;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  work();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
}

}  // namespace tsn::testing
