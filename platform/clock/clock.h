// Clock: the time source components take through their constructors, so tests move time
// instead of sleeping. Wall time is for records and stamps, monotonic time for windows and
// timers. A task waits for a monotonic deadline of its clock with WaitUntil, which a Wakeup
// ends early; what sleeps elsewhere (an event loop in epoll_wait) parks an Alarm instead.
// SystemClock is thread-safe; ManualClock is thread-safe, moves only when told and fires the
// waits and rings the alarms whose deadlines it passes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <optional>

#include "platform/sync/mutex.h"

namespace qv {

// Wakeup: ends a task's clock wait before its deadline. A Notify while no wait runs ends the
// next one at once; several Notify calls before a wait ends count as one. Notify is safe from
// any thread; one task at a time waits on a Wakeup.
class Wakeup {
 public:
  void Notify() EXCLUDES(mu_);

 private:
  friend class SystemClock;
  friend class ManualClock;

  // Takes a pending notification; true when there was one.
  bool Take() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

// Alarm: what sleeps outside the clock's own waits and must hear when the clock reaches the
// deadline it parked with. Ring is called from whatever thread moves the clock, and must neither
// block nor call back into the clock.
class Alarm {
 public:
  virtual void Ring() = 0;

 protected:
  ~Alarm() = default;
};

class Clock {
 public:
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Blocks until Monotonic() reaches `deadline` (MonoTime::max(): no deadline) or `wake` is
  // notified. True when woken (even with the deadline passed too), false at the deadline.
  virtual bool WaitUntil(MonoTime deadline, Wakeup& wake) const = 0;
  // For a sleep outside the clock until `deadline` (MonoTime::max(): none), which `alarm` can
  // end: the milliseconds of real time to sleep at most, rounded up (-1: until woken
  // otherwise; 0: the deadline has passed). A clock that moves only when told returns -1 or 0
  // and rings `alarm` when it reaches the deadline; the sleep counts as parked until Unpark.
  // One Park at a time per alarm, each followed by Unpark.
  virtual int Park(MonoTime deadline, Alarm& alarm) const = 0;
  virtual void Unpark(Alarm& alarm) const = 0;
  // Whole Unix seconds of Now().
  int64_t UnixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(MonoTime deadline, Wakeup& wake) const override;
  int Park(MonoTime deadline, Alarm& alarm) const override;
  void Unpark(Alarm&) const override {}
};

// The process's real clock.
inline const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_seconds = 1'700'000'000)
      : wall_ns_(unix_seconds * 1'000'000'000), mono_ns_(1'000'000'000) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(wall_ns_.load())));
  }
  MonoTime Monotonic() const override {
    return MonoTime(std::chrono::nanoseconds(mono_ns_.load()));
  }
  bool WaitUntil(MonoTime deadline, Wakeup& wake) const override EXCLUDES(mu_);
  int Park(MonoTime deadline, Alarm& alarm) const override EXCLUDES(mu_);
  void Unpark(Alarm& alarm) const override EXCLUDES(mu_);

  // Moves both readings forward, fires the waits and rings the alarms whose deadlines it
  // reached; those no longer count as parked.
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // Sets the wall reading only (a clock change); the monotonic reading stays.
  void SetWall(int64_t unix_seconds) { wall_ns_ = unix_seconds * 1'000'000'000; }

  // For tests that move the clock under a waiting task: waits up to `limit` of real time until
  // a wait is parked on the clock (one not already notified) and returns the earliest deadline
  // among those; nullopt when none was parked in time.
  std::optional<MonoTime> AwaitParked(
      std::chrono::nanoseconds limit = std::chrono::seconds(60)) const EXCLUDES(mu_);
  // Waits up to `limit` of real time until a wait is parked with exactly `deadline` (one of
  // several, say a loop's new timer beside a task's wait); false when none was in time.
  bool AwaitParkedAt(MonoTime deadline,
                     std::chrono::nanoseconds limit = std::chrono::seconds(60)) const EXCLUDES(mu_);

 private:
  // A task's WaitUntil (`wake`) or an alarm's Park (`alarm`).
  struct Parked {
    MonoTime deadline;
    Wakeup* wake = nullptr;
    Alarm* alarm = nullptr;
  };
  // Neither fired nor notified.
  bool live(const Parked& p) const REQUIRES(mu_);
  // The earliest deadline among the live parked waits.
  std::optional<MonoTime> earliestParked() const REQUIRES(mu_);

  std::atomic<int64_t> wall_ns_;
  std::atomic<int64_t> mono_ns_;
  // Taken before a Wakeup's mutex.
  mutable Mutex mu_;
  mutable std::condition_variable parkedChanged_;
  mutable std::list<Parked> parked_ GUARDED_BY(mu_);
};

}  // namespace qv
