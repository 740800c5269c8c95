/*
 * Blocks tasks until a monotonic deadline or a notification, on real time or on a clock that moves
 * only by Advance. A manual wait records itself in parked_, sleeps on its Wakeup's condition
 * variable and removes its own entry. Advance moves the time, then wakes or rings the entries it
 * has reached, and the AwaitParked calls let a test learn what is parked. Where both locks are
 * held, mu_ is taken before the Wakeup's mutex.
 */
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
  // Read under the same lock as the wait, so a notification that arrives together with the
  // deadline counts as woken.
  bool was = wake.pending_;
  wake.pending_ = false;
  return was;
}

int SystemClock::Park(MonoTime deadline, Alarm&) const {
  if (deadline == MonoTime::max()) return -1;
  auto left = deadline - Monotonic();
  if (left <= MonoTime::duration::zero()) return 0;
  // Rounded up: 0.2 ms left must give 1, as a 0 would say that the deadline has passed. The cap of
  // one hour comes before the narrowing to int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 3'600'000 ? 3'600'000 : static_cast<int>(ms);
}

bool ManualClock::WaitUntil(MonoTime deadline, Wakeup& wake) const {
  if (wake.Take()) return true;
  // A list iterator stays valid while other waits are added and removed.
  std::list<Parked>::iterator self;
  {
    MutexLock held(mu_);
    // Checked under mu_, which Advance holds while it moves the time, so the deadline cannot pass
    // unseen between this check and the insertion.
    if (Monotonic() >= deadline) return wake.Take();
    self = parked_.insert(parked_.end(), Parked{.deadline = deadline, .wake = &wake});
  }
  parkedChanged_.notify_all();
  {
    MutexLock held(wake.mu_);
    // mu_ is not held during this sleep, or Advance could not take it to move the time.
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

int ManualClock::Park(MonoTime deadline, Alarm& alarm) const {
  {
    MutexLock held(mu_);
    if (Monotonic() >= deadline) return 0;
    // Nothing to ring for: the sleep waits on something else.
    if (deadline == MonoTime::max()) return -1;
    parked_.push_back(Parked{.deadline = deadline, .alarm = &alarm});
  }
  parkedChanged_.notify_all();
  return -1;
}

void ManualClock::Unpark(Alarm& alarm) const {
  MutexLock held(mu_);
  parked_.remove_if([&](const Parked& p) { return p.alarm == &alarm; });
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  MutexLock held(mu_);
  wall_ns_ += d.count();
  mono_ns_ += d.count();
  MonoTime now = Monotonic();
  // Reached entries stay listed until the waiter or Unpark removes them; live() leaves them out
  // meanwhile.
  for (const Parked& p : parked_) {
    if (p.deadline > now) continue;
    if (p.alarm != nullptr) {
      p.alarm->Ring();
      continue;
    }
    // Under the waiter's mutex, so that a waiter about to sleep cannot miss the change.
    MutexLock waiter(p.wake->mu_);
    p.wake->cv_.notify_all();
  }
}

bool ManualClock::live(const Parked& p) const {
  if (p.deadline <= Monotonic()) return false;  // fired, on its way out
  if (p.wake == nullptr) return true;
  MutexLock waiter(p.wake->mu_);
  return !p.wake->pending_;  // a notified wait is on its way out
}

std::optional<Clock::MonoTime> ManualClock::earliestParked() const {
  std::optional<MonoTime> earliest;
  for (const Parked& p : parked_) {
    if (live(p) && (!earliest || p.deadline < *earliest)) earliest = p.deadline;
  }
  return earliest;
}

bool ManualClock::AwaitParkedAt(MonoTime deadline, std::chrono::nanoseconds limit) const {
  MutexLock held(mu_);
  return CondWaitUntil(parkedChanged_, mu_, std::chrono::steady_clock::now() + limit,
                       [&]() REQUIRES(mu_) {
                         for (const Parked& p : parked_) {
                           if (p.deadline == deadline && live(p)) return true;
                         }
                         return false;
                       });
}

std::optional<Clock::MonoTime> ManualClock::AwaitParked(std::chrono::nanoseconds limit) const {
  MutexLock held(mu_);
  std::optional<MonoTime> found;
  // The predicate leaves its last finding in `found`, so a time-out returns nullopt.
  CondWaitUntil(parkedChanged_, mu_, std::chrono::steady_clock::now() + limit,
                [&]() REQUIRES(mu_) { return (found = earliestParked()).has_value(); });
  return found;
}

}  // namespace qv
