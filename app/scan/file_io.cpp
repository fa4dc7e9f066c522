/*
 * Reads and writes whole files through raw descriptors, retrying calls a signal interrupts.
 */
#include "app/scan/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tsn {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read consumed nothing, so reading resumes.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    // Zero bytes means end of file; an empty file gives an empty string, not nullopt.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of zero bytes would loop forever, so it counts as failure.
    if (n == 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tsn
