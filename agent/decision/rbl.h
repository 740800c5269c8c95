// DNS blocklists: whether configured blocklist zones list a client address, with a result
// cache, the accounting of each check's outcome, and the task that logs those counts.
//
// An RBL from NewRBL is safe for any number of concurrent callers. CheckRBL holds no state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/watchdog/task_guard.h"
#include "platform/clock/clock.h"
#include "platform/dns/resolver.h"
#include "platform/error/error.h"

namespace qv::agent {

// The settings of one checker.
// What the look-up of one address in one zone found.
enum class ZoneOutcome { kListed, kNotListed, kTimeout, kError };
// Told each zone look-up's outcome, on the checking thread; must be safe from any thread.
using ZoneObserver = std::function<void(const std::string& zone, ZoneOutcome outcome)>;

struct RBLConfig {
  std::string ResolverAddr;             // name server, host:port; every DNS exchange goes there
  std::vector<std::string> RBLServers;  // blocklist zones, asked in this order
  std::chrono::nanoseconds RequestTimeout{0};        // one whole check, all zones together
  std::chrono::nanoseconds CacheInRBLTimeout{0};     // lifetime of a listed entry
  std::chrono::nanoseconds CacheNotInRBLTimeout{0};  // lifetime of a not-listed entry
  std::chrono::nanoseconds CacheErrorTimeout{0};     // lifetime of a failed entry
  int64_t CacheSize = 0;                             // entries; the cache needs this and
                                                     // CacheInRBLTimeout above zero
  // Whether answers in 127.255.255.0/24 count as listings; see CheckRBL.
  bool RefusalIsListing = false;
  // Told every zone look-up (cached answers ask no zone); may be empty.
  ZoneObserver OnZone = nullptr;
};

// The outcome of a check: listed or not, and the failure to report, if any. A failure never
// means listed.
struct RBLResult {
  bool listed = false;
  std::optional<Error> error;
};

// A blocklist checker.
class RBL {
 public:
  virtual ~RBL() = default;
  // `ip` is the client address text. Safe for concurrent callers.
  virtual RBLResult Check(std::string_view ip) = 0;
  // Check(ip) with the zones asked through `resolver`, so that no thread waits for the name
  // server; `done` runs on the resolver's loop. A checker that keeps no resolver of its own
  // answers at once.
  virtual void CheckOnLoop(dns::LoopResolver& resolver, std::string ip,
                           std::function<void(RBLResult)> done) {
    (void)resolver;
    done(Check(ip));
  }
  // Whether Check(ip) would answer now, without asking a name server (a cached answer, or an
  // address no zone is asked about). A checker that cannot tell says false.
  virtual bool AnsweredWithoutAsking(std::string_view) { return false; }
};

// A checker with the settings; cache lifetimes are read from `clock`'s monotonic time.
std::unique_ptr<RBL> NewRBL(RBLConfig cfg, const Clock& clock = RealClock());

// One uncached check of `ip` against `zones` in order, all within `timeout`. Not listed with no
// error for the empty address, "127.0.0.1" and texts that are no address; otherwise not listed
// with the last zone's failure (a not-found failure when no zone lists it). `options` sets the
// retries of each DNS query (default: the system resolver's settings). Big blocklists answer
// with addresses in 127.255.255.0/24 when they refuse the query or rate-limit the asker: unless
// `refusalIsListing`, a zone whose answer holds only such addresses has failed, not listed.
RBLResult CheckRBL(const std::string& nameserver, const std::vector<std::string>& zones,
                   std::string_view ip, std::chrono::nanoseconds timeout,
                   const dns::ResolverOptions& options = {}, bool refusalIsListing = false);

// What one zone answers about an address, for an administrator's explanation.
struct RBLZoneResult {
  std::string zone;
  bool listed = false;
  std::string text;            // the first TXT record of a listed name
  std::optional<Error> error;  // a not-found answer is an error ending in "no such host"
};

// Asks every zone about `ip`, uncached and in order, all within `timeout`: one result per zone,
// none for the addresses CheckRBL never asks about and for texts that are no address.
std::vector<RBLZoneResult> CheckRBLZones(const std::string& nameserver,
                                         const std::vector<std::string>& zones, std::string_view ip,
                                         std::chrono::nanoseconds timeout,
                                         const dns::ResolverOptions& options = {},
                                         bool refusalIsListing = false);

// The name prefix of an address in a blocklist zone: the four parts of an IPv4 address (4
// bytes, or 16 in IPv4-mapped form) in reverse order, or the 32 hexadecimal digits of an IPv6
// address in reverse order, dot-separated. Empty for any other length.
std::string ReverseIP(std::span<const uint8_t> ip);

// The outcomes of all checks of one generation; only ever increased, each by an atomic add.
struct RBLCheckStats {
  std::atomic<int64_t> Success{0}, Timeout{0}, Errors{0};
};

// Counts the outcome of one Check into `stats`: no error or a not-found error is a success, a
// DNS time-out a time-out, and any other error is counted and logged ("RBL check: %v").
void AccountRBLOutcome(RBLCheckStats& stats, const RBLResult& r);

// The blocklist statistics task: every `period` of `clock` (a new timer each time) and once
// more when stopped, it logs a warning with the growth of the three counters when time-outs or
// errors grew. It owns its thread, started by the constructor with the body run through `guard`.
// Stop and the destructor are for the owner's thread.
class RBLStatsLogger {
 public:
  RBLStatsLogger(RBLCheckStats& stats, TaskGuard guard, const Clock& clock,
                 std::chrono::nanoseconds period = std::chrono::minutes(5));
  ~RBLStatsLogger();
  RBLStatsLogger(const RBLStatsLogger&) = delete;
  RBLStatsLogger& operator=(const RBLStatsLogger&) = delete;

  // Wakes the task, which reports the last partial period and ends, and joins it. Returns at once
  // when the task has already ended. Idempotent.
  void Stop();

 private:
  void ServeLogRBLStat();

  RBLCheckStats& stats_;
  const Clock& clock_;
  const std::chrono::nanoseconds period_;
  Wakeup stop_;
  std::thread thread_;
};

}  // namespace qv::agent
