// WaitGroup: counts running tasks; Wait blocks until the count is back at zero. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/sync/mutex.h"

namespace qv {

class WaitGroup {
 public:
  void Add(int n = 1) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    CondWait(cv_, mu_, [this]() REQUIRES(mu_) { return count_ <= 0; });
  }
  // False when the count is still above zero at the deadline.
  bool WaitFor(std::chrono::steady_clock::duration d) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return CondWaitUntil(cv_, mu_, std::chrono::steady_clock::now() + d,
                         [this]() REQUIRES(mu_) { return count_ <= 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv
