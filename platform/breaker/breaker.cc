/*
 * Admits calls and records their outcomes as a state machine that moves only when a method is
 * called, with no timer of its own. beforeRequest hands each admitted call the current generation
 * number, and afterRequest brings it back with the outcome. Both first go through currentState,
 * which acts on an expiry that has passed. Each new period starts in toNewGeneration, which
 * changes the number, so a late outcome no longer matches and is dropped.
 */
#include "platform/breaker/breaker.h"

namespace qv::breaker {

std::string_view StateName(State s) {
  switch (s) {
    case State::kClosed:
      return "closed";
    case State::kHalfOpen:
      return "half-open";
    case State::kOpen:
      return "open";
  }
  return "unknown";
}

CircuitBreaker::CircuitBreaker(Settings s)
    : name_(std::move(s.Name)),
      maxRequests_(s.MaxRequests == 0 ? 1 : s.MaxRequests),
      interval_(s.Interval < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero()
                                                              : s.Interval),
      timeout_(s.Timeout <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(60)
                                                             : s.Timeout),
      readyToTrip_(s.ReadyToTrip ? std::move(s.ReadyToTrip)
                                 : [](const Counts& c) { return c.ConsecutiveFailures > 5; }),
      onStateChange_(std::move(s.OnStateChange)),
      clock_(*s.clock) {
  MutexLock lock(mu_);
  toNewGeneration(clock_.Monotonic());
}

State CircuitBreaker::state() {
  MutexLock lock(mu_);
  return currentState(clock_.Monotonic());
}

// Does not go through currentState, so counts of a period that has run out are still returned
// until another method notices.
Counts CircuitBreaker::counts() const {
  MutexLock lock(mu_);
  return counts_;
}

Result<uint64_t> CircuitBreaker::beforeRequest() {
  MutexLock lock(mu_);
  State state = currentState(clock_.Monotonic());
  if (state == State::kOpen) {
    return Fail(Error("circuit breaker is open", kOpenStateKind));
  }
  // Requests counts admitted calls, finished or not, so trials still running use up the limit.
  if (state == State::kHalfOpen && counts_.Requests >= maxRequests_) {
    return Fail(Error("too many requests", kTooManyRequestsKind));
  }
  ++counts_.Requests;
  return generation_;
}

void CircuitBreaker::afterRequest(uint64_t before, bool success) {
  MutexLock lock(mu_);
  TimePoint now = clock_.Monotonic();
  // Must come before the generation check, since it may start a new generation. With a 50 s
  // interval, a call begun at 0 s and ended at 51 s carries the old number and is dropped.
  State state = currentState(now);
  if (generation_ != before) return;
  if (success) {
    onSuccess(state, now);
  } else {
    onFailure(state, now);
  }
}

void CircuitBreaker::onSuccess(State state, TimePoint now) {
  ++counts_.TotalSuccesses;
  ++counts_.ConsecutiveSuccesses;
  counts_.ConsecutiveFailures = 0;
  if (state == State::kHalfOpen && counts_.ConsecutiveSuccesses >= maxRequests_) {
    setState(State::kClosed, now);
  }
}

void CircuitBreaker::onFailure(State state, TimePoint now) {
  ++counts_.TotalFailures;
  ++counts_.ConsecutiveFailures;
  counts_.ConsecutiveSuccesses = 0;
  // The counts already include this failure, so the default rule of more than 5 trips on the sixth
  // in a row.
  if (state == State::kHalfOpen || (state == State::kClosed && readyToTrip_(counts_))) {
    setState(State::kOpen, now);
  }
}

State CircuitBreaker::currentState(TimePoint now) {
  // The comparison is strict: at exactly the expiry the old period still holds.
  if (expiry_ && *expiry_ < now) {
    if (state_ == State::kClosed) {
      toNewGeneration(now);
    } else if (state_ == State::kOpen) {
      setState(State::kHalfOpen, now);
    }
  }
  return state_;
}

void CircuitBreaker::setState(State state, TimePoint now) {
  if (state_ == state) return;
  State prev = state_;
  state_ = state;
  toNewGeneration(now);
  if (onStateChange_) onStateChange_(name_, prev, state);
}

void CircuitBreaker::toNewGeneration(TimePoint now) {
  ++generation_;
  counts_ = Counts{};
  switch (state_) {
    case State::kClosed:
      expiry_.reset();
      if (interval_ > std::chrono::nanoseconds::zero()) expiry_ = now + interval_;
      break;
    case State::kOpen:
      expiry_ = now + timeout_;
      break;
    // Half-open has no time limit; the outcome of a trial call ends it.
    case State::kHalfOpen:
      expiry_.reset();
      break;
  }
}

}  // namespace qv::breaker
