// Stats: the statistics of one generation. Log-in events fold into two tables (successes and
// failures), each with its own aggregation window; the event that finds its window run out
// hands the table to the sender thread over an unbuffered channel, and the sender posts it as
// one batch. Exists only while statistics are on. WriteStat is safe from any number of
// threads; Stop (and the destructor) belong to the owner.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "agent/api.h"
#include "agent/config.h"
#include "agent/task_guard.h"
#include "platform/clock/clock.h"
#include "platform/sync/channel.h"
#include "platform/sync/mutex.h"

namespace qv::agent {

class Stats {
 public:
  // Starts the sender thread (ServeSendStat) under `guard`; `sender` must not be null.
  Stats(const Config& cfg, std::unique_ptr<StatsSender> sender, const Clock& clock = RealClock(),
        TaskGuard guard = {});
  // Stop() if not yet stopped.
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Records one event. May wait, holding statLock, until the sender has finished its previous
  // batch and takes the table this event closes; never waits for a sender that has ended.
  void WriteStat(bool success, std::string_view name, std::string_view ip, std::string_view user,
                 std::string_view detail) EXCLUDES(statLock);

  // Under statLock hands over the successes and then the failures, closes the channel and
  // waits for the sender to finish. Later events are dropped. Idempotent.
  void Stop() EXCLUDES(statLock);

 private:
  // Records keyed by their Message.
  using Table = std::unordered_map<std::string, StatRecord>;
  using Instant = std::chrono::steady_clock::time_point;

  // The sender thread's body: posts every non-empty table until the channel is closed.
  void ServeSendStat();

  // Constant after construction.
  const bool sendStats;
  const int64_t successfulAggTime;    // seconds
  const int64_t unsuccessfulAggTime;  // seconds
  const std::unique_ptr<StatsSender> sendMessageAPI;
  const Clock& clock;
  const TaskGuard guard;

  // Hand-off to the sender; it closes the channel on its way out, so no send waits for a
  // sender that is gone.
  Channel<Table> statCh{0};

  Mutex statLock;
  Table statSuccessfulRecords GUARDED_BY(statLock);
  std::optional<Instant> statSuccessfulTime GUARDED_BY(statLock);  // unset: no window open
  Table statUnsuccessfulRecords GUARDED_BY(statLock);
  std::optional<Instant> statUnsuccessfulTime GUARDED_BY(statLock);
  bool stopped GUARDED_BY(statLock) = false;

  std::once_flag stopOnce;
  // The sender; Stop joins it (the wait for the sender to end).
  std::thread statWait;
};

}  // namespace qv::agent
