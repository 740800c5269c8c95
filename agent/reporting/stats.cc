/*
 * Folds log-in events into one table for successes and one for failures, and posts closed tables
 * as batches from a background thread. WriteStat adds an event under statLock first and checks the
 * window second; a table then leaves through queue into statCh, where ServeSendStat picks it up
 * without taking statLock. The tables, their start times and the drop count share statLock, while
 * doneMu_ covers just the end of the sender thread. Stop has to come last, because it closes the
 * channel for good.
 */
#include "agent/reporting/stats.h"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace qv::agent {
namespace {

constexpr std::string_view kRecordName = "pam_zentrok info";
constexpr int64_t kRecordRule = 77777;
constexpr int64_t kRecordSeverity = 1;
constexpr std::string_view kRecordPluginId = "pam_zentrok";

// Whether start + aggSeconds lies strictly before now. Monotonic readings only, so wall-clock
// changes neither close nor stretch a window; settings too large for the clock's range never
// expire instead of overflowing.
bool WindowExpired(std::chrono::steady_clock::time_point start,
                   std::chrono::steady_clock::time_point now, int64_t aggSeconds) {
  using Ns = std::chrono::nanoseconds;
  if (aggSeconds < 0) return true;  // the monotonic clock never runs back
  constexpr int64_t kMaxSeconds = std::numeric_limits<Ns::rep>::max() / 1'000'000'000;
  // The comparison below brings both sides to nanoseconds, and 64 bits of them hold about
  // 9,223,372,036 seconds; a larger setting would overflow there.
  if (aggSeconds > kMaxSeconds) return false;
  return std::chrono::duration_cast<Ns>(now - start) > std::chrono::seconds(aggSeconds);
}

// The records with the detail of each failure (the digest of the password tried) replaced, for
// the log; the batch itself goes out as it is. When the key cannot be taken apart, its whole
// text is replaced.
std::vector<StatRecord> Loggable(std::vector<StatRecord> records) {
  constexpr std::string_view kFailed = " res:false";
  for (StatRecord& r : records) {
    if (!r.Message.ends_with(kFailed)) continue;
    // A missing part passes npos on to the check below. The first colon after " - " counts, so the
    // colons of an IPv6 address are skipped and a user name with a colon loses its tail: "-
    // u:v:abc res:false" becomes "- u:[digest] res:false".
    size_t ip = r.Message.find(" s_ip ");
    size_t dash = ip == std::string::npos ? ip : r.Message.find(" - ", ip);
    size_t colon = dash == std::string::npos ? dash : r.Message.find(':', dash + 3);
    // With no colon after the user, the search lands on the one inside " res:false", which counts
    // as not found. The subtraction cannot wrap, since the text is known to end with kFailed.
    if (colon == std::string::npos || colon + 1 > r.Message.size() - kFailed.size()) {
      r.Message = "[redacted]";
      continue;
    }
    r.Message.replace(colon + 1, r.Message.size() - kFailed.size() - colon - 1, "[digest]");
  }
  return records;
}

}  // namespace

Stats::Stats(const Config& cfg, std::unique_ptr<StatsSender> sender, const Clock& clock,
             TaskGuard guard)
    : sendMessageAPI(std::move(sender)),
      clock_(clock),
      guard_(std::move(guard)),
      sendStats(cfg.SendStats),
      successfulAggTime(cfg.SendStatsSuccessfulAggTime),
      unsuccessfulAggTime(cfg.SendStatsUnsuccessfulAggTime) {
  recording_.store(cfg.SendStats, std::memory_order_relaxed);
  // Started in the body, not in the initializer list, so that the members the thread uses are all
  // built before it runs.
  statWait = std::thread([this] {
    RunGuarded(guard_, [this] { ServeSendStat(); });
    // Also reached when the guard absorbed an exception: nobody takes tables any more.
    statCh.Close();
    MutexLock lock(doneMu_);
    senderDone_ = true;
    doneCv_.notify_all();
  });
}

// Destroying a std::thread that is still joinable ends the process, so the join must have happened
// by here.
Stats::~Stats() { Stop(); }

void Stats::Reconfigure(const Config& cfg) {
  MutexLock lock(statLock);
  sendStats = cfg.SendStats;
  // A stopped object stays off even when the new settings switch statistics on. Records already in
  // the tables are kept when they switch them off; HandOver or Stop still queues them.
  recording_.store(sendStats && !stopped_, std::memory_order_relaxed);
  successfulAggTime = cfg.SendStatsSuccessfulAggTime;
  unsuccessfulAggTime = cfg.SendStatsUnsuccessfulAggTime;
}

bool Stats::queue(Table table) {
  if (statCh.TrySend(std::move(table))) return true;
  ++dropped_;
  return false;
}

void Stats::logDropped(size_t records, uint64_t total) {
  log::Warn("statistics batch dropped: the sender is behind",
            {{"records_num", records}, {"dropped_total", total}});
}

