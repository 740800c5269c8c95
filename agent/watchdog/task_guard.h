// TaskGuard: runs the body of a long-lived task (accept, connection, expiry, statistics
// threads). The failure watchdog supplies the real guard, which records an escaping exception
// and, depending on its settings, lets it end the process or absorbs it. An empty guard runs the
// body directly. Whatever the guard does, the caller's code after RunGuarded is its clean-up.
#pragma once

#include <functional>

namespace qv::agent {

using TaskGuard = std::function<void(const std::function<void()>& body)>;

inline void RunGuarded(const TaskGuard& guard, const std::function<void()>& body) {
  if (guard) {
    guard(body);
  } else {
    body();
  }
}

}  // namespace qv::agent
