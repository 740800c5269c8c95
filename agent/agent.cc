#include "agent/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/admin/admin.h"
#include "agent/admin/metrics.h"
#include "agent/lists/whitelist.h"
#include "agent/reporting/sentry.h"
#include "agent/reporting/stats.h"
#include "agent/serving/address.h"
#include "agent/serving/cpanel.h"
#include "agent/serving/dovecot.h"
#include "agent/serving/front_end.h"
#include "agent/serving/loops.h"
#include "agent/serving/module.h"
#include "agent/store/database.h"
#include "platform/http/loop_server.h"
#include "platform/log/log.h"
#include "platform/log/syslog.h"
#include "platform/net/tcp.h"
#include "platform/sentry/transport.h"
#include "qv/build_config.h"

namespace qv::agent {
namespace {

// Admin and metrics requests answered at once; more wait in order. A status that waits on a
// hung IP-list daemon holds one of them for its deadline.
constexpr size_t kAdminWorkers = 4;

}  // namespace

Agent::Agent(AgentOptions opts) : opts_(std::move(opts)), clock_(*opts_.clock) {}

Agent::~Agent() {
  // Start failed or Stop was never called: the process is ending, but threads are still
  // ended and joined before their objects go.
  dovecot_.reset();
  stopAdmin(false);
  if (engine_) engine_->Stop();
  if (db && !retired_) db->SetWhitelists(nullptr, nullptr);
  // Members that own threads (tracker, blocklist statistics) stop and join in their
  // destructors.
  if (logFd_ >= 0) {
    // A successor writes to its own output by now.
    if (!retired_) log::Default().SetOutput(2);
    ::close(logFd_);
  }
}

const Event* Agent::IdleSignal() const { return engine_ ? engine_->IdleSignal() : nullptr; }

Status Agent::Start(Database& store) {
  db = &store;
  recorder_.emplace(store, opts_.metrics, opts_.stats);

  if (opts_.stats) opts_.stats->Reconfigure(cfg);

  wlUser = NewUserWhiteList(cfg.UserLock.WhitelistFileName, clock_);
  wlUserIP = NewUserIPWhiteList(cfg.UserIPLock.WhitelistFileName, clock_);
  db->SetWhitelists(wlUser.get(), wlUserIP.get());

  if (cfg.RBLTimeout > 0) startBlocklists();

  frontEndContext_ = std::make_unique<FrontEndContext>(FrontEndContext{
      .cfg = cfg,
      .clock = clock_,
      .guard = opts_.guard,
      .db = store,
      .recorder = *recorder_,
      .metrics = opts_.metrics,
      .iplistSocket = opts_.iplistSocket,
      .iplistTimeout = opts_.iplistTimeout,
      .iplistSkip = iplistSkip_,
      .rbl = rbl.get(),
      .rblStats = statRBLCheck,
  });
  engine_ = std::make_unique<Engine>(cfg, clock_, opts_.metrics);
  engine_->Start();
  module_ = std::make_unique<ModuleFrontEnd>(*frontEndContext_, *engine_);
  ftp_ = std::make_unique<FtpFrontEnd>(*frontEndContext_, *engine_, syslog.get());
  dovecot_ = std::make_unique<DovecotFrontEnd>(*frontEndContext_, *engine_);

  AdminContext ac;
  ac.cfg = &cfg;
  ac.configPath = opts_.configPath;
  ac.db = db;
  ac.clock = &clock_;
  ac.processStart = opts_.processStart;
  ac.generationStart = clock_.Now();
  ac.iplistSocket = opts_.iplistSocket;
  ac.iplistTimeout = opts_.iplistTimeout;
  ac.rblStats = rbl ? &statRBLCheck : nullptr;
  ac.stats = opts_.stats;
  ac.sentryHook = opts_.sentryHook;
  ac.connectionsOpen = [this] { return engine_->OpenConnections(); };
  ac.toIP = [](std::string_view host) { return ToIP(host); };
  admin_ = std::make_unique<Admin>(std::move(ac));

  if (auto s = startServing(); !s) return s;
  startAdmin();
  return Ok();
}

void Agent::startAdmin() {
  using http::server::PeerInfo;
  using http::server::Request;
  using http::server::Response;
  auto toResponse = [](AdminResponse r) {
    Response out;
    out.status = r.status;
    out.contentType = std::move(r.contentType);
    out.headers = std::move(r.headers);
    out.body = std::move(r.body);
    out.stream = std::move(r.stream);
    return out;
  };
  adminPool_ = std::make_unique<ThreadPool>(std::chrono::seconds(30), kAdminWorkers);
  if (auto listener = opts_.sockets->AcquireAdmin(cfg.AdminSocket); !listener) {
    log::Error(fmt::format("admin socket: {}", listener.error()), {{"error", listener.error()}});
  } else if (*listener) {
    http::server::LoopServerOptions so;
    so.name = "admin";
    so.maxConnections = static_cast<size_t>(cfg.AdminMaxConnections);
    adminServer_ = engine_->ServeHttp(
        **listener,
        http::server::OffLoop(
            [this, toResponse](const Request& req, const PeerInfo& peer) {
              // Without credentials the peer is nobody this socket serves.
              uid_t uid = peer.cred ? peer.cred->uid : static_cast<uid_t>(-1);
              return toResponse(HandleAdmin({req.method, req.target, req.body}, uid));
            },
            Engine::RunOn(*adminPool_)),
        so, *adminPool_);
  }
  if (auto listener = opts_.sockets->AcquireMetrics(cfg.MetricsListen); !listener) {
    log::Error(fmt::format("metrics listen: {}", listener.error()), {{"error", listener.error()}});
  } else if (*listener) {
    http::server::LoopServerOptions so;
    so.name = "metrics";
    so.maxConnections = static_cast<size_t>(cfg.MetricsMaxConnections);
    metricsServer_ = engine_->ServeHttp(
        **listener,
        http::server::OffLoop(
            [this, toResponse](const Request& req, const PeerInfo&) {
              // The TCP address serves the metrics and nothing else of the admin socket.
              if (req.path != "/metrics") {
                return toResponse({404, "application/json", "{\"error\":\"not found\"}\n", {}, {}});
              }
              return toResponse(HandleAdmin({req.method, req.target, req.body}, ::geteuid()));
            },
            Engine::RunOn(*adminPool_)),
        so, *adminPool_);
    // The port chosen for ":0" shows only here.
    std::string host = net::SplitHostPort(cfg.MetricsListen)->host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    log::Info("serving metrics", {{"address", fmt::format("{}:{}", host, MetricsPort())}});
  }
  if (opts_.metrics) opts_.metrics->SetSampler(this, [this] { return sampleMetrics(); });
}

MetricsSample Agent::sampleMetrics() const {
  MetricsSample s;
  if (opts_.stats) {
    s.statsSent = opts_.stats->Sent();
    s.statsFailed = opts_.stats->Failed();
    s.statsDropped = opts_.stats->Dropped();
    if (cfg.SendStats) s.statsBreaker = opts_.stats->SenderState();
  }
  if (opts_.sentryHook) {
    if (auto* q = dynamic_cast<const sentry::QueuedTransport*>(
            opts_.sentryHook->client().Options().transport.get())) {
      s.reportsDelivered = q->Delivered();
      s.reportsFailed = q->Failed();
      s.reportsDropped = q->Dropped();
    }
  }
  s.storeBytes = db->StoreBytes();
  s.storeAvailable = !db->UnavailableSince();
  s.outageKeysDropped = db->OutageKeysDropped();
  s.adminConnections = adminServer_ ? adminServer_->OpenConnections() : 0;
  return s;
}

uint16_t Agent::MetricsPort() const {
  if (!metricsServer_) return 0;
  auto port = net::LocalPort(metricsServer_->listener().fd());
  return port ? *port : 0;
}

void Agent::stopAdmin(bool accepting) {
  for (auto* server : {&adminServer_, &metricsServer_}) {
    if (!*server) continue;
    if (accepting) {
      (*server)->StopAccepting();
    } else {
      (*server)->Stop();
    }
  }
  if (accepting) return;
  // The servers are stopped: no task is left for the pool.
  adminPool_.reset();
  if (opts_.metrics) opts_.metrics->ClearSampler(this);
}

AdminResponse Agent::HandleAdmin(const AdminRequest& req, uid_t peerUid) {
  engine_->NoteActivity();
  return Handle(*admin_, opts_.metrics, req, peerUid, ::geteuid());
}

Status Agent::StartLogging(Config config) {
  cfg = std::move(config);
  if (!cfg.LogFilename.empty()) {
    // Readable by the group (log readers), writable by the daemon alone; an existing file keeps
    // its mode.
    logFd_ = ::open(cfg.LogFilename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (logFd_ < 0) {
      return Fail(Errorf("log open: {}", SystemError(errno, "open " + cfg.LogFilename)));
    }
  }
  // The predecessor may still be answering, so this generation sets every process-wide
  // setting itself instead of relying on the predecessor's stop to have reset it.
  log::Default().SetOutput(logFd_ >= 0 ? logFd_ : 2);

  StartErrorReporting(opts_.sentryHook, cfg);

  log::Default().SetLevel(cfg.LogFilename.empty() ? log::Level::kInfo : log::Level::kTrace);

  // The fallback key is compiled into every binary and printed in the documentation, so with
  // it any local user who reaches a socket can sign requests. Said at every start, into the
  // generation's log, until the installation has a key of its own.
  if (cfg.SharedKey == build::kFallbackSharedKey) {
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
  rc.ResolverAddr = cfg.ResolvConf;
  rc.RBLServers = cfg.RBL;
  rc.RequestTimeout = std::chrono::seconds(cfg.RBLTimeout);
  rc.CacheSize = cfg.RBLCacheSize;
  rc.CacheInRBLTimeout = std::chrono::seconds(cfg.RBLCacheTTL);
  rc.CacheNotInRBLTimeout = std::chrono::seconds(60);
  rc.CacheErrorTimeout = std::chrono::seconds(60);
  rc.RefusalIsListing = cfg.RBLRefusalIsListing;
  if (Metrics* m = opts_.metrics) {
    rc.OnZone = [m](const std::string& zone, ZoneOutcome outcome) {
      m->ZoneLookedUp(zone, outcome);
    };
  }
  rbl = NewRBL(std::move(rc), clock_);
  rblStats_ = std::make_unique<RBLStatsLogger>(statRBLCheck, opts_.guard, clock_);
}

Status Agent::startServing() {
  auto listeners = opts_.sockets->Acquire(cfg.Socket, cfg.CPanelFtpAuthInSocket);
  if (!listeners) return Fail(Wrap(listeners.error(), "failed to listen on sockets"));
  // A handed-over module socket may be bound elsewhere than `socket` says: its own file is the
  // one the dovecot group needs (and the only one there is).
  const std::string& moduleFile = listeners->moduleFile;
  if (auto s = ModifyDovecotSocket(moduleFile, opts_.dovecotGroup); !s) {
    return Fail(Wrap(s.error(), fmt::format("failed to modify dovecot socket {}", moduleFile)));
  }
  acceptList = std::move(*listeners);

  // Socket activation starts an idle daemon again for the module and FTP sockets, but nothing
  // does for Dovecot's policy port, and a metrics address is scraped at any time: serving
  // either, the daemon stays up.
  if (cfg.IdleTimeout > 0 && cfg.DovecotPolicyListen.empty() && cfg.MetricsListen.empty() &&
      IsRunningSystemd(opts_.systemdDir)) {
    engine_->TrackIdle(std::chrono::seconds(cfg.IdleTimeout), clock_);
  }

  if (auto s = engine_->Serve(cfg.Socket, acceptList.module, Acceptor::Kind::kModule, *module_);
      !s) {
    return Fail(Errorf("listen: {}", s.error()));
  }
  if (!cfg.CPanelFtpAuthInSocket.empty() && !cfg.CPanelFtpAuthOutSocket.empty() &&
      cfg.CPanelFtpAuthOutTimeout > 0) {
    auto s = engine_->Serve(cfg.CPanelFtpAuthInSocket, acceptList.ftp, Acceptor::Kind::kFtp, *ftp_);
    if (!s) return Fail(Errorf("listen: {}", s.error()));
  }
  dovecot_->Start(opts_.policyListeners, opts_.dovecotGroup);
  return Ok();
}

void Agent::StopAccepting() {
  // The sockets stay open: connections made from here on wait in their queues for the next
  // generation (or, at the last stop, until the process closes the sockets).
  stopAdmin(true);
  if (dovecot_) dovecot_->StopAccepting();
  if (engine_) engine_->StopAccepting();
}

void Agent::endTasks(bool processEnds) {
  StopAccepting();
  if (engine_) engine_->Drain();
  if (dovecot_) dovecot_->Stop();
  stopAdmin(false);
  if (engine_) {
    engine_->Stop();
    engine_->StopIdleTracker();
  }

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
