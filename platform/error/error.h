// Error: an error value with a message, the name of its kind, an optional cause and the errno the
// system gave. Errors are immutable and cheap to copy (the cause chain is shared).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// Kind names shared across layers; a layer may use its own names too.
namespace kind {
inline constexpr std::string_view kGeneric = "Error";
inline constexpr std::string_view kSystem = "SystemError";
inline constexpr std::string_view kEof = "EOF";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kClosed = "Closed";
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kWrap = "WrapError";
}  // namespace kind

class Error {
 public:
  explicit Error(std::string message, std::string_view kind = kind::kGeneric, int errnum = 0,
                 bool timeout = false);

  // The full text, cause included (like Go's Error()).
  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  // The errno the system reported, 0 when none.
  int errnum() const { return errnum_; }
  // True when the error is the expiry of a deadline or a time-out.
  bool timeout() const { return timeout_; }
  // The wrapped error (`%w`), or null.
  const Error* cause() const { return cause_.get(); }

  // Returns a copy whose cause is `cause`; the message is left as it is.
  Error WithCause(const Error& cause) const;

 private:
  std::string message_;
  std::string kind_;
  int errnum_ = 0;
  bool timeout_ = false;
  std::shared_ptr<const Error> cause_;
};

// A new error from a text only (`%v`).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "context: inner" keeping `inner` as the cause (`%w`); HasKind, IsTimeout and ErrnoOf see
// through it.
Error Wrap(const Error& inner, std::string_view context);

// The error of a failed system call: "op: strerror(errnum)" with errno `errnum`.
Error SystemError(int errnum, std::string_view op);

// Walks the cause chain (this error included).
bool HasKind(const Error& err, std::string_view kind);
bool IsTimeout(const Error& err);
bool IsEof(const Error& err);
// The first errno found along the chain, 0 when none.
int ErrnoOf(const Error& err);

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
  auto format(const qv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
