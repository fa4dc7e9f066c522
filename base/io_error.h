// I/O errors and the value-or-error result every module answers reads and writes with.
#pragma once

#include <string>
#include <utility>

#include "base/expected.h"

namespace tsn {

enum class IoErrorKind : unsigned char {
  Other,
  NotFound,
  PermissionDenied,
  UnexpectedEof,
  Interrupted,
  InvalidInput,
  OutOfMemory,
};

class IoError {
 public:
  // An error reported by the operating system; displays as "{} (os error {})".
  static IoError from_errno(int err);
  // The engine's own end-of-data error: "read past the end of the source".
  static IoError end_of_data();
  // An error with a text of our own and no error number.
  static IoError other(std::string text, IoErrorKind kind = IoErrorKind::Other);

  IoErrorKind kind() const { return kind_; }
  // 0 when the error did not come from the operating system.
  int os_error() const { return os_error_; }
  const std::string& text() const { return text_; }

  bool is_permission() const { return kind_ == IoErrorKind::PermissionDenied; }
  bool is_end_of_data() const { return kind_ == IoErrorKind::UnexpectedEof; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, int os_error, std::string text)
      : kind_(kind), os_error_(os_error), text_(std::move(text)) {}

  IoErrorKind kind_;
  int os_error_;
  std::string text_;
};

// The system's own description of an error number, without the number: for a sentence that
// goes on after it.
std::string os_error_description(int err);

// The text of a system error number, "{} (os error {})", as users are shown it.
inline std::string os_error_text(int err) {
  return IoError::from_errno(err).text();
}

// A value or an IoError.
template <class T>
using Result = Expected<T, IoError>;

using Status = Result<void>;

}  // namespace tsn
