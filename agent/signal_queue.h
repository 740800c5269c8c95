// SignalQueue: SIGINT, SIGTERM and SIGHUP delivered to a queue of capacity one. A signal that
// arrives while one is queued is dropped; one that arrives while nobody waits stays queued for
// the next wait. Process-wide: create one, early, from the main thread.
#pragma once

#include <chrono>
#include <optional>

#include "platform/sync/event.h"

namespace qv::agent {

class SignalQueue {
 public:
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Waits for a queued signal or for `idle` (may be null) to be set. Returns the signal
  // number, or nullopt when `idle` fired first.
  std::optional<int> Wait(const Event* idle);

  // The description of a signal as the run loop logs it ("interrupt", "terminated", "hangup").
  static const char* Describe(int sig);
};

}  // namespace qv::agent