void Stats::WriteStat(bool success, std::string_view name, std::string_view ip,
                      std::string_view user, std::string_view detail) {
  if (ip == "127.0.0.1") return;
  const int64_t wallNow = clock_.UnixSeconds();
  // Read before the lock is taken, so another thread may have set a slightly later start. The
  // difference is then negative and leaves the window open for a setting of zero or more.
  const Instant now = clock_.Monotonic();

  size_t lost = 0;
  uint64_t lostTotal = 0;
  {
    MutexLock lock(statLock);
    if (stopped_ || !sendStats) return;
    // A success ignores `detail` and gets the fixed ":e", so repeated successes of one name,
    // address and user share a record. Failures with different details stay apart.
    std::string key = success ? fmt::format("{} s_ip {} - {}:e res:true", name, ip, user)
                              : fmt::format("{} s_ip {} - {}:{} res:false", name, ip, user, detail);
    Table& table = success ? statSuccessfulRecords : statUnsuccessfulRecords;
    std::optional<Instant>& start = success ? statSuccessfulTime : statUnsuccessfulTime;
    const int64_t aggTime = success ? successfulAggTime : unsuccessfulAggTime;

    if (auto it = table.find(key); it != table.end()) {
      // Timestamp is left alone, so a record keeps the wall time of its first event.
      ++it->second.Retries;
    } else {
      StatRecord r{.Name = std::string(kRecordName),
                   .AttackersIP = std::string(ip),
                   .Rule = kRecordRule,
                   .Message = key,
                   .Severity = kRecordSeverity,
                   .Retries = 1,
                   .Timestamp = wallNow,
                   .PluginId = std::string(kRecordPluginId)};
      table.emplace(std::move(key), std::move(r));
    }

    // The event is already in the table here, so the one that finds the window run out travels
    // with the batch it closes. Table and start time are emptied together, and the next event
    // opens a new window.
    if (!start) {
      start = now;
    } else if (WindowExpired(*start, now, aggTime)) {
      start.reset();
      Table closed = std::exchange(table, Table{});
      const size_t n = closed.size();
      if (!queue(std::move(closed))) {
        lost = n;
        lostTotal = dropped_;
      }
    }
  }
  if (lost > 0) logDropped(lost, lostTotal);
}

void Stats::HandOver() {
  std::vector<std::pair<size_t, uint64_t>> lost;
  {
    MutexLock lock(statLock);
    if (stopped_) return;
    // The order of this list is the order of the batches: successes first.
    for (Table* t : {&statSuccessfulRecords, &statUnsuccessfulRecords}) {
      if (t->empty()) continue;
      const size_t n = t->size();
      if (!queue(std::exchange(*t, Table{}))) lost.emplace_back(n, dropped_);
    }
    statSuccessfulTime.reset();
    statUnsuccessfulTime.reset();
  }
  for (const auto& [n, total] : lost) logDropped(n, total);
}

void Stats::Stop(std::chrono::milliseconds timeout) {
  std::call_once(stopOnce_, [&] {
    // Has to run before stopped_ is set, since HandOver returns at once on a stopped object.
    HandOver();
    {
      MutexLock lock(statLock);
      stopped_ = true;
      recording_.store(false, std::memory_order_relaxed);
    }
    // The sender drains what is queued, then sees the end.
    statCh.Close();
    {
      MutexLock lock(doneMu_);
      if (!CondWaitUntil(doneCv_, doneMu_, std::chrono::steady_clock::now() + timeout,
                         [this]() REQUIRES(doneMu_) { return senderDone_; })) {
        sendMessageAPI->Abort();
      }
    }
    // Joined after doneMu_ is released: the sender thread takes that mutex on its way out, and
    // joining with it held would deadlock.
    statWait.join();
  });
}

uint64_t Stats::Dropped() const {
  MutexLock lock(statLock);
  return dropped_;
}

void Stats::ServeSendStat() {
  while (std::optional<Table> table = statCh.Receive()) {
    if (table->empty()) continue;
    std::vector<StatRecord> records;
    records.reserve(table->size());
    for (const auto& [key, record] : *table) records.push_back(record);

    // A batch that fails is counted and logged, not queued again.
    Status st = sendMessageAPI->SendStats(records);
    (st ? sent_ : failed_).fetch_add(1);
    if (st) {
      log::Info(fmt::format("Send stats for {} records success", records.size()));
      if (log::Enabled(log::Level::kDebug)) {
        // The text is built before `records` is moved into the log value on the next statement,
        // and behind the level check because it copies and serializes the whole batch.
        std::string text = MarshalJSON(Loggable(records));
        log::Debug("Send stats records",
                   {{"records", log::Value::Opaque{std::move(records), std::move(text)}}});
      }
    } else {
      log::Error(fmt::format("Send stats for {} records error: {}", records.size(), st.error()),
                 {{"error", st.error()}, {"records_num", records.size()}});
    }
  }
}

}  // namespace qv::agent
