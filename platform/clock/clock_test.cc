/*
 * Checks how waits and parks end on the real and on the manual clock. Real-clock tests use short
 * real deadlines. Manual-clock tests put a blocking wait on a Waiter thread, learn through
 * AwaitParked that it is parked, move the time or notify, and join for the result. Without
 * AwaitParked first, the clock could move before the wait began, and the wait would return without
 * having parked.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/blocker.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs one WaitUntil on its own thread; Result joins it.
class Waiter {
 public:
  Waiter(const Clock& clock, Clock::MonoTime deadline, Wakeup& wake)
      : thread_([&clock, deadline, &wake, this] {
          // Stored before done_, so done() being true means that the result is there.
          woken_ = clock.WaitUntil(deadline, wake);
          done_ = true;
        }) {}
  // Joins only when Result was not called. Result can be called once, as a joined thread cannot be
  // joined again.
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  bool Result() {
    thread_.join();
    return woken_.load();
  }

 private:
  // Declared before thread_, so both flags are initialised before the thread that writes them
  // starts.
  std::atomic<bool> woken_{false}, done_{false};
  std::thread thread_;
};

TEST(SystemClockTest, WaitEndsAtTheDeadlineOrWhenWoken) {
  const Clock& clock = RealClock();
  Wakeup wake;
  EXPECT_FALSE(clock.WaitUntil(clock.Monotonic() - 1s, wake)) << "a passed deadline";
  auto start = clock.Monotonic();
  EXPECT_FALSE(clock.WaitUntil(start + 20ms, wake));
  EXPECT_GE(clock.Monotonic(), start + 20ms);

  // A notification ends a wait without deadline, and one given before a wait ends the next.
  testsupport::Blocker forever([&] { EXPECT_TRUE(clock.WaitUntil(Clock::MonoTime::max(), wake)); });
  EXPECT_TRUE(forever.AwaitIn(testsupport::kFutexCalls)) << "the wait did not block";
  wake.Notify();
  forever.Join();
  wake.Notify();
  wake.Notify();
  EXPECT_TRUE(clock.WaitUntil(Clock::MonoTime::max(), wake));
  // The wait above took the single pending flag, so this one runs to its deadline.
  EXPECT_FALSE(clock.WaitUntil(clock.Monotonic() + 1ms, wake)) << "two notifications are one";
}

TEST(ManualClockTest, AdvanceFiresTheWaitsItReaches) {
  ManualClock clock;
  Wakeup a, b;
  auto start = clock.Monotonic();
  EXPECT_EQ(clock.AwaitParked(0s), std::nullopt);
  EXPECT_FALSE(clock.WaitUntil(start, a)) << "a reached deadline does not park";

  Waiter early(clock, start + 10s, a);
  ASSERT_EQ(clock.AwaitParked(), start + 10s);
  // This wait need not be parked yet: the next check expects start + 10s either way.
  Waiter late(clock, start + 20s, b);
  clock.Advance(9s);
  EXPECT_EQ(clock.AwaitParked(), start + 10s) << "short of the deadline nothing fires";
  // 9 s and 1 s reach the first deadline exactly, and an equal time counts as reached.
  clock.Advance(1s);
  EXPECT_EQ(clock.AwaitParked(), start + 20s) << "a fired wait is no longer parked";
  EXPECT_FALSE(early.Result());
  EXPECT_FALSE(late.done());
  clock.Advance(1h);
  EXPECT_FALSE(late.Result());
  EXPECT_EQ(clock.AwaitParked(0s), std::nullopt);
}

TEST(ManualClockTest, NotifyEndsAWaitWithoutMovingTime) {
  ManualClock clock;
  Wakeup wake;
  auto start = clock.Monotonic();
  Waiter forever(clock, Clock::MonoTime::max(), wake);
  ASSERT_EQ(clock.AwaitParked(), Clock::MonoTime::max());
  wake.Notify();
  // Holds however far the waiting thread has come: pending_ is cleared only after the entry has
  // left the list.
  EXPECT_EQ(clock.AwaitParked(0s), std::nullopt) << "a notified wait is no longer parked";
  EXPECT_TRUE(forever.Result());
  EXPECT_EQ(clock.Monotonic(), start);

  wake.Notify();
  EXPECT_TRUE(clock.WaitUntil(start + 1s, wake)) << "a notification before the wait ends it";
}

struct CountingAlarm : Alarm {
  std::atomic<int> rings{0};
  void Ring() override { ++rings; }
};

TEST(ManualClockTest, AParkedAlarmRingsWhenTheClockReachesItsDeadline) {
  ManualClock clock;
  CountingAlarm alarm;
  auto start = clock.Monotonic();
  EXPECT_EQ(clock.Park(start, alarm), 0) << "a reached deadline: no sleep";
  clock.Unpark(alarm);
  EXPECT_EQ(clock.Park(Clock::MonoTime::max(), alarm), -1);
  EXPECT_EQ(clock.AwaitParked(0s), std::nullopt) << "no deadline: nothing to ring for";
  clock.Unpark(alarm);

  EXPECT_EQ(clock.Park(start + 5s, alarm), -1) << "real time does not bring the deadline";
  // Park records the entry before it returns, so a limit of zero is enough.
  EXPECT_TRUE(clock.AwaitParkedAt(start + 5s, 0s));
  clock.Advance(4s);
  EXPECT_EQ(alarm.rings.load(), 0);
  clock.Advance(1s);
  EXPECT_EQ(alarm.rings.load(), 1);
  EXPECT_EQ(clock.AwaitParked(0s), std::nullopt) << "a rung alarm is no longer parked";
  clock.Unpark(alarm);
  clock.Advance(1h);
  EXPECT_EQ(alarm.rings.load(), 1) << "an unparked alarm never rings";
}

TEST(SystemClockTest, ParkGivesTheRealTimeLeftRoundedUp) {
  const Clock& clock = RealClock();
  CountingAlarm alarm;
  EXPECT_EQ(clock.Park(Clock::MonoTime::max(), alarm), -1);
  EXPECT_EQ(clock.Park(clock.Monotonic() - 1s, alarm), 0);
  int ms = clock.Park(clock.Monotonic() + 10s, alarm);
  // Some time passes between the two clock readings. The lower bound leaves a second for that,
  // while rounding up can still give the full 10'000.
  EXPECT_GT(ms, 9'000);
  EXPECT_LE(ms, 10'000);
  EXPECT_EQ(clock.Park(clock.Monotonic() + 48h, alarm), 3'600'000) << "at most an hour";
  clock.Unpark(alarm);
}

}  // namespace
}  // namespace qv
