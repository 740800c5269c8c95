// quorvane-pam: process entry. Reads the command line, answers --help, --version and -t
// there, else wires the process-wide parts from the build settings and hands over to the
// Process and its run loop.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/admin/metrics.h"
#include "agent/agent.h"
#include "agent/build_info.h"
#include "agent/config.h"
#include "agent/process.h"
#include "agent/reporting/sentry.h"
#include "agent/reporting/sentryhook/sentry_hook.h"
#include "agent/reporting/stats.h"
#include "agent/signal_queue.h"
#include "agent/start_check.h"
#include "agent/watchdog/watchdog.h"
#include "agent/wire/request.h"
#include "platform/flag/flag.h"
#include "platform/log/log.h"
#include "qv/build_config.h"

namespace qv::agent {
namespace {

// How long the process end waits for queued error reports.
constexpr std::chrono::milliseconds kFinalReportFlush{2000};

// The outside endpoints and paths of the daemon: the build settings unless a command-line
// option names others (staging, the daemon-level tests). Set once by main, before anything
// reaches outside.
struct Endpoints {
  std::string watchdogFile = std::string(build::kWatchdogFile);
  std::string agentCommand = std::string(build::kAgentBin);
  std::string iplistSocket = std::string(build::kVexdSocket);
  std::string iplistTimeoutMs;  // empty: the built-in bound
  std::string statsUrl = SendMessageAPIOptions().baseURL;
  std::string identityFile = std::string(build::kIdentityFile);
  std::string sentryDsn = SentrySetupOptions().dsn;
  std::string ownIpUrl = SentrySetupOptions().ownIpUrl;
  std::string caFile;  // empty: the system's certificate store
  std::string systemdDir = AgentOptions().systemdDir;
  std::string syslogSocket;  // empty: the usual system-log sockets
  std::string dovecotGroup = AgentOptions().dovecotGroup;

  void Register(flag::FlagSet& flags) {
    flags.String("watchdog-file", &watchdogFile, "failure watchdog file");
    flags.String("agent-command", &agentCommand,
                 "suite agent command that switches FTP protection off");
    flags.String("vexd-socket", &iplistSocket, "IP-list daemon socket");
    flags.String("vexd-timeout-ms", &iplistTimeoutMs, "bound of one IP-list daemon exchange (ms)");
    flags.String("stats-url", &statsUrl, "statistics API origin");
    flags.String("identity-file", &identityFile, "the suite's identity file");
    flags.String("sentry-dsn", &sentryDsn, "error-reporting endpoint");
    flags.String("own-ip-url", &ownIpUrl, "own public address service");
    flags.String("ca-file", &caFile,
                 "certificate authorities trusted for HTTPS instead of the system's");
    flags.String("systemd-dir", &systemdDir, "directory whose presence means booted with systemd");
    flags.String("syslog-socket", &syslogSocket, "system-log socket (default: the usual ones)");
    flags.String("dovecot-group", &dovecotGroup, "group that gets the module socket");
  }

  AgentOptions Agent(sentryhook::SentryHook* hook, Stats* stats) const {
    AgentOptions opts;
    opts.guard = failureWatchdog().Guard();
    opts.systemdDir = systemdDir;
    opts.dovecotGroup = dovecotGroup;
    if (!syslogSocket.empty()) opts.syslogPaths = {syslogSocket};
    opts.iplistSocket = iplistSocket;
    int64_t ms = 0;
    const char* end = iplistTimeoutMs.data() + iplistTimeoutMs.size();
    if (auto [p, ec] = std::from_chars(iplistTimeoutMs.data(), end, ms);
        !iplistTimeoutMs.empty() && ec == std::errc() && p == end && ms > 0) {
      opts.iplistTimeout = std::chrono::milliseconds(ms);
    }
    opts.stats = stats;
    opts.sentryHook = hook;
    return opts;
  }

  SendMessageAPIOptions StatsApi() const {
    SendMessageAPIOptions opts;
    opts.baseURL = statsUrl;
    opts.caFile = caFile;
    opts.identityFile = identityFile;
    return opts;
  }

