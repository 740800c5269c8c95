// ThreadPool: a growing pool of reusable threads for connection tasks. A task goes to an idle
// worker; a new worker starts only when none is idle, so any number of tasks run at once, or,
// with `max_workers`, at most that many (the others wait in order). A worker idle for
// `idle_timeout` ends. The destructor waits for every task and joins every
// worker. Submit is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "platform/sync/mutex.h"

namespace qv {

class ThreadPool {
 public:
  explicit ThreadPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                      size_t max_workers = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `task` on an idle worker or a new one. The task must not throw.
  void Submit(std::function<void()> task) EXCLUDES(mu_);

  // Workers alive now (idle or busy), for tests and benchmarks.
  size_t workers() const EXCLUDES(mu_);

 private:
  void Run(std::list<std::thread>::iterator self) EXCLUDES(mu_);
  void JoinFinished() REQUIRES(mu_);

  const std::chrono::milliseconds idle_timeout_;
  const size_t max_workers_;  // 0: no bound
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::list<std::thread> workers_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace qv
