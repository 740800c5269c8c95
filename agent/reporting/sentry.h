// Error-reporting set-up: builds the process's one SentryHook with its client, whose reports
// leave through a bounded queue drained by the client's own delivery thread, and the shared
// scope of host facts; switches it by the configuration at every start, quiets it at stop and
// closes it at process end.
// Setup runs once, on the main thread, when the first configuration that wants error reporting
// starts (none runs while it is off, so nothing leaves for the service); StartErrorReporting and
// StopErrorReporting run on the main thread. The limiters are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/reporting/sentryhook/sentry_hook.h"
#include "platform/error/result.h"
#include "platform/log/log.h"
#include "platform/sentry/scope.h"
#include "qv/build_config.h"

namespace qv::agent {

// Where the set-up finds the service, the own-address service and the host facts.
struct SentrySetupOptions {
  std::string dsn = std::string(build::kSentryDsn);
  std::string ownIpUrl = std::string(build::kOwnIpUrl);  // empty: no look-up
  std::string identityFile = std::string(build::kIdentityFile);
  std::string osReleaseFile = "/etc/os-release";
  std::string caFile;  // empty: the system's trust store
};

// A sampling rate; sample() is true with probability `rate` (never outside [0, 1]).
struct rateSample {
  double rate = 0;
  bool sample() const;
};

// Withholds a sample of the errors whose text ends with the text of `err`.
struct errHasSuffixRateLimit final : sentryhook::ErrorRateLimiter {
  errHasSuffixRateLimit(qv::Error err, rateSample rs) : err(std::move(err)), rs(rs) {}
  bool IsLimited(const qv::Error& e) override;

  const qv::Error err;
  const rateSample rs;
};

// The hook's limiters: each withholds 1 in 100 of the errors that end with the system's text
// of ENOSPC ("No space left on device") and of EPERM ("Operation not permitted").
std::vector<std::shared_ptr<sentryhook::ErrorRateLimiter>> noisyErrorLimiters();

// The process-wide uniform random source the limiters draw from; safe for concurrent use.
void SeedRandom(uint64_t seed);
// A uniform number in [0, 1).
double RandomFloat64();

// The process-wide scope, created empty on first use.
std::shared_ptr<sentry::Scope> SentryScope();

// The body of a GET of `url` (2-second limit) exactly as sent; the status is not examined.
Result<std::string> getOwnIP(const std::string& url, const std::string& caFile = "");
// The "id" text of the identity file; empty when the file is not such a JSON object. Fails
// only when the file cannot be opened.
Result<std::string> getServerId(const std::string& identityFile);
// The PRETTY_NAME of an os-release file without surrounding double quotes; empty when there
// is none. Fails only when the file cannot be opened.
Result<std::string> getOsRelease(const std::string& osReleaseFile);
// The parsers behind getServerId and getOsRelease.
std::string serverIdFromJson(std::string_view text);
std::string osReleaseName(std::string_view text);

// Builds the client, fills `scope` with the host facts (logging what cannot be found) and
// gives the hook, enabled. Fails with "no client provided" when the client cannot be made.
Result<std::shared_ptr<sentryhook::SentryHook>> NewSentryLogger(
    std::string_view name, std::string_view version, const SentrySetupOptions& opts = {},
    std::shared_ptr<sentry::Scope> scope = SentryScope());

// Process start: builds the hook (or logs "sentry reporting will be disabled: %v" and
// returns null), disables it, adds it to `logger`, seeds the random source.
std::shared_ptr<sentryhook::SentryHook> SetupErrorReporting(std::string_view argv0,
                                                            const SentrySetupOptions& opts,
                                                            log::Logger& logger);
std::shared_ptr<sentryhook::SentryHook> SetupErrorReporting(std::string_view argv0,
                                                            const SentrySetupOptions& opts = {});

// Daemon start (hook may be null: then only the info line when cfg.Sentry disables it): the
// blocklist tags, then the switch by
// cfg.Sentry ("" or "off" disables) with its info line.
void StartErrorReporting(sentryhook::SentryHook* hook, const Config& cfg);
// Daemon stop: flush (at most 150 ms) and disable. Reports still queued stay queued for the
// delivery thread, which lives for the process.
void StopErrorReporting(sentryhook::SentryHook* hook);
// Process end: disable, deliver what is queued for at most `timeout`, then end the delivery
// thread (a delivery under way is cut short).
void CloseErrorReporting(sentryhook::SentryHook* hook, std::chrono::milliseconds timeout);

}  // namespace qv::agent
