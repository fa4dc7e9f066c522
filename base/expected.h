// The one value-or-error type every module answers with at its boundaries.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tsn {

// Whether a bare error converts to a failed result. A text does not: in a result that holds
// text, or anything text converts to (a path), a bare string would not say which side it is, so
// a text failure is always spelled out with failure().
template <class E>
inline constexpr bool kErrorConvertsToFailure = !std::is_convertible_v<const char*, E>;

// A value or an error. Reading value() of a failed result, or error() of a good one, is a
// programming error.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) requires kErrorConvertsToFailure<E>
      : v_(std::in_place_index<1>, std::move(error)) {}
  static Expected failure(E error) { return Expected(std::in_place_index<1>, std::move(error)); }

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
  const E& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  template <std::size_t I, class A>
  Expected(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}

  std::variant<T, E> v_;
};

// Success with nothing to hand back, or an error.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) requires kErrorConvertsToFailure<E> : error_(std::move(error)) {}
  static Expected failure(E error) {
    Expected failed;
    failed.error_ = std::move(error);
    return failed;
  }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<E> error_;
};

// A value or the text a user or a caller is shown.
template <class T>
using TextResult = Expected<T, std::string>;

}  // namespace tsn
