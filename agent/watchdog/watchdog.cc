#include "agent/watchdog/watchdog.h"

#include <cerrno>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/watchdog/watchdog_record.h"
#include "platform/log/log.h"
#include "platform/proc/command.h"

namespace qv::agent {
namespace {

using std::chrono::nanoseconds;

nanoseconds SecondsToNanos(int64_t seconds) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns)) {
    return seconds < 0 ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(ns);
}

// Whether a stamp still counts: `now` minus `stamp` is less than `period`. Stamps from a
// tampered file may lie so far off that the difference overflows; a stamp far in the past is
// then old, one far in the future (a negative age) stays.
bool Recent(int64_t now, int64_t stamp, nanoseconds period) {
  int64_t age = 0;
  if (__builtin_sub_overflow(now, stamp, &age)) return stamp > 0;
  return age < period.count();
}

// The text of the exception being handled.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

FailureWatchdog::FailureWatchdog(std::string path, Callback cb, const Clock& clock)
    : clock_(clock),
      period_(kDefaultPeriod),
      limit_(kDefaultLimit),
      enabled_(true),
      path_(std::move(path)),
      cb_(std::move(cb)) {}

void FailureWatchdog::SetDefaults(std::string path, Callback cb) {
  MutexLock lock(mu_);
  period_ = kDefaultPeriod;
  limit_ = kDefaultLimit;
  enabled_ = true;
  path_ = std::move(path);
  cb_ = std::move(cb);
}

void FailureWatchdog::Configure(int64_t limit, int64_t period_seconds, bool enabled) {
  MutexLock lock(mu_);
  limit_ = limit;
  period_ = SecondsToNanos(period_seconds);
  enabled_ = enabled;
}

nanoseconds FailureWatchdog::Period() const {
  MutexLock lock(mu_);
  return period_;
}

int64_t FailureWatchdog::Limit() const {
  MutexLock lock(mu_);
  return limit_;
}

bool FailureWatchdog::Enabled() const {
  MutexLock lock(mu_);
  return enabled_;
}

void FailureWatchdog::RecordFailure(std::chrono::system_clock::time_point now) {
  MutexLock lock(mu_);
  if (!enabled_) return;

  FailureWatchdogRecord record;
  if (Status st = record.ReadFromFile(path_); !st && ErrnoOf(st.error()) != ENOENT) {
    log::Error(fmt::format("failed to read failure watchdog file: {}", st.error()),
               {{"error", st.error()}});
    return;
  }

  const int64_t now_ns = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::vector<int64_t> stamps;
  stamps.reserve(record.Timestamps.size() + 1);
  for (int64_t t : record.Timestamps) {
    if (Recent(now_ns, t, period_)) stamps.push_back(t);
  }
  stamps.push_back(now_ns);

  const uint64_t keep = static_cast<uint64_t>(std::max<int64_t>(limit_, 0));
  bool run_callback = false;
  if (stamps.size() > keep) {
    stamps.erase(stamps.begin(), stamps.end() - static_cast<ptrdiff_t>(keep));
    run_callback = true;
  }
  record.Timestamps = std::move(stamps);
  // A file that cannot be written only loses this count; the next failure starts from what the
  // file holds, and the callback below must still run.
  (void)record.DumpToFile(path_);

  if (run_callback && cb_) {
    if (Status st = cb_(); !st) {
      log::Error(fmt::format("failed to execute callback: {}", st.error()),
                 {{"error", st.error()}});
    }
  }
}

void FailureWatchdog::CapturePanic(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    if (!Enabled()) return;
    log::Debug(fmt::format("Failure: {}", CurrentExceptionText()));
    RecordFailure(clock_.Now());
    std::terminate();
  }
}

TaskGuard FailureWatchdog::Guard() {
  return [this](const std::function<void()>& body) { CapturePanic(body); };
}

FailureWatchdog& failureWatchdog() {
  static FailureWatchdog* watchdog = new FailureWatchdog(std::string(build::kWatchdogFile),
                                                         [] { return disableFtpIntegration(); });
  return *watchdog;
}

Status disableFtpIntegration(const std::string& agentBin, std::chrono::milliseconds timeout) {
  log::Debug("Disabling ftp integration");
  return proc::RunCommand(agentBin, {"config", "update", R"({"PAM": {"ftp_protection": false}})"},
                          timeout);
}

}  // namespace qv::agent
