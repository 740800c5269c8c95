/*
 * Decides when the connections have been idle for long enough. Callers queue reports and wake one
 * task, which feeds them to an IdleTimer and sleeps until its deadline. Queued reports are taken
 * before the expiry is looked at, and the end of the task closes the queue.
 */
#include "agent/serving/conn_tracker.h"

namespace qv::agent {

ConnTracker::ConnTracker(std::chrono::nanoseconds duration, const Clock& clock)
    : Duration(duration), clock_(clock) {}

ConnTracker::~ConnTracker() {
  Stop();
  // The join keeps the members alive until HandleActivity has left them; without Start there is no
  // thread to join.
  if (thread_.joinable()) thread_.join();
}

void ConnTracker::Start() {
  thread_ = std::thread([this] { HandleActivity(); });
}

void ConnTracker::TrackActivity(bool isIdle) {
  if (isClosed_.load()) return;
  if (idleChan_.Send(isIdle)) wake_.Notify();
}

void ConnTracker::Stop() {
  stop_.Set();
  wake_.Notify();
}

void ConnTracker::HandleActivity() {
  // Takes a queued report without waiting.
  auto take = [this](bool& report) {
    return idleChan_.ReceiveUntil(std::chrono::steady_clock::time_point{}, report);
  };
  IdleTimer timer(Duration, clock_.Monotonic());
  while (!stop_.IsSet()) {
    bool report = false;
    RecvStatus st = take(report);
    if (st == RecvStatus::kClosed) break;
    auto now = clock_.Monotonic();
    if (st == RecvStatus::kValue) {
      timer.Report(report, now);
      continue;
    }
    auto deadline = timer.deadline();
    if (deadline && *deadline <= now) {
      bool waiting = take(report) == RecvStatus::kValue;
      if (timer.Expire(now, waiting)) done_.Set();
      continue;
    }
    // An unarmed timer has no deadline, so the wait runs to max() and a Notify from TrackActivity
    // or Stop has to end it.
    clock_.WaitUntil(deadline.value_or(Clock::MonoTime::max()), wake_);
  }
  isClosed_.store(true);
  idleChan_.Close();
}

}  // namespace qv::agent
