// FailureWatchdog: counts the daemon's own failures across restarts in a small file and, when
// more than Limit of them fall within Period, runs a callback (switching the FTP integration
// off). One process-wide instance, failureWatchdog(), outlives every generation.
//
// Thread contract: every member function is thread-safe. RecordFailure calls are serialised:
// each one (read, update, write and callback) completes before the next begins, so failures at
// the same moment all reach the file. The settings are meant to change only between
// generations, while no guarded task runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/watchdog/task_guard.h"
#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread_annotations.h"
#include "qv/build_config.h"

namespace qv::agent {

// How long the suite agent command may run before it is killed.
inline constexpr std::chrono::seconds agentBinTimeout{60};

class FailureWatchdog {
 public:
  using Callback = std::function<Status()>;

  static constexpr int64_t kDefaultLimit = 10;
  static constexpr std::chrono::seconds kDefaultPeriod{3600};

  // Enabled, with the default limit and period. `clock` gives the failure time of CapturePanic.
  FailureWatchdog(std::string path, Callback cb, const Clock& clock = RealClock());
  FailureWatchdog(const FailureWatchdog&) = delete;
  FailureWatchdog& operator=(const FailureWatchdog&) = delete;

  // Back to the defaults (enabled, limit 10, period 1 hour) with this file and callback; for
  // process start, before the first configuration is read.
  void SetDefaults(std::string path, Callback cb) EXCLUDES(mu_);

  // The settings of a configuration. A negative limit counts as 0: every failure runs the
  // callback and none is kept, the strictest reading of "more than `limit` failures". A period
  // too long for nanoseconds saturates.
  void Configure(int64_t limit, int64_t period_seconds, bool enabled) EXCLUDES(mu_);

  std::chrono::nanoseconds Period() const EXCLUDES(mu_);
  int64_t Limit() const EXCLUDES(mu_);
  bool Enabled() const EXCLUDES(mu_);

  // Records a failure at `now` and, past the limit, runs the callback before returning. Does
  // nothing when disabled. Problems are logged, never returned: an unreadable or undecodable
  // file (other than a missing one) is left alone and nothing is recorded; a failed write is
  // ignored, so a missing directory just means the failure is not kept.
  void RecordFailure(std::chrono::system_clock::time_point now) EXCLUDES(mu_);

  // The failure guard (CapturePanic): runs `body`; when an exception escapes it and the
  // watchdog is enabled, logs "Failure: %v", records the failure and ends the process through
  // std::terminate, still inside the handler so that the exception is reported and no catch
  // further up can swallow it. When disabled, the exception is absorbed and CapturePanic
  // returns normally, so the caller's clean-up runs.
  void CapturePanic(const std::function<void()>& body) EXCLUDES(mu_);

  // CapturePanic as the guard that long-lived tasks run their body through. The watchdog
  // must outlive every task that holds it.
  TaskGuard Guard();

 private:
  const Clock& clock_;

  mutable Mutex mu_;
  std::chrono::nanoseconds period_ GUARDED_BY(mu_);
  int64_t limit_ GUARDED_BY(mu_);
  bool enabled_ GUARDED_BY(mu_);
  std::string path_ GUARDED_BY(mu_);
  Callback cb_ GUARDED_BY(mu_);
};

// The process-wide watchdog: build::kWatchdogFile and disableFtpIntegration with the built-in
// agent command until SetDefaults or Configure say otherwise. Never destroyed, since tasks may
// still use it while the process exits.
FailureWatchdog& failureWatchdog();

// Asks the suite agent command to switch the FTP protection off: runs `agentBin` with
// "config", "update" and {"PAM": {"ftp_protection": false}} directly (no shell), standard
// streams on /dev/null, killed after `timeout`. Success only on exit status 0.
Status disableFtpIntegration(const std::string& agentBin = std::string(build::kAgentBin),
                             std::chrono::milliseconds timeout = agentBinTimeout);

}  // namespace qv::agent
