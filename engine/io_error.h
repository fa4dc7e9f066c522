// I/O errors and the value-or-error result used at the engine's boundaries.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

// A value or an IoError. Reading value() of a failed result is a programming error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(IoError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const IoError& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, IoError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(IoError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const IoError& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<IoError> error_;
};

using Status = Result<void>;

}  // namespace tsn
