#include "base/file_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace tsn {

namespace {

// Appends what is left of the open file to out; false when it cannot be read or would pass
// max_bytes.
template <class Container>
bool read_rest(int fd, std::size_t max_bytes, Container& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return false;
    out.insert(out.end(), buf, buf + n);
  }
}

template <class Container>
bool read_into(const std::filesystem::path& path, std::size_t max_bytes, Container& out) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.get() >= 0 && read_rest(fd.get(), max_bytes, out);
}

}  // namespace

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::string text;
  if (!read_into(path, text.max_size(), text)) return std::nullopt;
  return text;
}

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path,
                                                         std::size_t max_bytes) {
  std::vector<std::uint8_t> bytes;
  if (!read_into(path, max_bytes, bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_plain_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
  Fd fd;
  do {
    fd = Fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  } while (fd.get() < 0 && errno == EINTR);
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return std::nullopt;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  // The file may have grown since: the bound holds for what is read, not only for the size.
  if (!read_rest(fd.get(), max_bytes, text)) return std::nullopt;
  return text;
}

bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      // A file that takes nothing more has run out of room; callers tell the user why.
      errno = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool replace_file(const std::filesystem::path& path, std::string_view text) {
  std::string tmp = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write_all(fd, text) && sync_fd(fd);
  if (::close(fd) != 0 || !written || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

int open_folder(const std::filesystem::path& path) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int create_new_file_in(int dir, const std::string& name) {
  for (;;) {
    // O_EXCL alone already refuses a link in the last place; O_NOFOLLOW says so to the reader.
    const int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int create_first_free(int dir, const std::function<std::string(std::uint32_t)>& name_of,
                      std::uint32_t last, std::string& made) {
  for (std::uint32_t n = 1; n <= last; ++n) {
    std::string name = name_of(n);
    const int fd = create_new_file_in(dir, name);
    if (fd >= 0) {
      made = std::move(name);
      return fd;
    }
    // Another writer may take a name between two attempts; only the exclusive creation
    // decides who has it.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int open_or_make_folder(int dir, const std::function<std::string(std::uint32_t)>& name_of,
                        std::uint32_t last, std::string& made) {
  for (std::uint32_t n = 1; n <= last; ++n) {
    std::string name = name_of(n);
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    int fd;
    do {
      fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      made = std::move(name);
      return fd;
    }
    // A link (to a folder or not, leading anywhere or nowhere) or a file holds the name.
    if (errno != ELOOP && errno != ENOTDIR) return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace tsn
