#include "agent/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/admin/admin.h"
#include "agent/admin/metrics.h"
#include "agent/fleet/service.h"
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

Agent::Agent(AgentOptions options) : opts(std::move(options)), clock(*opts.clock) {}

Agent::~Agent() {
  // Start failed or Stop was never called: the process is ending, but threads are still
  // ended and joined before their objects go.
  dovecotFrontEnd.reset();
  stopAdmin(false);
  if (engine) engine->Stop();
  if (db && !retired) db->SetWhitelists(nullptr, nullptr);
  // Members that own threads (tracker, blocklist statistics) stop and join in their
  // destructors.
  if (logFd >= 0) {
    // A successor writes to its own output by now.
    if (!retired) log::Default().SetOutput(2);
    ::close(logFd);
  }
}

const Event* Agent::IdleSignal() const { return engine ? engine->IdleSignal() : nullptr; }

Status Agent::Start(Database& store, std::shared_ptr<fleet::FleetService> fleet) {
  db = &store;
  fleetService = std::move(fleet);
  recorder.emplace(store, opts.metrics, opts.stats);

  if (opts.stats) opts.stats->Reconfigure(cfg);

  wlUser = NewUserWhiteList(cfg.UserLock.WhitelistFileName, clock);
  wlUserIP = NewUserIPWhiteList(cfg.UserIPLock.WhitelistFileName, clock);
  db->SetWhitelists(wlUser.get(), wlUserIP.get());

  if (cfg.RBLTimeout > 0) startBlocklists();

  frontEndContext = std::make_unique<FrontEndContext>(FrontEndContext{
      .cfg = cfg,
      .clock = clock,
      .guard = opts.guard,
      .db = store,
      .recorder = *recorder,
      .metrics = opts.metrics,
      .iplistSocket = opts.iplistSocket,
      .iplistTimeout = opts.iplistTimeout,
      .iplistSkip = iplistSkip,
      .rbl = rbl.get(),
      .rblStats = statRBLCheck,
  });
  engine = std::make_unique<Engine>(cfg, clock, opts.metrics);
  engine->Start();
  moduleFrontEnd = std::make_unique<ModuleFrontEnd>(*frontEndContext, *engine);
  ftpFrontEnd = std::make_unique<FtpFrontEnd>(*frontEndContext, *engine, syslog.get());
  dovecotFrontEnd = std::make_unique<DovecotFrontEnd>(*frontEndContext, *engine);

  AdminContext ac;
  ac.cfg = &cfg;
  ac.configPath = opts.configPath;
  ac.db = db;
  ac.clock = &clock;
  ac.processStart = opts.processStart;
  ac.generationStart = clock.Now();
  ac.iplistSocket = opts.iplistSocket;
  ac.iplistTimeout = opts.iplistTimeout;
  ac.rblStats = rbl ? &statRBLCheck : nullptr;
  ac.stats = opts.stats;
  ac.sentryHook = opts.sentryHook;
  ac.connectionsOpen = [this] { return engine->OpenConnections(); };
  ac.toIP = [](std::string_view host) { return ToIP(host); };
  ac.fleet = fleetService.get();
  admin = std::make_unique<Admin>(std::move(ac));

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
  adminPool = std::make_unique<ThreadPool>(std::chrono::seconds(30), kAdminWorkers);
  if (auto listener = opts.sockets->AcquireAdmin(cfg.AdminSocket); !listener) {
    log::Error(fmt::format("admin socket: {}", listener.error()), {{"error", listener.error()}});
  } else if (*listener) {
    http::server::LoopServerOptions so;
    so.name = "admin";
    so.maxConnections = static_cast<size_t>(cfg.AdminMaxConnections);
    adminServer = engine->ServeHttp(
        **listener,
        http::server::OffLoop(
            [this, toResponse](const Request& req, const PeerInfo& peer) {
              // Without credentials the peer is nobody this socket serves.
              uid_t uid = peer.cred ? peer.cred->uid : static_cast<uid_t>(-1);
              return toResponse(HandleAdmin({req.method, req.target, req.body}, uid));
            },
            Engine::RunOn(*adminPool)),
        so, *adminPool);
  }
  if (auto listener = opts.sockets->AcquireMetrics(cfg.MetricsListen); !listener) {
    log::Error(fmt::format("metrics listen: {}", listener.error()), {{"error", listener.error()}});
  } else if (*listener) {
    http::server::LoopServerOptions so;
    so.name = "metrics";
    so.maxConnections = static_cast<size_t>(cfg.MetricsMaxConnections);
    metricsServer = engine->ServeHttp(
        **listener,
        http::server::OffLoop(
            [this, toResponse](const Request& req, const PeerInfo&) {
              // The TCP address serves the metrics and nothing else of the admin socket.
              if (req.path != "/metrics") {
                return toResponse({404, "application/json", "{\"error\":\"not found\"}\n", {}, {}});
              }
              return toResponse(HandleAdmin({req.method, req.target, req.body}, ::geteuid()));
            },
            Engine::RunOn(*adminPool)),
        so, *adminPool);
    // The port chosen for ":0" shows only here.
    std::string host = net::SplitHostPort(cfg.MetricsListen)->host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    log::Info("serving metrics", {{"address", fmt::format("{}:{}", host, MetricsPort())}});
  }
  if (opts.metrics) opts.metrics->SetSampler(this, [this] { return sampleMetrics(); });
}

