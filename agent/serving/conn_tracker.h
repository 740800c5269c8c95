// ConnTracker: the idle tracker. Connection tasks report openings and last closings; its task
// raises Done once no connection has been open for Duration of its clock. TrackActivity may be
// called from any thread; Stop from the owner. The destructor stops and joins the task.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/sync/channel.h"
#include "platform/sync/event.h"

namespace qv::agent {

// The timer rules of the tracker, apart from its thread so that they can be driven by hand.
// Not thread-safe; owned by the tracker's task.
class IdleTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  IdleTimer(std::chrono::nanoseconds duration, TimePoint now)
      : duration_(duration), deadline_(now + duration), armed_(true) {}

  // A report: false when a connection opened, true when the last one closed.
  void Report(bool isIdle, TimePoint now) {
    armed_ = isIdle;
    deadline_ = now + duration_;
  }
  // The armed timer has expired. With a report waiting, the report is taken and the timer armed
  // again; otherwise the result is true (raise Done) and the timer stays unarmed.
  bool Expire(TimePoint now, bool report_waiting) {
    armed_ = report_waiting;
    deadline_ = now + duration_;
    return !report_waiting;
  }
  // The expiry of the armed timer; nullopt while unarmed.
  std::optional<TimePoint> deadline() const {
    return armed_ ? std::optional<TimePoint>(deadline_) : std::nullopt;
  }

 private:
  std::chrono::nanoseconds duration_;
  TimePoint deadline_;
  bool armed_;
};

class ConnTracker {
 public:
  static constexpr size_t idleChanBufferSize = 64;

  // `clock` must outlive the tracker.
  explicit ConnTracker(std::chrono::nanoseconds duration, const Clock& clock = RealClock());
  ~ConnTracker();
  ConnTracker(const ConnTracker&) = delete;
  ConnTracker& operator=(const ConnTracker&) = delete;

  // Starts the task (HandleActivity).
  void Start();
  void TrackActivity(bool isIdle);
  void Stop();

  const Event& Done() const { return done_; }
  bool isClosed() const { return isClosed_.load(); }

 private:
  void HandleActivity();

  const std::chrono::nanoseconds Duration;
  const Clock& clock_;
  Event done_;
  Event stop_;
  Channel<bool> idleChan_{idleChanBufferSize};
  // Ends the task's wait for a report or for its timer.
  Wakeup wake_;
  std::atomic<bool> isClosed_{false};
  std::thread thread_;
};

}  // namespace qv::agent
