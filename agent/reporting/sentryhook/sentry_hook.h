// SentryHook: a logger hook that turns log entries into error-reporting events and
// breadcrumbs. Fire holds the read lock for its whole run, including the hand-over of an event
// to the client's transport (which must not wait for the service: the daemon's queues it); the
// setters take the write lock, Flush no lock (the client is safe for concurrent use). Fire
// never logs (the logger calls it with its own lock held).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"
#include "platform/log/log.h"
#include "platform/sentry/client.h"
#include "platform/sentry/scope.h"
#include "platform/sync/mutex.h"

namespace qv::agent::sentryhook {

// Decides whether the event that carries `err` is withheld. Called from any logging thread.
class ErrorRateLimiter {
 public:
  virtual ~ErrorRateLimiter() = default;
  virtual bool IsLimited(const qv::Error& err) = 0;
};

// Converts a field's value before it becomes extra data; a null Value leaves the field out.
using ExtraFilter = std::function<log::Value(const log::Value&)>;

struct SentryHookConfiguration {
  std::vector<log::Level> Levels = {log::Level::kPanic, log::Level::kFatal, log::Level::kError,
                                    log::Level::kWarn,  log::Level::kInfo,  log::Level::kDebug,
                                    log::Level::kTrace};
  log::Level ReportLevels = log::Level::kError;
  log::Level BreadcrumbLevels = log::Level::kInfo;
  bool IncludeErrorBreadcrumb = false;
  bool StacktraceEnable = false;
  log::Level StacktraceLevel = log::Level::kError;
  std::vector<std::string> IgnoreFields;
  std::map<std::string, ExtraFilter> ExtraFilters;
  std::vector<std::shared_ptr<ErrorRateLimiter>> LimitErrors;
};

class SentryHook final : public log::Hook {
 public:
  // Use NewSentryHook.
  SentryHook(std::shared_ptr<sentry::Client> client, std::shared_ptr<sentry::Scope> scope,
             SentryHookConfiguration config);

  std::vector<log::Level> Levels() const override { return levels_; }
  void Fire(log::Entry& entry) override EXCLUDES(mu_);

  // Lets the client's transport deliver what it still holds, waiting at most 150 ms.
  void Flush();
  // Process end: disables the hook and ends the client's delivery, waiting at most `timeout`
  // for what it still holds.
  void Close(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  void SetEnabled(bool enabled) EXCLUDES(mu_);
  void SetReportLevels(log::Level level) EXCLUDES(mu_);
  void SetBreadcrumbLevels(log::Level level) EXCLUDES(mu_);
  void SetStacktrace(bool enable, log::Level level) EXCLUDES(mu_);

  bool IsEnabled() const EXCLUDES(mu_);
  // The shared scope: tags and user of every event, and the breadcrumb trail.
  sentry::Scope& scope() const { return *scope_; }
  // The client the hook reports through (for its transport's delivery counts).
  const sentry::Client& client() const { return *client_; }

 private:
  // The event's members that reserved fields steer, and its extra data.
  void setSpecialFields(log::Entry& entry, sentry::Event& event) const REQUIRES_SHARED(mu_);

  mutable SharedMutex mu_;
  bool enabled_ GUARDED_BY(mu_) = true;
  SentryHookConfiguration config_ GUARDED_BY(mu_);
  // Constant after construction.
  const std::vector<log::Level> levels_;
  const std::shared_ptr<sentry::Client> client_;
  const std::shared_ptr<sentry::Scope> scope_;
};

// Fails with "no client provided" without a client. A null scope becomes a new empty one;
// no configuration means the defaults of SentryHookConfiguration. The hook starts enabled.
Result<std::shared_ptr<SentryHook>> NewSentryHook(std::shared_ptr<sentry::Client> client,
                                                  std::shared_ptr<sentry::Scope> scope,
                                                  std::optional<SentryHookConfiguration> config);

// The 32 lower-case hex digits of a UUID written as 32 hex digits, in the 8-4-4-4-12 form,
// or in that form after "urn:uuid:" (any case); nullopt for any other text.
std::optional<std::string> ParseUuid(std::string_view text);

}  // namespace qv::agent::sentryhook