MetricsSample Agent::sampleMetrics() const {
  MetricsSample s;
  if (opts.stats) {
    s.statsSent = opts.stats->Sent();
    s.statsFailed = opts.stats->Failed();
    s.statsDropped = opts.stats->Dropped();
    if (cfg.SendStats) s.statsBreaker = opts.stats->SenderState();
  }
  if (opts.sentryHook) {
    if (auto* q = dynamic_cast<const sentry::QueuedTransport*>(
            opts.sentryHook->client().Options().transport.get())) {
      s.reportsDelivered = q->Delivered();
      s.reportsFailed = q->Failed();
      s.reportsDropped = q->Dropped();
    }
  }
  s.storeBytes = db->StoreBytes();
  s.storeAvailable = !db->UnavailableSince();
  s.outageKeysDropped = db->OutageKeysDropped();
  if (auto keys = db->CountKeysInForce()) {
    for (size_t i = 0; i < keys->size(); ++i) {
      s.keysInForce.emplace_back(KeyKindName(static_cast<KeyKind>(i)), (*keys)[i]);
    }
  }
  s.adminConnections = adminServer ? adminServer->OpenConnections() : 0;
  if (fleetService) {
    s.fleet = fleetService->stats();
    s.fleetOutboxDepth = db->OutboxDepth();
    s.fleetOutboxDropped = db->OutboxDropped();
  }
  return s;
}

uint16_t Agent::MetricsPort() const {
  if (!metricsServer) return 0;
  auto port = net::LocalPort(metricsServer->listener().fd());
  return port ? *port : 0;
}

void Agent::stopAdmin(bool accepting) {
  for (auto* server : {&adminServer, &metricsServer}) {
    if (!*server) continue;
    if (accepting) {
      (*server)->StopAccepting();
    } else {
      (*server)->Stop();
    }
  }
  if (accepting) return;
  // The servers are stopped: no task is left for the pool.
  adminPool.reset();
  if (opts.metrics) opts.metrics->ClearSampler(this);
}

AdminResponse Agent::HandleAdmin(const AdminRequest& req, uid_t peerUid) {
  engine->NoteActivity();
  return Handle(*admin, opts.metrics, req, peerUid, ::geteuid());
}

