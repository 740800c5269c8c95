// Channel<T>: a queue between threads with a fixed capacity. Capacity 0 is a hand-off: Send
// returns only once a receiver has taken the value. Close ends the channel for both sides:
// receivers drain what is queued and then see the end; blocked and later senders return false
// (a receiver that stops for good closes the channel so no sender waits for it). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>

#include "platform/sync/mutex.h"

namespace qv {

enum class RecvStatus { kValue, kTimeout, kClosed };

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Blocks while the channel is full (capacity 0: until the value is taken). False when the
  // channel is or becomes closed before the value was queued or, for capacity 0, taken.
  bool Send(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    CondWait(space_cv_, mu_, [this]() REQUIRES(mu_) { return closed_ || HasRoom(); });
    if (closed_) return false;
    q_.push_back(std::move(value));
    uint64_t seq = ++pushed_;
    recv_cv_.notify_one();
    if (capacity_ > 0) return true;
    CondWait(taken_cv_, mu_, [&]() REQUIRES(mu_) { return closed_ || popped_ >= seq; });
    return popped_ >= seq;
  }

  // Queues without waiting; false when full or closed. With capacity 0 it succeeds only while
  // a receiver is waiting.
  bool TrySend(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? (waiting_receivers_ <= q_.size()) : q_.size() >= capacity_) return false;
    q_.push_back(std::move(value));
    ++pushed_;
    recv_cv_.notify_one();
    return true;
  }

  // The next value; nullopt once the channel is closed and drained.
  std::optional<T> Receive() EXCLUDES(mu_) {
    T out;
    if (ReceiveUntil(std::chrono::steady_clock::time_point::max(), out) != RecvStatus::kValue) {
      return std::nullopt;
    }
    return out;
  }

  RecvStatus ReceiveUntil(std::chrono::steady_clock::time_point deadline, T& out) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++waiting_receivers_;
    auto ready = [this]() REQUIRES(mu_) { return !q_.empty() || closed_; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      CondWait(recv_cv_, mu_, ready);
    } else {
      CondWaitUntil(recv_cv_, mu_, deadline, ready);
    }
    --waiting_receivers_;
    if (q_.empty()) return closed_ ? RecvStatus::kClosed : RecvStatus::kTimeout;
    out = std::move(q_.front());
    q_.pop_front();
    ++popped_;
    space_cv_.notify_one();
    taken_cv_.notify_all();
    return RecvStatus::kValue;
  }

  RecvStatus ReceiveFor(std::chrono::steady_clock::duration d, T& out) {
    return ReceiveUntil(std::chrono::steady_clock::now() + d, out);
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    recv_cv_.notify_all();
    space_cv_.notify_all();
    taken_cv_.notify_all();
  }

  bool closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  bool HasRoom() const REQUIRES(mu_) { return q_.size() < (capacity_ == 0 ? 1 : capacity_); }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable recv_cv_, space_cv_, taken_cv_;
  std::deque<T> q_ GUARDED_BY(mu_);
  uint64_t pushed_ GUARDED_BY(mu_) = 0;
  uint64_t popped_ GUARDED_BY(mu_) = 0;
  size_t waiting_receivers_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qv
