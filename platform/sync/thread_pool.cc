#include "platform/sync/thread_pool.h"

namespace qv {

ThreadPool::ThreadPool(std::chrono::milliseconds idle_timeout, size_t max_workers)
    : idle_timeout_(idle_timeout), max_workers_(max_workers) {}

ThreadPool::~ThreadPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Workers drain the queue before they see stopping_; join them without holding the lock.
  for (;;) {
    std::thread t;
    {
      MutexLock lock(mu_);
      if (!finished_.empty()) {
        t = std::move(finished_.back());
        finished_.pop_back();
      } else if (!workers_.empty()) {
        // Once stopping_ is set a worker never touches its own list entry again.
        t = std::move(workers_.front());
        workers_.pop_front();
      } else {
        break;
      }
    }
    if (t.joinable()) t.join();
  }
}

void ThreadPool::Submit(std::function<void()> task) {
  MutexLock lock(mu_);
  JoinFinished();
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || (max_workers_ > 0 && workers_.size() >= max_workers_)) {
    cv_.notify_one();
    return;
  }
  workers_.emplace_back();
  auto it = std::prev(workers_.end());
  *it = std::thread([this, it] { Run(it); });
}

size_t ThreadPool::workers() const {
  MutexLock lock(mu_);
  return workers_.size();
}

void ThreadPool::JoinFinished() {
  // Threads that ended on their own are joined here, off their own stack.
  for (auto& t : finished_) {
    if (t.joinable()) t.join();
  }
  finished_.clear();
}

void ThreadPool::Run(std::list<std::thread>::iterator self) {
  MutexLock lock(mu_);
  for (;;) {
    while (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      mu_.Unlock();
      task();
      task = nullptr;
      mu_.Lock();
    }
    if (stopping_) return;
    ++idle_;
    bool woke = CondWaitUntil(cv_, mu_, std::chrono::steady_clock::now() + idle_timeout_,
                              [this]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (!woke && tasks_.empty() && !stopping_) {
      // Idle too long: leave, and let the next Submit (or the destructor) join this thread.
      finished_.push_back(std::move(*self));
      workers_.erase(self);
      return;
    }
  }
}

}  // namespace qv