Status Agent::StartLogging(Config config) {
  cfg = std::move(config);
  if (!cfg.LogFilename.empty()) {
    // Readable by the group (log readers), writable by the daemon alone; an existing file keeps
    // its mode.
    logFd = ::open(cfg.LogFilename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (logFd < 0) {
      return Fail(Errorf("log open: {}", SystemError(errno, "open " + cfg.LogFilename)));
    }
  }
  // The predecessor may still be answering, so this generation sets every process-wide
  // setting itself instead of relying on the predecessor's stop to have reset it.
  log::Default().SetOutput(logFd >= 0 ? logFd : 2);

  StartErrorReporting(opts.sentryHook, cfg);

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

  auto writer = log::SyslogWriter::Connect(80, "pam_zentrok", opts.syslogPaths);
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
  if (Metrics* m = opts.metrics) {
    rc.OnZone = [m](const std::string& zone, ZoneOutcome outcome) {
      m->ZoneLookedUp(zone, outcome);
    };
  }
  rbl = NewRBL(std::move(rc), clock);
  rblStats = std::make_unique<RBLStatsLogger>(statRBLCheck, opts.guard, clock);
}

Status Agent::startServing() {
  auto listeners = opts.sockets->Acquire(cfg.Socket, cfg.CPanelFtpAuthInSocket);
  if (!listeners) return Fail(Wrap(listeners.error(), "failed to listen on sockets"));
  // A handed-over module socket may be bound elsewhere than `socket` says: its own file is the
  // one the dovecot group needs (and the only one there is).
  const std::string& moduleFile = listeners->moduleFile;
  if (auto s = ModifyDovecotSocket(moduleFile, opts.dovecotGroup); !s) {
    return Fail(Wrap(s.error(), fmt::format("failed to modify dovecot socket {}", moduleFile)));
  }
  acceptList = std::move(*listeners);

  // Socket activation starts an idle daemon again for the module and FTP sockets, but nothing
  // does for Dovecot's policy port, and a metrics address is scraped at any time: serving
  // either, the daemon stays up. So it does in a fleet, whose messages keep its store current
  // for the next log-in.
  if (cfg.IdleTimeout > 0 && cfg.DovecotPolicyListen.empty() && cfg.MetricsListen.empty() &&
      cfg.FleetNatsUrls.empty() && IsRunningSystemd(opts.systemdDir)) {
    engine->TrackIdle(std::chrono::seconds(cfg.IdleTimeout), clock);
  }

  if (auto s =
          engine->Serve(cfg.Socket, acceptList.module, Acceptor::Kind::kModule, *moduleFrontEnd);
      !s) {
    return Fail(Errorf("listen: {}", s.error()));
  }
  if (!cfg.CPanelFtpAuthInSocket.empty() && !cfg.CPanelFtpAuthOutSocket.empty() &&
      cfg.CPanelFtpAuthOutTimeout > 0) {
    auto s = engine->Serve(cfg.CPanelFtpAuthInSocket, acceptList.ftp, Acceptor::Kind::kFtp,
                           *ftpFrontEnd);
    if (!s) return Fail(Errorf("listen: {}", s.error()));
  }
  dovecotFrontEnd->Start(opts.policyListeners, opts.dovecotGroup);
  return Ok();
}

void Agent::StopAccepting() {
  // The sockets stay open: connections made from here on wait in their queues for the next
  // generation (or, at the last stop, until the process closes the sockets).
  stopAdmin(true);
  if (dovecotFrontEnd) dovecotFrontEnd->StopAccepting();
  if (engine) engine->StopAccepting();
}

void Agent::endTasks(bool processEnds) {
  StopAccepting();
  if (engine) engine->Drain();
  if (dovecotFrontEnd) dovecotFrontEnd->Stop();
  stopAdmin(false);
  if (engine) {
    engine->Stop();
    engine->StopIdleTracker();
  }

  if (rblStats) rblStats->Stop();

  // The statistics outlive a generation: at a reload its tables go to the sender without
  // waiting for it.
  if (opts.stats && processEnds) {
    opts.stats->Stop();
  } else if (opts.stats) {
    opts.stats->HandOver();
  }
}

void Agent::Retire() {
  endTasks(false);
  if (syslog) syslog->Close();
  retired = true;
}

Status Agent::Stop(bool processEnds) {
  endTasks(processEnds);

  // The store outlives this generation; its lists do not.
  db->SetWhitelists(nullptr, nullptr);

  if (syslog) syslog->Close();

  StopErrorReporting(opts.sentryHook);

  log::Default().SetLevel(log::Level::kInfo);
  log::Default().SetOutput(2);
  return Ok();
}

}  // namespace qv::agent
