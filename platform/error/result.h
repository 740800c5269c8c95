// Result<T>: a value or an Error; Status = Result<void>. The type is [[nodiscard]], so a call
// whose Result is dropped does not compile (-Werror): a caller handles the error, or discards it
// with an explicit `(void)` cast and a comment saying why it does not matter.
//
// The interface follows std::expected<T, Error> (has_value, operator bool, value, operator*,
// operator->, error, value_or), one definition for every compiler the project builds with.
// value() on an error and error() on a value are programming faults: they throw
// BadResultAccess, which names the error, instead of reading the wrong member.
// Thread contract: a plain value type; distinct objects may be used from distinct threads.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error/error.h"

namespace qv {

// Thrown by value() of a failed Result or error() of a successful one.
class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The failure half of a Result, made by Fail(...); converts to a failed Result of any type.
class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

template <typename T>
class [[nodiscard]] Result;

namespace result_detail {
template <typename T>
inline constexpr bool kIsResult = false;
template <typename T>
inline constexpr bool kIsResult<Result<T>> = true;

[[noreturn]] inline void ValueOfError(const Error& e) {
  throw BadResultAccess("value of a failed Result: " + e.message());
}
[[noreturn]] inline void ErrorOfValue() { throw BadResultAccess("error of a successful Result"); }
}  // namespace result_detail

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T> && !std::is_same_v<std::remove_cv_t<T>, Error>,
                "Result holds a value type other than Error");

 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // From a value, as explicit as T's own constructor from it. Never from another Result: its
  // explicit operator bool would turn an error into a value of a Result<bool>.
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&(!result_detail::kIsResult<std::remove_cvref_t<U>>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, Unexpected>)explicit(!std::is_convertible_v<U&&, T>)
      Result(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    check_value();
    return *std::get_if<0>(&v_);
  }
  const T& value() const& {
    check_value();
    return *std::get_if<0>(&v_);
  }
  T&& value() && {
    check_value();
    return std::move(*std::get_if<0>(&v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (has_value()) result_detail::ErrorOfValue();
    return *std::get_if<1>(&v_);
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? *std::get_if<0>(&v_) : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(*std::get_if<0>(&v_))
                       : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!has_value()) result_detail::ValueOfError(*std::get_if<1>(&v_));
  }

  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Unexpected u) : error_(std::move(u).error()) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) result_detail::ValueOfError(*error_);
  }
  const Error& error() const {
    if (!error_) result_detail::ErrorOfValue();
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// A failed Result of any type: `return Fail(err);`.
inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }

using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace qv
