// quorvane-pam: process entry. Wires the process-wide parts from the build settings and the
// environment, then hands over to the Process and its run loop.
#include <fmt/format.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/process.h"
#include "agent/reporting/sentry.h"
#include "agent/reporting/sentryhook/sentry_hook.h"
#include "agent/reporting/stats.h"
#include "agent/serving/request.h"
#include "agent/serving/signal_queue.h"
#include "agent/watchdog/watchdog.h"
#include "platform/flag/flag.h"
#include "platform/log/log.h"
#include "qv/build_config.h"

namespace qv::agent {
namespace {

// How long the process end waits for queued error reports.
constexpr std::chrono::milliseconds kFinalReportFlush{2000};

// Build-time endpoints and paths may be replaced through the environment (tests, staging).
std::string EnvOr(const char* name, std::string_view def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(def);
}

AgentOptions OptionsFromEnvironment(sentryhook::SentryHook* hook, Stats* stats) {
  AgentOptions opts;
  opts.guard = failureWatchdog().Guard();
  opts.systemdDir = EnvOr("QV_SYSTEMD_DIR", opts.systemdDir);
  opts.dovecotGroup = EnvOr("QV_DOVECOT_GROUP", opts.dovecotGroup);
  if (const char* p = std::getenv("QV_SYSLOG_SOCKET"); p && *p) opts.syslogPaths = {p};
  opts.vexdSocket = EnvOr("QV_VEXD_SOCKET", opts.vexdSocket);
  opts.stats = stats;
  opts.sentryHook = hook;
  return opts;
}

SendMessageAPIOptions StatsApiOptionsFromEnvironment() {
  SendMessageAPIOptions opts;
  opts.baseURL = EnvOr("QV_STATS_URL", opts.baseURL);
  opts.caFile = EnvOr("QV_CA_FILE", opts.caFile);
  opts.identityFile = EnvOr("QV_IDENTITY_FILE", opts.identityFile);
  return opts;
}

SentrySetupOptions SentryOptionsFromEnvironment() {
  SentrySetupOptions opts;
  opts.dsn = EnvOr("QV_SENTRY_DSN", opts.dsn);
  opts.ownIpUrl = EnvOr("QV_OWN_IP_URL", opts.ownIpUrl);
  opts.identityFile = EnvOr("QV_IDENTITY_FILE", opts.identityFile);
  opts.caFile = EnvOr("QV_CA_FILE", opts.caFile);
  return opts;
}

}  // namespace
}  // namespace qv::agent

int main(int argc, char** argv) {
  using namespace qv;
  std::signal(SIGPIPE, SIG_IGN);

  const std::string agent_bin = agent::EnvOr("QV_AGENT_BIN", build::kAgentBin);
  agent::failureWatchdog().SetDefaults(
      agent::EnvOr("QV_WATCHDOG_FILE", build::kWatchdogFile),
      [agent_bin] { return agent::disableFtpIntegration(agent_bin); });

  // Process-wide state: the two pre-encoded replies and error reporting.
  agent::ResponseOK();
  agent::ResponseFailure();
  std::shared_ptr<agent::sentryhook::SentryHook> hook = agent::SetupErrorReporting(
      argc > 0 ? argv[0] : "quorvane-pam", agent::SentryOptionsFromEnvironment());
  // Threads may still run on a fatal exit; leave without running static destructors, once the
  // fatal entry's report has had a bounded chance to leave.
  log::Default().SetExitFunc([hook](int status) {
    agent::CloseErrorReporting(hook.get(), agent::kFinalReportFlush);
    std::_Exit(status);
  });

  std::string config_path(build::kConfigFile);
  std::string program = argc > 0 ? argv[0] : "quorvane-pam";
  flag::FlagSet flags(program);
  flags.String("f", &config_path, "ini file path");
  std::string err;
  switch (flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), err)) {
    case flag::ParseOutcome::kHelp:
      std::fputs(err.c_str(), stderr);
      agent::CloseErrorReporting(hook.get(), agent::kFinalReportFlush);
      return 0;
    case flag::ParseOutcome::kError:
      std::fputs(err.c_str(), stderr);
      agent::CloseErrorReporting(hook.get(), agent::kFinalReportFlush);
      return 2;
    case flag::ParseOutcome::kOk:
      break;
  }

  // The statistics live for the process; each generation reconfigures them.
  agent::Stats stats(agent::Config{},
                     agent::NewSendMessageAPI(agent::StatsApiOptionsFromEnvironment()), RealClock(),
                     agent::failureWatchdog().Guard());

  agent::SignalQueue signals;
  agent::Process process(
      {.configPath = config_path, .agent = agent::OptionsFromEnvironment(hook.get(), &stats)});
  // The run loop's guard: with the watchdog enabled a fatal error is recorded and ends the
  // process abnormally; with it disabled the error is absorbed and the process exits 0.
  int status = 0;
  agent::RunGuarded(agent::failureWatchdog().Guard(), [&] { status = process.Run(signals); });
  // Bounded, and already done when the last generation stopped normally.
  stats.Stop();
  agent::CloseErrorReporting(hook.get(), agent::kFinalReportFlush);
  return status;
}
