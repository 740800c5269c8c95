#include "platform/breaker/breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv::breaker {
namespace {

using namespace std::chrono_literals;

// The settings the statistics client uses: trip at 3 failures in a row, 20 s open, counts
// cleared every 50 s, one trial call.
class BreakerTest : public ::testing::Test {
 protected:
  BreakerTest() : cb_(MakeSettings()) {}

  Settings MakeSettings() {
    Settings s;
    s.Name = "TestBreaker";
    s.Interval = 50s;
    s.Timeout = 20s;
    s.ReadyToTrip = [](const Counts& c) { return c.ConsecutiveFailures > 2; };
    s.OnStateChange = [this](const std::string& name, State from, State to) {
      EXPECT_EQ(name, "TestBreaker");
      changes_.push_back(std::string(StateName(from)) + ">" + std::string(StateName(to)));
    };
    s.clock = &clock_;
    return s;
  }

  // Runs one call with the given outcome; returns the breaker's error text, or "" on success.
  std::string Call(bool succeed) {
    ++calls_;
    return Text(cb_.Execute([&]() -> Status {
      ++ran_;
      if (succeed) return Ok();
      return Fail(Error("boom"));
    }));
  }
  static std::string Text(const Status& st) { return st ? "" : st.error().message(); }

  ManualClock clock_;
  std::vector<std::string> changes_;
  CircuitBreaker cb_;
  int calls_ = 0;
  int ran_ = 0;
};

TEST_F(BreakerTest, ThreeFailuresOpenThenOneTrialAfterTheOpenTime) {
  EXPECT_EQ(Call(false), "boom");
  EXPECT_EQ(Call(false), "boom");
  EXPECT_EQ(cb_.state(), State::kClosed);
  EXPECT_EQ(Call(false), "boom");
  EXPECT_EQ(cb_.state(), State::kOpen);

  // Refused without running the call, up to and including the 20 s mark.
  EXPECT_EQ(Call(true), "circuit breaker is open");
  clock_.Advance(20s);
  EXPECT_EQ(Call(true), "circuit breaker is open");
  EXPECT_EQ(ran_, 3);

  clock_.Advance(1ms);
  EXPECT_EQ(cb_.state(), State::kHalfOpen);
  // While the trial is under way a second call is refused.
  std::string nested;
  Status trial = cb_.Execute([&]() -> Status {
    nested = Call(true);
    return Ok();
  });
  EXPECT_TRUE(trial.has_value());
  EXPECT_EQ(nested, "too many requests");
  EXPECT_EQ(cb_.state(), State::kClosed);
  EXPECT_EQ(Call(true), "");
  EXPECT_EQ(changes_,
            (std::vector<std::string>{"closed>open", "open>half-open", "half-open>closed"}));
}

TEST_F(BreakerTest, FailedTrialOpensAgainForAnotherPeriod) {
  for (int i = 0; i < 3; ++i) Call(false);
  clock_.Advance(21s);
  EXPECT_EQ(Call(false), "boom");
  EXPECT_EQ(cb_.state(), State::kOpen);
  clock_.Advance(19s);
  EXPECT_EQ(Call(true), "circuit breaker is open");
  clock_.Advance(2s);
  EXPECT_EQ(Call(true), "");
  EXPECT_EQ(cb_.state(), State::kClosed);
}

TEST_F(BreakerTest, CountsClearAfterTheIntervalAndOnSuccess) {
  // Three failures spread over two counting periods do not trip.
  Call(false);
  Call(false);
  clock_.Advance(50s + 1ms);
  Call(false);
  EXPECT_EQ(cb_.state(), State::kClosed);
  EXPECT_EQ(cb_.counts().ConsecutiveFailures, 1u);
  // A success in between breaks the run.
  Call(false);
  Call(true);
  Call(false);
  Call(false);
  EXPECT_EQ(cb_.state(), State::kClosed);
  EXPECT_EQ(Call(false), "boom");
  EXPECT_EQ(cb_.state(), State::kOpen);
}

TEST_F(BreakerTest, OutcomeOfACallFromAnEarlierPeriodIsIgnored) {
  Call(false);
  Call(false);
  Status st = cb_.Execute([&]() -> Status {
    clock_.Advance(51s);  // the counting period ends while the call runs
    return Fail(Error("late"));
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(cb_.counts().TotalFailures, 0u);
  EXPECT_EQ(cb_.state(), State::kClosed);
}

TEST_F(BreakerTest, ExceptionCountsAsFailureAndPassesThrough) {
  auto thrower = []() -> Status { throw std::runtime_error("thrown"); };
  for (int i = 0; i < 3; ++i) EXPECT_THROW((void)cb_.Execute(thrower), std::runtime_error);
  EXPECT_EQ(cb_.state(), State::kOpen);
}

TEST_F(BreakerTest, ResultValuesPassThrough) {
  Result<int> r = cb_.Execute([]() -> Result<int> { return 42; });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  for (int i = 0; i < 3; ++i) Call(false);
  r = cb_.Execute([]() -> Result<int> { return 1; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(HasKind(r.error(), kOpenStateKind));
}

TEST(BreakerDefaultsTest, TripsAfterSixFailuresAndStaysOpenSixtySeconds) {
  ManualClock clock;
  Settings s;
  s.clock = &clock;
  CircuitBreaker cb(s);
  auto fail = [] { return Status(Fail(Error("x"))); };
  // Only the failures counted matter here, not the results handed back.
  for (int i = 0; i < 5; ++i) (void)cb.Execute(fail);
  EXPECT_EQ(cb.state(), State::kClosed);
  (void)cb.Execute(fail);
  EXPECT_EQ(cb.state(), State::kOpen);
  clock.Advance(60s);
  EXPECT_EQ(cb.state(), State::kOpen);
  clock.Advance(1ms);
  EXPECT_EQ(cb.state(), State::kHalfOpen);
}

TEST(BreakerConcurrencyTest, ConcurrentCallsKeepConsistentCounts) {
  Settings s;
  s.ReadyToTrip = [](const Counts&) { return false; };
  CircuitBreaker cb(s);
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        (void)cb.Execute([&]() -> Status {
          ++ran;
          return (i + t) % 2 ? Ok() : Status(Fail(Error("x")));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  Counts c = cb.counts();
  EXPECT_EQ(ran.load(), 2000);
  EXPECT_EQ(c.Requests, 2000u);
  EXPECT_EQ(c.TotalSuccesses + c.TotalFailures, 2000u);
}

}  // namespace
}  // namespace qv::breaker
