#include "agent/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/reporting/sentry.h"
#include "platform/log/log.h"
#include "qv/build_config.h"

namespace qv::agent {

Agent::Agent(AgentOptions opts) : opts_(std::move(opts)), clock_(*opts_.clock) {}

Agent::~Agent() {
  // Start failed or Stop was never called: the process is ending, but threads are still
  // ended and joined before their objects go.
  stopEngine();
  if (db && !retired_) db->SetWhitelists(nullptr, nullptr);
  // Members that own threads (tracker, blocklist statistics) stop and join in their
  // destructors.
  if (logFd_ >= 0) {
    // A successor writes to its own output by now.
    if (!retired_) log::Default().SetOutput(2);
    ::close(logFd_);
  }
}

Status Agent::Start(const Config& config) {
  cfg = &config;
  if (auto s = startLogging(); !s) return s;

  auto opened = opts_.database(*cfg);
  if (!opened) return Fail(opened.error());
  db = *opened;

  if (opts_.stats) opts_.stats->Reconfigure(*cfg);

  wlUser = NewUserWhiteList(cfg->UserLock.WhitelistFileName, clock_);
  wlUserIP = NewUserIPWhiteList(cfg->UserIPLock.WhitelistFileName, clock_);
  db->SetWhitelists(wlUser.get(), wlUserIP.get());

  if (cfg->RBLTimeout > 0) startBlocklists();

  startEngine();
  return startServing();
}

Status Agent::startLogging() {
  if (!cfg->LogFilename.empty()) {
    logFd_ = ::open(cfg->LogFilename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
    if (logFd_ < 0) {
      return Fail(Errorf("log open: {}", SystemError(errno, "open " + cfg->LogFilename)));
    }
  }
  // The predecessor may still be answering, so this generation sets every process-wide
  // setting itself instead of relying on the predecessor's stop to have reset it.
  log::Default().SetOutput(logFd_ >= 0 ? logFd_ : 2);

  StartErrorReporting(opts_.sentryHook, *cfg);

  log::Default().SetLevel(cfg->LogFilename.empty() ? log::Level::kInfo : log::Level::kTrace);

  // The fallback key is compiled into every binary and printed in the documentation, so with
  // it any local user who reaches a socket can sign requests. Said at every start, into the
  // generation's log, until the installation has a key of its own.
  if (cfg->SharedKey == build::kFallbackSharedKey) {
    log::WarnEveryTime(
        "Running on the built-in fallback shared key: any local user who can reach the module "
        "socket can sign requests. Write a random key to the file named by shared_key_file and "
        "reload.");
  }

  auto writer = log::SyslogWriter::Connect(80, "pam_zentrok", opts_.syslogPaths);
  if (writer) {
    syslog = std::move(*writer);
  } else {
    log::Error(fmt::format("new syslog instance: {}", writer.error()), {{"error", writer.error()}});
  }
  return Ok();
}

void Agent::startBlocklists() {
  RBLConfig rc;
  rc.ResolverAddr = cfg->ResolvConf;
  rc.RBLServers = cfg->RBL;
  rc.RequestTimeout = std::chrono::seconds(cfg->RBLTimeout);
  rc.CacheSize = cfg->RBLCacheSize;
  rc.CacheInRBLTimeout = std::chrono::seconds(cfg->RBLCacheTTL);
  rc.CacheNotInRBLTimeout = std::chrono::seconds(60);
  rc.CacheErrorTimeout = std::chrono::seconds(60);
  rbl = NewRBL(std::move(rc), clock_);
  rblStats_ = std::make_unique<RBLStatsLogger>(statRBLCheck, opts_.guard);
}

Status Agent::startServing() {
  auto listeners = opts_.sockets->Acquire({cfg->Socket, cfg->CPanelFtpAuthInSocket});
  if (!listeners) return Fail(Wrap(listeners.error(), "failed to listen on sockets"));
  if (auto s = ModifyDovecotSocket(cfg->Socket, opts_.dovecotGroup); !s) {
    return Fail(Wrap(s.error(), fmt::format("failed to modify dovecot socket {}", cfg->Socket)));
  }
  acceptList = std::move(*listeners);

  if (cfg->IdleTimeout > 0 && IsRunningSystemd(opts_.systemdDir)) {
    Tracker = std::make_unique<ConnTracker>(std::chrono::seconds(cfg->IdleTimeout), clock_);
    Tracker->Start();
  }

  if (auto s = Serve(cfg->Socket, Acceptor::Kind::kModule); !s) {
    return Fail(Errorf("listen: {}", s.error()));
  }
  if (!cfg->CPanelFtpAuthInSocket.empty() && !cfg->CPanelFtpAuthOutSocket.empty() &&
      cfg->CPanelFtpAuthOutTimeout > 0) {
    auto s = Serve(cfg->CPanelFtpAuthInSocket, Acceptor::Kind::kFtp);
    if (!s) return Fail(Errorf("listen: {}", s.error()));
  }
  return Ok();
}

void Agent::endTasks(bool processEnds) {
  StopAccepting();
  drainConnections();
  stopEngine();

  if (Tracker) Tracker->Stop();

  if (rblStats_) rblStats_->Stop();

  // The statistics outlive a generation: at a reload its tables go to the sender without
  // waiting for it.
  if (opts_.stats && processEnds) {
    opts_.stats->Stop();
  } else if (opts_.stats) {
    opts_.stats->HandOver();
  }
}

void Agent::Retire() {
  endTasks(false);
  if (syslog) syslog->Close();
  retired_ = true;
}

Status Agent::Stop(bool processEnds) {
  endTasks(processEnds);

  // The store outlives this generation; its lists do not.
  db->SetWhitelists(nullptr, nullptr);

  if (syslog) syslog->Close();

  StopErrorReporting(opts_.sentryHook);

  log::Default().SetLevel(log::Level::kInfo);
  log::Default().SetOutput(2);
  return Ok();
}

}  // namespace qv::agent
