#include "platform/clock/clock.h"

namespace qv {

void Wakeup::Notify() {
  MutexLock held(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool Wakeup::Take() {
  MutexLock held(mu_);
  bool was = pending_;
  pending_ = false;
  return was;
}

bool SystemClock::WaitUntil(MonoTime deadline, Wakeup& wake) const {
  MutexLock held(wake.mu_);
  auto woken = [&]() REQUIRES(wake.mu_) { return wake.pending_; };
  // A wait without deadline must not reach the time arithmetic of a timed wait.
  if (deadline == MonoTime::max()) {
    CondWait(wake.cv_, wake.mu_, woken);
  } else {
    CondWaitUntil(wake.cv_, wake.mu_, deadline, woken);
  }
  bool was = wake.pending_;
  wake.pending_ = false;
  return was;
}

bool ManualClock::WaitUntil(MonoTime deadline, Wakeup& wake) const {
  if (wake.Take()) return true;
  std::list<Parked>::iterator self;
  {
    MutexLock held(mu_);
    if (Monotonic() >= deadline) return wake.Take();
    self = parked_.insert(parked_.end(), Parked{deadline, &wake});
  }
  parkedChanged_.notify_all();
  {
    MutexLock held(wake.mu_);
    CondWait(wake.cv_, wake.mu_,
             [&]() REQUIRES(wake.mu_) { return wake.pending_ || Monotonic() >= deadline; });
  }
  {
    MutexLock held(mu_);
    parked_.erase(self);
  }
  // Taken only once unparked, so that a notified wait never counts as parked.
  return wake.Take();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  MutexLock held(mu_);
  wall_ns_ += d.count();
  mono_ns_ += d.count();
  MonoTime now = Monotonic();
  for (const Parked& p : parked_) {
    if (p.deadline > now) continue;
    // Under the waiter's mutex, so that a waiter about to sleep cannot miss the change.
    MutexLock waiter(p.wake->mu_);
    p.wake->cv_.notify_all();
  }
}

std::optional<Clock::MonoTime> ManualClock::earliestParked() const {
  std::optional<MonoTime> earliest;
  MonoTime now = Monotonic();
  for (const Parked& p : parked_) {
    if (p.deadline <= now) continue;  // fired, on its way out
    {
      MutexLock waiter(p.wake->mu_);
      if (p.wake->pending_) continue;  // notified, on its way out
    }
    if (!earliest || p.deadline < *earliest) earliest = p.deadline;
  }
  return earliest;
}

std::optional<Clock::MonoTime> ManualClock::AwaitParked(std::chrono::nanoseconds limit) const {
  MutexLock held(mu_);
  std::optional<MonoTime> found;
  CondWaitUntil(parkedChanged_, mu_, std::chrono::steady_clock::now() + limit,
                [&]() REQUIRES(mu_) { return (found = earliestParked()).has_value(); });
  return found;
}

}  // namespace qv
