// Result<T>: a value or an Error (std::expected<T, Error>). clang 14 cannot compile libstdc++'s
// <expected>, so the clang builds (thread-safety, fuzz) use a small stand-in with the same
// interface subset: has_value, operator bool, value, operator*, operator->, error.
#pragma once

#include <cassert>
#include <utility>
#include <variant>
// Defines __cpp_lib_expected; without it the choice below would depend on what a file included
// first, giving Result two layouts in one program.
#include <version>

#include "platform/error/error.h"

#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace qv {

#if defined(__cpp_lib_expected)

template <typename T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;

#else

class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Result>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  template <typename U>
  T value_or(U&& d) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(d));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : error_(std::move(u).error()), failed_(true) {}
  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(!failed_); }
  const Error& error() const { return error_; }

 private:
  Error error_{""};
  bool failed_ = false;
};

#endif

// A failed Result of any type: `return Fail(err);`.
inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }

using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace qv
