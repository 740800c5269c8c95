/*
 * Worker threads share one queue under mu_ and sleep on cv_ until a task arrives or stopping_ is
 * set. Submit wakes one worker for its task, while the destructor wakes them all so that each can
 * see the flag.
 */
#include "platform/loop/worker_pool.h"

#include <sched.h>

namespace qv::loop {

WorkerPool::WorkerPool(size_t workers) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      CondWait(cv_, mu_, [this]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and everything queued has run
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs without the lock, so other workers can take tasks meanwhile and a task may itself call
    // Submit.
    task();
  }
}

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails where the kernel's mask is larger than cpu_set_t; the answer is then 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace qv::loop
