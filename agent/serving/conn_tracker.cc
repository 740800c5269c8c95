#include "agent/serving/conn_tracker.h"

namespace qv::agent {

ConnTracker::ConnTracker(std::chrono::nanoseconds duration) : Duration(duration) {}

ConnTracker::~ConnTracker() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void ConnTracker::Start() {
  thread_ = std::thread([this] { HandleActivity(); });
}

void ConnTracker::TrackActivity(bool isIdle) {
  if (isClosed_.load()) return;
  idleChan_.Send(isIdle);
}

void ConnTracker::Stop() {
  stop_.Set();
  // Wakes the task if it waits on the report queue.
  idleChan_.TrySend(false);
}

void ConnTracker::HandleActivity() {
  using Clock = std::chrono::steady_clock;
  IdleTimer timer(Duration, Clock::now());
  // The stop signal wakes the queue wait with a report; the wait slices are only a safety net.
  constexpr auto kSlice = std::chrono::seconds(1);
  while (!stop_.IsSet()) {
    auto now = Clock::now();
    auto wait_until = std::min(now + kSlice, timer.deadline().value_or(now + kSlice));
    bool report = false;
    RecvStatus st = idleChan_.ReceiveUntil(wait_until, report);
    if (stop_.IsSet() || st == RecvStatus::kClosed) break;
    now = Clock::now();
    if (st == RecvStatus::kValue) {
      timer.Report(report, now);
      continue;
    }
    if (timer.deadline().value_or(Clock::time_point::max()) <= now) {
      bool dummy;
      bool waiting = idleChan_.ReceiveUntil(now, dummy) == RecvStatus::kValue;
      if (timer.Expire(now, waiting)) done_.Set();
    }
  }
  isClosed_.store(true);
  idleChan_.Close();
}

}  // namespace qv::agent
