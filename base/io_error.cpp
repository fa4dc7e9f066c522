/*
 * Turns errno values and fixed texts into IoError values: from_errno maps the number to a kind and
 * pairs the system's description with the number, while end_of_data and other carry code 0.
 */
#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tsn {
namespace {

// Several numbers share one kind; any number not listed, ENOSPC among them, becomes Other.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

// strerror_r exists in two shapes; accept either.
[[maybe_unused]] const char* describe(int result, const char* buf) {
  return result == 0 ? buf : "Unknown error";
}
[[maybe_unused]] const char* describe(const char* result, const char*) {
  return result;
}

}  // namespace

std::string os_error_description(int err) {
  char buf[256] = {};
  return describe(strerror_r(err, buf, sizeof buf), buf);
}

IoError IoError::from_errno(int err) {
  // ENOENT, for example, becomes NotFound with a text ending in "(os error 2)" on Linux.
  return IoError(kind_of_errno(err), err,
                 fmt::format("{} (os error {})", os_error_description(err), err));
}

IoError IoError::end_of_data() {
  return IoError(IoErrorKind::UnexpectedEof, 0, "read past the end of the source");
}

IoError IoError::other(std::string text, IoErrorKind kind) {
  return IoError(kind, 0, std::move(text));
}

}  // namespace tsn
