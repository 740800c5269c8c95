// Transports carry finished events to the service. HttpSyncTransport delivers each event
// inside the call that sends it, as one envelope POSTed over HTTPS; it holds nothing back,
// so Flush has nothing to wait for. QueuedTransport puts events in a bounded queue that its
// own thread hands to an inner transport, so that sending never waits for the service.
// Transports are safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/error/result.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/event.h"
#include "platform/sync/mutex.h"

namespace qv::sentry {

class Transport {
 public:
  virtual ~Transport() = default;
  // Where events go from now on; without a DSN events are dropped.
  virtual void Configure(const std::optional<Dsn>& dsn) = 0;
  // Delivers one event (the client has already applied its scope).
  virtual Status SendEvent(const Event& event) = 0;
  // Waits at most `timeout` for events still held; true when none is left.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
  // Ends delivery for good: waits at most `timeout` for what is held, then gives up the rest
  // and cuts short a delivery under way. Later events are dropped.
  virtual void Close(std::chrono::milliseconds timeout) { (void)timeout; }
};

// The envelope of one event: header line, item header line, payload line.
std::string BuildEnvelope(const Event& event, const std::optional<Dsn>& dsn,
                          std::chrono::system_clock::time_point sentAt);

struct HttpTransportOptions {
  std::chrono::milliseconds timeout{30000};  // per delivery
  std::string caFile;                        // empty: the system's trust store
};

class HttpSyncTransport final : public Transport {
 public:
  explicit HttpSyncTransport(HttpTransportOptions options = {});

  void Configure(const std::optional<Dsn>& dsn) override EXCLUDES(mu_);
  // Fails when the event cannot be delivered or the service does not answer 200.
  Status SendEvent(const Event& event) override EXCLUDES(mu_);
  bool Flush(std::chrono::milliseconds timeout) override;
  // Aborts a delivery under way (within about a second); later ones fail at once.
  void Close(std::chrono::milliseconds timeout) override;

 private:
  const HttpTransportOptions options_;
  std::atomic<bool> closed_{false};
  Mutex mu_;
  std::optional<Dsn> dsn_ GUARDED_BY(mu_);
};

struct QueuedTransportOptions {
  size_t capacity = 100;  // events waiting for delivery; beyond it the newest are dropped
  // Called on the delivery thread after a delivery during which events were dropped, with
  // the number dropped since the start; it may log.
  std::function<void(uint64_t droppedTotal)> onDropped;
};

class QueuedTransport final : public Transport {
 public:
  // Starts the delivery thread; `inner` must not be null.
  QueuedTransport(std::shared_ptr<Transport> inner, QueuedTransportOptions options = {});
  // Close(0).
  ~QueuedTransport() override;
  QueuedTransport(const QueuedTransport&) = delete;
  QueuedTransport& operator=(const QueuedTransport&) = delete;

  void Configure(const std::optional<Dsn>& dsn) override;
  // Queues a copy of the event without waiting; fails when the queue is full (the event is
  // dropped and counted) or closed.
  Status SendEvent(const Event& event) override EXCLUDES(mu_);
  // True once the queue is empty and no delivery is under way, false at the time-out.
  bool Flush(std::chrono::milliseconds timeout) override EXCLUDES(mu_);
  // Flushes for at most `timeout`, drops what is left, aborts the inner transport and joins
  // the delivery thread. Idempotent.
  void Close(std::chrono::milliseconds timeout) override EXCLUDES(mu_);

  // Events dropped so far (full queue, or left at Close).
  uint64_t Dropped() const EXCLUDES(mu_);
  // Events the inner transport delivered, and those it failed to deliver.
  uint64_t Delivered() const { return delivered_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  // Whether the latest delivery failed (false before the first).
  bool LastFailed() const { return lastFailed_.load(); }

 private:
  void run() EXCLUDES(mu_);

  // constant after construction
  const std::shared_ptr<Transport> inner_;
  const QueuedTransportOptions options_;

  mutable Mutex mu_;
  std::condition_variable work_cv_;  // an event was queued, or the queue closed
  std::condition_variable idle_cv_;  // a delivery ended
  std::deque<Event> queue_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;  // a delivery is under way
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  uint64_t reported_ GUARDED_BY(mu_) = 0;  // dropped_ at the last onDropped

  std::atomic<uint64_t> delivered_{0}, failed_{0};
  std::atomic<bool> lastFailed_{false};

  std::once_flag closeOnce_;
  std::thread thread_;  // joined by Close
};

}  // namespace qv::sentry
