/*
 * Connects the daemon's log to error reporting through a hook added to the logger.
 * SetupErrorReporting has NewSentryLogger build a client over a queued transport and put host
 * facts into a scope, then adds the resulting hook in a disabled state. StartErrorReporting later
 * tags the scope with blocklist settings and turns the hook on or off, while StopErrorReporting
 * and CloseErrorReporting quiet and end it. The scope and the random source are process-wide
 * objects that are never destroyed. The limiters given to the hook draw from that random source
 * under its mutex.
 */
#include "agent/reporting/sentry.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

#include "platform/file/file.h"
#include "platform/sentry/client.h"
#include "platform/sentry/http_request.h"
#include "platform/sentry/transport.h"
#include "platform/sync/mutex.h"

namespace qv::agent {
namespace {

constexpr std::chrono::milliseconds kOwnIpTimeout{2000};
constexpr std::chrono::milliseconds kDeliveryTimeout{30000};
// Reports that wait for delivery; while the service does not answer, later ones are dropped.
constexpr size_t kReportQueueCapacity = 100;
constexpr double kNoisyErrorSampleRate = 0.01;

// A default-constructed mt19937_64 starts from a fixed seed, so draws made before SeedRandom
// repeat from one process to the next. Each draw changes the engine's state, hence the mutex even
// for callers that only want a number.
struct RandomSource {
  Mutex mu;
  std::mt19937_64 gen GUARDED_BY(mu);
};

RandomSource& Random() {
  static RandomSource* source = new RandomSource();  // never destroyed: used until exit
  return *source;
}

// Host facts are read whole, a failed read ending the text; only a failed open is an error.
file::ReadOptions HostFact() {
  file::ReadOptions opts;
  opts.endAtReadError = true;
  return opts;
}

// The last element of a path: trailing slashes are dropped, "" gives "." and "/" stays "/".
std::string BaseName(std::string_view path) {
  // Examples: "/usr/sbin/agent//" gives "agent", "///" shrinks to "/" and stays so, and "agent"
  // has no slash and is returned whole.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

void SeedRandom(uint64_t seed) {
  RandomSource& r = Random();
  MutexLock lock(r.mu);
  r.gen.seed(seed);
}

double RandomFloat64() {
  RandomSource& r = Random();
  MutexLock lock(r.mu);
  // The shift keeps the top 53 of 64 bits, as many as a double's significand holds, so the
  // conversion is exact. The largest result is (2^53 - 1) / 2^53, which is still below 1.
  return static_cast<double>(r.gen() >> 11) * 0x1.0p-53;
}

bool rateSample::sample() const {
  // A rate outside the range turns sampling off instead of being clamped: 1.5 gives false every
  // time. The strict comparison below makes the ends exact, since a draw is never below 0 and is
  // always below 1.
  if (rate < 0 || rate > 1) return false;
  return RandomFloat64() < rate;
}

bool errHasSuffixRateLimit::IsLimited(const qv::Error& e) {
  // The suffix is tested first, so an error with another ending neither takes the random source's
  // lock nor uses up a draw. An empty text in `err` would match every error.
  return e.message().ends_with(err.message()) && rs.sample();
}

std::vector<std::shared_ptr<sentryhook::ErrorRateLimiter>> noisyErrorLimiters() {
  // The system's own texts of ENOSPC and EPERM, as every SystemError of them ends.
  return {
      std::make_shared<errHasSuffixRateLimit>(qv::SystemError(ENOSPC, ""),
                                              rateSample{kNoisyErrorSampleRate}),
      std::make_shared<errHasSuffixRateLimit>(qv::SystemError(EPERM, ""),
                                              rateSample{kNoisyErrorSampleRate}),
  };
}

// The shared_ptr itself lives on the heap and is never freed, so its reference keeps the scope
// alive while other statics are destroyed at exit. Callers get a copy that refers to the same
// scope.
std::shared_ptr<sentry::Scope> SentryScope() {
  static auto* scope = new std::shared_ptr<sentry::Scope>(std::make_shared<sentry::Scope>());
  return *scope;
}

Result<std::string> getOwnIP(const std::string& url, const std::string& caFile) {
  sentry::HttpRequest request;
  request.url = url;
  request.timeout = kOwnIpTimeout;
  request.caFile = caFile;
  Result<sentry::HttpResponse> response = sentry::DoHttpRequest(request);
  if (!response) return Fail(response.error());
  return std::move(response->body);
}

std::string serverIdFromJson(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // ends in "" like a valid array would. An "id" that is a number also gives "".
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return "";
  auto id = doc.find("id");
  return id != doc.end() && id->is_string() ? id->get<std::string>() : "";
}

Result<std::string> getServerId(const std::string& identityFile) {
  Result<std::string> text = file::ReadAll(identityFile, HostFact());
  if (!text) return Fail(text.error());
  return serverIdFromJson(*text);
}

std::string osReleaseName(std::string_view text) {
  constexpr std::string_view kKey = "PRETTY_NAME=";
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::string_view value = text.substr(at + kKey.size());
    value = value.substr(0, value.find('\n'));
    // A key with nothing after it is passed over and the search goes on to the next one. A value
    // of two quotes is not empty at this point, so it ends the search and returns "".
    if (value.empty()) continue;
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

Result<std::string> getOsRelease(const std::string& osReleaseFile) {
  Result<std::string> text = file::ReadAll(osReleaseFile, HostFact());
  if (!text) return Fail(text.error());
  return osReleaseName(*text);
}

Result<std::shared_ptr<sentryhook::SentryHook>> NewSentryLogger(
    std::string_view name, std::string_view version, const SentrySetupOptions& opts,
    std::shared_ptr<sentry::Scope> scope) {
  sentry::QueuedTransportOptions queueOptions;
  queueOptions.capacity = kReportQueueCapacity;
  // The "sentry" field matters here: a report about a full queue would itself have to go into that
  // queue.
  queueOptions.onDropped = [](uint64_t total) {
    // Rate-limited by the logger like any repeated warning; "sentry" keeps it off the queue.
    log::Warn("error reports dropped: the delivery queue is full",
              {{"dropped_total", total}, {"sentry", false}});
  };
  // The queue wraps the blocking HTTP sender, so a delivery that takes up to 30 seconds holds up
  // the delivery thread and not the code that logs.
  auto transport = std::make_shared<sentry::QueuedTransport>(
      std::make_shared<sentry::HttpSyncTransport>(
          sentry::HttpTransportOptions{kDeliveryTimeout, opts.caFile}),
      std::move(queueOptions));
  sentry::ClientOptions clientOptions;
  clientOptions.dsn = opts.dsn;
  clientOptions.transport = transport;
  std::shared_ptr<sentry::Client> client;
  if (auto made = sentry::Client::New(std::move(clientOptions))) {
    client = *made;
  } else {
    // A failure here does not return: `client` stays null, the scope is still filled, and
    // NewSentryHook turns the null client into the error the caller sees.
    log::Error(fmt::format("failed to create sentry client: {}", made.error()));
  }

  scope->SetTag("name", std::string(name));
  scope->SetTag("version", std::string(version));

  if (opts.ownIpUrl.empty()) {
    // The look-up is off: the reports go without the address.
  } else if (Result<std::string> ip = getOwnIP(opts.ownIpUrl, opts.caFile); !ip) {
    log::Error(fmt::format("failed to retrieve server IP: {}", ip.error()));
    // The tag then carries the error's text in place of an address, so reports show why it is
    // unknown. An empty body sets no tag.
    scope->SetTag("server_ip", ip.error().message());
  } else if (!ip->empty()) {
    scope->SetTag("server_ip", *ip);
  }

  sentry::User user;
  if (Result<std::string> id = getServerId(opts.identityFile); !id) {
    log::Error(fmt::format("failed to retrieve server ID: {}", id.error()));
    user.id = "N/A";
  } else {
    user.id = id->empty() ? "N/A" : *id;
  }
  scope->SetUser(user);

  if (Result<std::string> os = getOsRelease(opts.osReleaseFile); !os) {
    log::Error(fmt::format("failed to retrieve OS release: {}", os.error()));
  } else if (!os->empty()) {
    scope->SetTag("os.version", *os);
  }

  sentryhook::SentryHookConfiguration config;
  config.ReportLevels = log::Level::kError;
  config.BreadcrumbLevels = log::Level::kInfo;
  config.IncludeErrorBreadcrumb = true;
  config.StacktraceEnable = true;
  config.StacktraceLevel = log::Level::kError;
  config.LimitErrors = noisyErrorLimiters();
  // The scope is moved only now, after its last use above; the tags stay reachable through the
  // hook.
  return sentryhook::NewSentryHook(std::move(client), std::move(scope), std::move(config));
}

std::shared_ptr<sentryhook::SentryHook> SetupErrorReporting(std::string_view argv0,
                                                            const SentrySetupOptions& opts,
                                                            log::Logger& logger) {
  std::shared_ptr<sentryhook::SentryHook> hook;
  auto made = NewSentryLogger(BaseName(argv0), build::kPackageVersion, opts);
  if (!made) {
    log::Error(fmt::format("sentry reporting will be disabled: {}", made.error()),
               {{"error", made.error()}});
  } else {
    hook = *made;
    // Disabling comes before AddHook, so nothing logged between set-up and StartErrorReporting is
    // reported.
    hook->SetEnabled(false);
    logger.AddHook(hook);
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  SeedRandom(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  return hook;
}

std::shared_ptr<sentryhook::SentryHook> SetupErrorReporting(std::string_view argv0,
                                                            const SentrySetupOptions& opts) {
  return SetupErrorReporting(argv0, opts, log::Default());
}

void StartErrorReporting(sentryhook::SentryHook* hook, const Config& cfg) {
  bool off = cfg.Sentry.empty() || cfg.Sentry == "off";
  if (hook == nullptr) {
    // Switched off, error reporting is never set up; say so all the same.
    if (off) log::Info("sentry error reporting is disabled.");
    return;
  }
  // The tags are set before the switch, so the first report after enabling carries them. Two lists
  // give "rbl0" and "rbl1"; with none, "rbl0" is "nil".
  sentry::Scope& scope = hook->scope();
  for (size_t i = 0; i < cfg.RBL.size(); ++i) scope.SetTag(fmt::format("rbl{}", i), cfg.RBL[i]);
  if (cfg.RBL.empty()) scope.SetTag("rbl0", "nil");
  scope.SetTag("rbl_timeout", fmt::format("{}", cfg.RBLTimeout));
  scope.SetTag("rbl_cache_ttl", fmt::format("{}", cfg.RBLCacheTTL));
  scope.SetTag("rbl_cache_size", fmt::format("{}", cfg.RBLCacheSize));
  if (off) {
    hook->SetEnabled(false);
    log::Info("sentry error reporting is disabled.");
  } else {
    hook->SetEnabled(true);
    log::Info("sentry error reporting is enabled.");
  }
}

void StopErrorReporting(sentryhook::SentryHook* hook) {
  if (hook == nullptr) return;
  // Flushing comes first, while the hook is still enabled. The hook stays attached to its logger,
  // and a later StartErrorReporting can enable it again.
  hook->Flush();
  hook->SetEnabled(false);
}

void CloseErrorReporting(sentryhook::SentryHook* hook, std::chrono::milliseconds timeout) {
  if (hook != nullptr) hook->Close(timeout);
}

}  // namespace qv::agent
