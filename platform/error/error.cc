/*
 * Builds error values and answers questions about them by walking their cause links. Wrap makes a
 * new outer error whose own errno is 0 and time-out flag false, so those facts are found only by
 * following the links down to the inner error. Each walk ends at a null cause.
 */
#include "platform/error/error.h"

#include <cstring>

namespace qv {

Error::Error(std::string message, std::string_view kind, int errnum, bool timeout)
    : message_(std::move(message)), kind_(kind), errnum_(errnum), timeout_(timeout) {}

Error Error::WithCause(const Error& cause) const {
  Error e = *this;
  // Copies this one error to the heap; its own causes stay shared.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Wrap(const Error& inner, std::string_view context) {
  return Error(fmt::format("{}: {}", context, inner.message()), kind::kWrap).WithCause(inner);
}

Error SystemError(int errnum, std::string_view op) {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string msg = op.empty() ? std::string(text) : fmt::format("{}: {}", op, text);
  // Only ETIMEDOUT sets the time-out flag; EAGAIN, for one, leaves it false.
  return Error(std::move(msg), kind::kSystem, errnum, errnum == ETIMEDOUT);
}

bool HasKind(const Error& err, std::string_view kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kind) return true;
  }
  return false;
}

bool IsTimeout(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->timeout()) return true;
  }
  return false;
}

bool IsEof(const Error& err) { return HasKind(err, kind::kEof); }

int ErrnoOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->errnum() != 0) return e->errnum();
  }
  return 0;
}

}  // namespace qv
