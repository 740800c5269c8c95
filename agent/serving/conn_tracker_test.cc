#include "agent/serving/conn_tracker.h"

#include <gtest/gtest.h>

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using TP = IdleTimer::TimePoint;

TEST(IdleTimerTest, Rules) {
  const TP t0{};
  IdleTimer timer(600s, t0);
  EXPECT_EQ(timer.deadline(), t0 + 600s) << "a generation with no connection goes idle too";

  timer.Report(false, t0 + 10s);  // a connection opened
  EXPECT_EQ(timer.deadline(), std::nullopt) << "no timer while a connection is open";
  timer.Report(true, t0 + 1210s);  // the last connection closed after 20 minutes
  EXPECT_EQ(timer.deadline(), t0 + 1810s);

  // Expired with a report waiting: the report is taken and the timer armed again.
  EXPECT_FALSE(timer.Expire(t0 + 1810s, true));
  EXPECT_EQ(timer.deadline(), t0 + 2410s);
  // Expired with nothing waiting: Done, and the timer stays unarmed.
  EXPECT_TRUE(timer.Expire(t0 + 2410s, false));
  EXPECT_EQ(timer.deadline(), std::nullopt);
}

TEST(ConnTrackerTest, IdleTimeCountsFromTheLastCloseOnItsClock) {
  ManualClock clock;
  const auto start = clock.Monotonic();
  ConnTracker tracker(600s, clock);
  tracker.Start();
  ASSERT_EQ(clock.AwaitParked(), start + 600s);
  tracker.TrackActivity(false);
  ASSERT_EQ(clock.AwaitParked(), Clock::MonoTime::max())
      << "no deadline while a connection is open";
  clock.Advance(1h);
  tracker.TrackActivity(true);
  ASSERT_EQ(clock.AwaitParked(), start + 1h + 600s);
  clock.Advance(599s);
  ASSERT_EQ(clock.AwaitParked(), start + 1h + 600s);
  EXPECT_FALSE(tracker.Done().IsSet());
  clock.Advance(1s);
  EXPECT_TRUE(tracker.Done().WaitFor(60s));
  tracker.Stop();
}

TEST(ConnTrackerTest, DoneAfterLastCloseAndStopEndsReports) {
  ConnTracker tracker(50ms);
  tracker.Start();
  tracker.TrackActivity(false);
  EXPECT_FALSE(tracker.Done().WaitFor(200ms)) << "an open connection holds off idleness";
  tracker.TrackActivity(true);
  EXPECT_TRUE(tracker.Done().WaitFor(5s));
  tracker.Stop();
  // Reports after the end of the task are dropped without blocking.
  for (int i = 0; i < 100; ++i) tracker.TrackActivity(i % 2 == 0);
}

}  // namespace
}  // namespace qv::agent