  SentrySetupOptions Sentry() const {
    SentrySetupOptions opts;
    opts.dsn = sentryDsn;
    opts.ownIpUrl = ownIpUrl;
    opts.identityFile = identityFile;
    opts.caFile = caFile;
    return opts;
  }
};

}  // namespace
}  // namespace qv::agent

int main(int argc, char** argv) {
  using namespace qv;
  std::signal(SIGPIPE, SIG_IGN);
  // Threads may still run on a fatal exit; leave without running static destructors.
  log::Default().SetExitFunc([](int status) { std::_Exit(status); });

  // The command line first: nothing reaches outside before it is read.
  std::string config_path(build::kConfigFile);
  bool check = false;
  bool version = false;
  agent::Endpoints endpoints;
  std::string program = argc > 0 ? argv[0] : "quorvane-pam";
  flag::FlagSet flags(program);
  flags.String("f", &config_path, "ini file path");
  flags.Bool("t", &check,
             "check the configuration as a start would (files, key files, sockets, listeners, "
             "lists), print every problem as fatal or a warning and exit (0: clean, 1: the daemon "
             "would not start, 3: warnings only)");
  flags.Bool("version", &version, "print the version and the build settings and exit");
  endpoints.Register(flags);
  std::string err;
  switch (flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), err)) {
    case flag::ParseOutcome::kHelp:
      std::fputs(err.c_str(), stdout);
      return 0;
    case flag::ParseOutcome::kError:
      std::fputs(err.c_str(), stderr);
      return 2;
    case flag::ParseOutcome::kOk:
      break;
  }
  if (version) {
    std::fputs(agent::VersionText("quorvane-pam").c_str(), stdout);
    return 0;
  }
  if (check) return agent::CheckConfig(config_path, endpoints.dovecotGroup);

  // Before any thread starts: every thread inherits the blocked stop and reload signals.
  agent::SignalQueue signals;

  const std::string agent_command = endpoints.agentCommand;
  agent::failureWatchdog().SetDefaults(endpoints.watchdogFile, [agent_command] {
    return agent::disableFtpIntegration(agent_command);
  });

  // Process-wide state: the two pre-encoded replies; error reporting once a configuration
  // asks for it.
  agent::ResponseOK();
  agent::ResponseFailure();
  std::shared_ptr<agent::sentryhook::SentryHook> hook;
  bool setUp = false;  // tried once; a failed set-up is not retried at every reload
  auto errorReporting = [&](const agent::Config& cfg) -> agent::sentryhook::SentryHook* {
    if (setUp || cfg.Sentry.empty() || cfg.Sentry == "off") return hook.get();
    setUp = true;
    agent::SentrySetupOptions sentry = endpoints.Sentry();
    if (!cfg.OwnIpLookup) sentry.ownIpUrl.clear();
    hook = agent::SetupErrorReporting(program, sentry);
    if (!hook) return nullptr;
    // A fatal exit gives the fatal entry's report a bounded chance to leave.
    log::Default().SetExitFunc([h = hook](int status) {
      agent::CloseErrorReporting(h.get(), agent::kFinalReportFlush);
      std::_Exit(status);
    });
    return hook.get();
  };

  // The statistics live for the process; each generation reconfigures them.
  agent::Stats stats(agent::Config{}, agent::NewSendMessageAPI(endpoints.StatsApi()), RealClock(),
                     agent::failureWatchdog().Guard());

  // The metrics live for the process too, so that their counters survive reloads.
  agent::Metrics metrics;
  agent::AgentOptions agentOptions = endpoints.Agent(nullptr, &stats);
  agentOptions.metrics = &metrics;
  agentOptions.configPath = config_path;
  agentOptions.processStart = RealClock().Now();

  agent::Process process({.configPath = config_path,
                          .agent = std::move(agentOptions),
                          .errorReporting = errorReporting});
  // The run loop's guard: with the watchdog enabled a fatal error is recorded and ends the
  // process abnormally; with it disabled the error is absorbed and the process exits 0.
  int status = 0;
  agent::RunGuarded(agent::failureWatchdog().Guard(), [&] { status = process.Run(signals); });
  // Bounded, and already done when the last generation stopped normally.
  stats.Stop();
  agent::CloseErrorReporting(hook.get(), agent::kFinalReportFlush);
  return status;
}
