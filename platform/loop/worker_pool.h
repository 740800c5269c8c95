// WorkerPool: a fixed number of threads that run submitted tasks in the order they came. The
// destructor runs what is queued, then joins every worker. Submit is thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"

namespace qv::loop {

class WorkerPool {
 public:
  explicit WorkerPool(size_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `task` must not throw.
  void Submit(std::function<void()> task) EXCLUDES(mu_);
  size_t size() const { return threads_.size(); }

 private:
  void run() EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// The processors this process may run on (its affinity mask), at least 1.
size_t UsableCpus();

}  // namespace qv::loop
