// CircuitBreaker: lets calls to a failing party fail at once for a while instead of waiting for
// each of them. Closed: calls pass and their outcomes are counted; when ReadyToTrip says so
// the breaker opens. Open: calls are refused with "circuit breaker is open" until Timeout has
// passed, then it is half-open. Half-open: up to MaxRequests trial calls pass (more are refused
// with "too many requests"); that many successes in a row close it, one failure opens it again.
// In the closed state the counts start afresh every Interval. Outcomes of calls begun in an
// earlier state period are ignored. Thread-safe; the call itself runs outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/sync/mutex.h"

namespace qv::breaker {

enum class State { kClosed, kHalfOpen, kOpen };

// "closed", "half-open", "open".
std::string_view StateName(State s);

// Error kinds of refused calls.
inline constexpr std::string_view kOpenStateKind = "BreakerOpen";
inline constexpr std::string_view kTooManyRequestsKind = "BreakerTooManyRequests";

// Outcomes counted since the current state period began.
struct Counts {
  uint32_t Requests = 0;
  uint32_t TotalSuccesses = 0;
  uint32_t TotalFailures = 0;
  uint32_t ConsecutiveSuccesses = 0;
  uint32_t ConsecutiveFailures = 0;
};

struct Settings {
  std::string Name;
  // Trial calls let through while half-open; 0 means 1.
  uint32_t MaxRequests = 0;
  // Period after which the closed state's counts are cleared; zero means never.
  std::chrono::nanoseconds Interval{0};
  // Time spent open before the half-open state; zero means 60 seconds.
  std::chrono::nanoseconds Timeout{0};
  // Whether to open after a failure in the closed state; unset means more than 5 failures in a
  // row.
  std::function<bool(const Counts&)> ReadyToTrip;
  // Called, under the breaker's lock, on every change of state; must not call the breaker.
  std::function<void(const std::string& name, State from, State to)> OnStateChange;
  // Only the monotonic reading is used.
  const Clock* clock = &RealClock();
};

class CircuitBreaker {
 public:
  explicit CircuitBreaker(Settings settings);

  // Runs `call` (returning a Result or Status) when the breaker lets it through, counting a
  // value as a success and an error (or an exception, which is passed on) as a failure;
  // otherwise returns the refusal without running it.
  template <typename F>
  std::invoke_result_t<F&> Execute(F&& call) {
    Result<uint64_t> generation = beforeRequest();
    if (!generation) return Fail(generation.error());
    try {
      auto result = call();
      afterRequest(*generation, result.has_value());
      return result;
    } catch (...) {
      afterRequest(*generation, false);
      throw;
    }
  }

  const std::string& name() const { return name_; }
  // Reading the state may move it on (open to half-open) when its time has come.
  State state() EXCLUDES(mu_);
  Counts counts() const EXCLUDES(mu_);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  Result<uint64_t> beforeRequest() EXCLUDES(mu_);
  void afterRequest(uint64_t before, bool success) EXCLUDES(mu_);
  void onSuccess(State state, TimePoint now) REQUIRES(mu_);
  void onFailure(State state, TimePoint now) REQUIRES(mu_);
  // Moves open to half-open and clears expired closed counts; returns the state in force.
  State currentState(TimePoint now) REQUIRES(mu_);
  void setState(State state, TimePoint now) REQUIRES(mu_);
  void toNewGeneration(TimePoint now) REQUIRES(mu_);

  // Constant after construction.
  const std::string name_;
  const uint32_t maxRequests_;
  const std::chrono::nanoseconds interval_;
  const std::chrono::nanoseconds timeout_;
  const std::function<bool(const Counts&)> readyToTrip_;
  const std::function<void(const std::string&, State, State)> onStateChange_;
  const Clock& clock_;

  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::kClosed;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  Counts counts_ GUARDED_BY(mu_);
  // End of the current period: closed counts clear, open turns half-open; none when unset.
  std::optional<TimePoint> expiry_ GUARDED_BY(mu_);
};

}  // namespace qv::breaker
