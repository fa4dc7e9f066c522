/*
 * Checks the line log_error writes by putting a pipe in place of standard error and reading back
 * what reached it.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tsn {
namespace {

// What log_error writes to standard error, read back through a pipe put in its place.
std::string logged(std::string_view what, std::string_view why) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
  // Standard error is saved and restored after the call, so later test output still reaches it.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_fds[1], STDERR_FILENO);
  log_error(what, why);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipe_fds[1]);
  // Both copies of the pipe's write end are closed by now, so the read loop ends at end of file
  // instead of blocking.
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
  ::close(pipe_fds[0]);
  return out;
}

TEST(LogError, OneLineNamingWhatWasDroppedAndWhy) {
  EXPECT_EQ(logged("saving the session", "No space left on device (os error 28)"),
            "tessarin: saving the session: No space left on device (os error 28)\n");
}

TEST(LogError, AnOverlongReasonIsCutButStaysOneLine) {
  const std::string out = logged("walking a volume", std::string(5000, 'x'));
  ASSERT_FALSE(out.empty());
  // A 5000-byte reason overflows the 1024-byte line; the newline still comes last and only once.
  EXPECT_LE(out.size(), 1024u);
  EXPECT_EQ(out.rfind("tessarin: walking a volume: xxx", 0), 0u);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

}  // namespace
}  // namespace tsn
