// SignalQueue: SIGINT, SIGTERM and SIGHUP taken through a signalfd. They are blocked from
// construction on, so threads started later never take them; one that arrives while nobody
// waits stays pending for the next wait (several of one kind count once). Process-wide: create
// one from the main thread before any other thread starts. Children get an empty mask.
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
