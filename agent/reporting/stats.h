// Stats: the statistics of the process. Log-in events fold into two tables (successes and
// failures), each with its own aggregation window; the event that finds its window run out
// queues the table for the sender thread, which posts it as one batch. It lives for the
// process: each configuration generation passes its settings in with Reconfigure and hands its
// pending tables over with HandOver when it ends, and the process end stops it with a bounded
// wait. Recording never waits for the sender: when its queue is full a batch is dropped,
// counted and logged. WriteStat is safe from any number of threads; Reconfigure, HandOver and
// Stop belong to the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "agent/config.h"
#include "agent/reporting/api.h"
#include "agent/watchdog/task_guard.h"
#include "platform/clock/clock.h"
#include "platform/sync/channel.h"
#include "platform/sync/mutex.h"

namespace qv::agent {

class Stats {
 public:
  // Batches waiting for the sender; beyond it a closing window's batch is dropped.
  static constexpr size_t kQueueCapacity = 64;
  // How long Stop lets the sender deliver what is queued before cutting it short.
  static constexpr std::chrono::milliseconds kStopTimeout{5000};

  // Takes the settings of `cfg` and starts the sender thread (ServeSendStat) under `guard`;
  // `sender` must not be null.
  Stats(const Config& cfg, std::unique_ptr<StatsSender> sender, const Clock& clock = RealClock(),
        TaskGuard guard = {});
  // Stop() if not yet stopped.
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Whether an event for `ip` would be recorded now: callers skip building its name when not.
  bool Records(std::string_view ip) const {
    return ip != "127.0.0.1" && recording_.load(std::memory_order_relaxed);
  }

  // The settings of a new generation (send_stats and the two aggregation times). Open windows
  // keep their start and close by the new times.
  void Reconfigure(const Config& cfg) EXCLUDES(statLock);

  // Records one event; never waits for the sender.
  void WriteStat(bool success, std::string_view name, std::string_view ip, std::string_view user,
                 std::string_view detail) EXCLUDES(statLock);

  // The end of a generation: queues the successes and then the failures for the sender, without
  // waiting, and closes both windows.
  void HandOver() EXCLUDES(statLock);

  // The end of the process: HandOver, then lets the sender deliver what is queued for at most
  // `timeout`, then cuts its call under way short and joins it. Later events are dropped.
  // Idempotent.
  void Stop(std::chrono::milliseconds timeout = kStopTimeout) EXCLUDES(statLock, doneMu_);

  // Batches dropped because the queue was full or the sender had ended.
  uint64_t Dropped() const EXCLUDES(statLock);
  // Batches the sender delivered, and those it could not deliver.
  uint64_t Sent() const { return sent_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  // The state of the sender's circuit breaker; nullopt for a sender without one.
  std::optional<breaker::State> SenderState() const { return sendMessageAPI->BreakerState(); }

 private:
  // Records keyed by their Message.
  using Table = std::unordered_map<std::string, StatRecord>;
  using Instant = std::chrono::steady_clock::time_point;

  // The sender thread's body: posts every non-empty table until the channel is closed.
  void ServeSendStat();
  // Queues `table` for the sender; false (and counted) when it is dropped.
  bool queue(Table table) REQUIRES(statLock);
  // The warning for a dropped batch, written after statLock is released.
  static void logDropped(size_t records, uint64_t total);

  // Constant after construction.
  const std::unique_ptr<StatsSender> sendMessageAPI;
  const Clock& clock_;
  const TaskGuard guard_;

  // Hand-off to the sender; it closes the channel on its way out, so nothing is queued for a
  // sender that is gone.
  Channel<Table> statCh{kQueueCapacity};

  mutable Mutex statLock;
  bool sendStats GUARDED_BY(statLock);
  std::atomic<bool> recording_{false};  // sendStats and not stopped, read without the lock
  int64_t successfulAggTime GUARDED_BY(statLock);    // seconds
  int64_t unsuccessfulAggTime GUARDED_BY(statLock);  // seconds
  Table statSuccessfulRecords GUARDED_BY(statLock);
  std::optional<Instant> statSuccessfulTime GUARDED_BY(statLock);  // unset: no window open
  Table statUnsuccessfulRecords GUARDED_BY(statLock);
  std::optional<Instant> statUnsuccessfulTime GUARDED_BY(statLock);
  bool stopped_ GUARDED_BY(statLock) = false;
  uint64_t dropped_ GUARDED_BY(statLock) = 0;

  // Set by the sender thread as its last act, so that Stop can wait for it with a bound.
  Mutex doneMu_;
  std::condition_variable doneCv_;
  bool senderDone_ GUARDED_BY(doneMu_) = false;

  std::atomic<uint64_t> sent_{0}, failed_{0};

  std::once_flag stopOnce_;
  // The sender; Stop joins it.
  std::thread statWait;
};

}  // namespace qv::agent
