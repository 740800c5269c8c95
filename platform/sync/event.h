// Event: a one-shot signal. Set is idempotent and never blocks; waiters wake once it is set.
// It is also pollable through fd(), which turns readable when set, so a thread can wait on it
// together with other descriptors. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>

namespace qv {

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  void Wait() const;
  // True when set before the time has passed.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  int fd() const { return fd_; }

 private:
  std::atomic<bool> set_{false};
  int fd_;
};

}  // namespace qv
