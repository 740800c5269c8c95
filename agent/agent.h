// Agent: everything one configuration generation owns — the configuration, the log file, the
// system-log writer, the whitelists, the blocklist checker, the serving engine (event loops
// owning the accepted connections, module and FTP, and deciding their requests, a pool for what
// waits on name servers), the Dovecot policy, admin and metrics servers on the same loops and
// the idle tracker. The lock database, the listening sockets, the statistics and error
// reporting belong to the process and are lent to the generation. Start and Stop run on the run
// loop's thread; requests are decided on the loops (and those threads) and share the Agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/admin/admin.h"
#include "agent/admin/metrics.h"
#include "agent/config.h"
#include "agent/decision/decision.h"
#include "agent/decision/rbl.h"
#include "agent/lists/iplist/iplist_client.h"
#include "agent/lists/whitelist.h"
#include "agent/reporting/stats.h"
#include "agent/serving/conn_tracker.h"
#include "agent/serving/dovecot_policy.h"
#include "agent/serving/engine.h"
#include "agent/socket.h"
#include "agent/store/database.h"
#include "agent/watchdog/task_guard.h"
#include "agent/wire/cpanel_msg.h"
#include "agent/wire/request.h"
#include "platform/clock/clock.h"
#include "platform/http/loop_server.h"
#include "platform/log/syslog.h"
#include "platform/loop/event_loop.h"
#include "platform/net/unix.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread_pool.h"
#include "platform/sync/wait_group.h"
#include "qv/build_config.h"

namespace qv::agent::sentryhook {
class SentryHook;
}

namespace qv::agent {

// Seams of a generation: what production takes from the build settings and the system, and
// tests replace.
struct AgentOptions {
  const Clock* clock = &RealClock();
  TaskGuard guard;  // the failure watchdog's guard for every long-lived task
  std::string systemdDir = "/run/systemd/system";
  std::string dovecotGroup = "dovecot";  // the group given the module socket when it exists
  std::vector<std::string> syslogPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  std::string iplistSocket = std::string(build::kVexdSocket);
  std::chrono::milliseconds iplistTimeout = iplist::kQueryTimeout;
  Stats* stats = nullptr;  // the process's statistics, reconfigured by each generation
  sentryhook::SentryHook* sentryHook = nullptr;  // absent when error reporting failed to set up
  // What the process lends every generation: its listening sockets (its store comes with
  // Start). Must outlive the Agent.
  SocketSet* sockets = nullptr;
  // The process's Dovecot policy listeners; null: the generation keeps its own.
  PolicyListenerSet* policyListeners = nullptr;
  // The administrator's side: the process's metrics (null: none), and what the status shows.
  Metrics* metrics = nullptr;
  std::string configPath;
  std::chrono::system_clock::time_point processStart;
};

// The client address text of a host: an address literal unchanged, a host name resolved to its
// first address, empty when nothing resolves.
std::string ToIP(std::string_view host);
// Whether ToIP gives `host` back unchanged without a look-up (empty or an address literal).
bool IsAddressLiteral(std::string_view host);

class Agent : private PolicyBackend {
 public:
  // The peer's process name, looked up when first called.
  using PeerName = std::function<const std::string&()>;

  explicit Agent(AgentOptions opts = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start in two steps, the process opening or reconfiguring its store for `cfg` in between:
  // StartLogging keeps `cfg` (which must outlive the Agent) and sets up the generation's log
  // file, error reporting, level and system log, so that what the store says while it opens,
  // and a failure to open it, are logged there; Start then serves with the process's `db`,
  // which must outlive the Agent.
  Status StartLogging(const Config& cfg);
  Status Start(Database& db);
  // Stops accepting on the loops; the sockets keep listening and queue new connections for the next
  // generation. The connections already accepted are served on. Idempotent.
  void StopAccepting();
  // `processEnds`: the last generation, which also lets the process's statistics deliver what
  // they hold (bounded) while its log file is still open.
  Status Stop(bool processEnds = false);
  // Stop for a generation whose successor already serves: answers what its connections read
  // and waits for its tasks, hands its statistics over, and leaves the process-wide logger,
  // error reporting and the store's lists to the successor. May run on any one thread.
  void Retire();

  // The idle tracker's Done signal, or null when idle exit is off.
  const Event* IdleSignal() const { return Tracker ? &Tracker->Done() : nullptr; }

  // The next request number (the first is 1; wraps at 2^32).
  uint32_t RequestId() { return requestId.fetch_add(1, std::memory_order_relaxed) + 1; }

  // The reply bytes for a verified module request, or nullopt when none is sent.
  std::optional<std::string> ProcessModuleRequest(const PeerName& procName, const Request& req);
  void WriteStat(bool success, std::string_view name, std::string_view ip, std::string_view user,
                 std::string_view detail) {
    if (opts_.stats) opts_.stats->WriteStat(success, name, ip, user, detail);
  }
  // Counts `n` recorded outcomes into the metrics, whether statistics are sent or not.
  void countRecorded(bool success, size_t n = 1) {
    if (!opts_.metrics) return;
    for (size_t i = 0; i < n; ++i) opts_.metrics->Recorded(success);
  }
  bool StatsRecord(std::string_view ip) const { return opts_.stats && opts_.stats->Records(ip); }

  // One request on the admin socket, from a peer with `peerUid`; counts as activity for the
  // idle tracker. Safe from any thread while the Agent serves.
  AdminResponse HandleAdmin(const AdminRequest& req, uid_t peerUid) EXCLUDES(connListLock);
  // The port the metrics are served on, 0 when they are not.
  uint16_t MetricsPort() const;

 private:
  friend class Acceptor;
  friend class FtpConn;
  friend class ModuleConn;

  // Starts accepting on `listener` (the one of `path`) on every loop: "no listener at %s "
  // without one.
  Status Serve(const std::string& path, net::Listener* listener, Acceptor::Kind kind);
  // Starts the loops and the wait pool; stopEngine closes what is still open and ends them.
  void startEngine();
  void stopEngine() EXCLUDES(connListLock);
  // Runs `fn` on every loop and waits for it.
  void onEachLoop(const std::function<void(ServingLoop&)>& fn);
  // An HTTP server for `listener` on the engine's loops, started; `pool` makes the pieces of
  // streamed bodies.
  std::unique_ptr<http::server::LoopServer> serveHttp(net::Listener& listener,
                                                      http::server::AsyncHandler handler,
                                                      http::server::LoopServerOptions options,
                                                      ThreadPool& pool);
  // `fn` run by `pool`.
  static http::server::Executor runOn(ThreadPool& pool);
  // The registry of open connections (module and FTP alike), which the idle tracker follows.
  void connOpened(SocketKind kind) EXCLUDES(connListLock);
  void connClosed(SocketKind kind) EXCLUDES(connListLock);
  // A module request read on `conn` (loop thread): decoded and verified there, its IP-list
  // query made there, and decided there unless it waits on name servers.
  void startModuleRequest(const std::shared_ptr<ModuleConn>& conn, std::string_view data);
  enum class NextStep { kClose, kAskIplist, kDecideCheck, kDecide };
  // The steps that wait on nothing: number, log, decode, signature; for a check of an address
  // also the IP-list answer when it is known without asking (`white`).
  NextStep openModuleRequest(ModuleConn& conn, std::string_view data, ModuleReply& out,
                             std::optional<Result<bool>>& white);
  // The rest of a request that openModuleRequest left to the decision.
  ModuleReply decideModuleRequest(ModuleConn& conn, ModuleReply pending);
  // The IP-list answer for `ip` known without asking the daemon (see AnswerWithoutAsking), or
  // the failure it is skipped with; nullopt when it must be asked.
  std::optional<Result<bool>> knownIplistAnswer(const std::string& ip) const;
  // Runs `work` on the connection's loop (the caller) and hands it the reply.
  void onLoop(const std::shared_ptr<ModuleConn>& conn, const std::function<ModuleReply()>& work);
  // Runs `work` on the wait pool, writes what it can of the reply there, and gives the rest
  // back to the connection's loop.
  void offLoop(std::shared_ptr<ModuleConn> conn, std::function<ModuleReply()> work);
  // Whether a check of `ip` would wait for the blocklists' name server.
  bool waitsOnNameServers(const std::string& ip) const;
  // The loop's resolver for the blocklists' name server; null when it cannot be asked from a
  // loop. Loop thread only.
  dns::LoopResolver* loopResolver(ServingLoop& sl);
  // The second half of a check whose IP-list answer is known: decided on the loop, after the
  // blocklists were asked without blocking when they must be (on the wait pool when the loop
  // cannot ask them).
  void decideCheck(const std::shared_ptr<ModuleConn>& conn, ModuleReply pending,
                   Result<bool> white);
  // A check's reply from the IP-list answer `white`, logged as every reply.
  // `listed`: the blocklists' answer when they were asked already.
  ModuleReply finishModuleCheck(ModuleConn& conn, ModuleReply pending, Result<bool> white,
                                std::optional<RBLResult> listed = std::nullopt);
  // Gives back the FTP socket's place in its cap that an ended connection (or a failed accept)
  // held, and lets the loops accept there again when it was full.
  void releaseFtpSlot();
  // The decision of a log-in on `path` from this generation's IP-list daemon, database and
  // blocklists.
  Decision decide(const DecisionPath& path, std::string_view ip, std::string_view user);
  // The decision from `sources`, timed into the metrics; a blocklist refusal is logged.
  Decision decideWith(const DecisionPath& path, DecisionSources& sources, std::string_view ip,
                      std::string_view user);
  // The module's reply to a check decided `d`.
  static std::string checkReply(Decision d);
  // The FTP proxy's jobs besides the relay (FtpConn): refuse with a decision's message, and
  // record the control panel's verdict on a message.
  std::string refuseCPanelFtpAuth(const Decision& decision);
  void recordCPanelFtpAuth(const CPanelAuthMsg& msg, const std::string& ip,
                           const PeerName& procName, std::string_view reply);
  // The Dovecot policy listener when configured; a bad address or key file leaves it off with
  // an error line, the other front ends unaffected.
  void startDovecotPolicy();
  // A policy request read on `loop`: refused, recorded or decided there as a module request
  // is (the IP-list daemon and the blocklists asked without blocking), or on the wait pool
  // when it must resolve a host name or the loop cannot ask the blocklists' name server.
  void startPolicyRequest(const http::server::Request& req, const http::server::PeerInfo& peer,
                          loop::EventLoop& loop, http::server::Reply reply);
  void decidePolicyCheck(loop::EventLoop& loop, std::shared_ptr<PolicyStep> step,
                         Result<bool> white, http::server::Reply reply);
  // `reply` gets what `work` answers, run under the failure guard.
  void answerPolicy(const http::server::Reply& reply,
                    const std::function<http::server::Response()>& work);
  // PolicyBackend: Dovecot's requests decided and recorded like the module's.
  Decision Check(std::string_view host, std::string_view user) override;
  void Failed(std::string_view service, std::string_view host, std::string_view user,
              std::string_view digest) override;
  Status Succeeded(std::string_view service, std::string_view host, std::string_view user) override;
  // The steps of Start: the blocklist checker; the listeners, the idle tracker and the accept
  // tasks.
  void startBlocklists();
  Status startServing();
  // The admin socket and the metrics address; their failures are logged, never end the start.
  void startAdmin();
  void stopAdmin(bool accepting);
  // Lets every open connection finish what it has read, then waits for the connection tasks.
  void drainConnections() EXCLUDES(connListLock);
  // The end of the accept tasks, the connections and this generation's own tasks.
  void endTasks(bool processEnds);

  // constant after construction
  const AgentOptions opts_;
  const Clock& clock_;

  // set by Start, read-only afterwards
  const Config* cfg = nullptr;
  int logFd_ = -1;
  std::unique_ptr<log::SyslogWriter> syslog;
  std::unique_ptr<UserWhiteList> wlUser;
  std::unique_ptr<UserIPWhiteList> wlUserIP;
  Database* db = nullptr;    // the process's; points at the lists above while the Agent serves
  std::unique_ptr<RBL> rbl;  // absent when blocklists are off
  RBLCheckStats statRBLCheck;
  std::unique_ptr<RBLStatsLogger> rblStats_;

  // listeners (borrowed)
  SocketSet::Listeners acceptList;

  // the engine: event loops that own the listening sockets and the connections and decide
  // their requests, and the threads that decide what waits on name servers (as many as wait: a
  // slow zone must not queue other checks)
  std::vector<std::unique_ptr<ServingLoop>> loops_;
  std::unique_ptr<ThreadPool> waits_;
  // the connection caps of the two sockets (max_connections each)
  std::unique_ptr<SocketCap> moduleCap_;
  std::unique_ptr<SocketCap> ftpCap_;

  // open connections
  Mutex connListLock;
  size_t openConns_ GUARDED_BY(connListLock) = 0;
  size_t peakConns_ GUARDED_BY(connListLock) = 0;  // since the last trim
  std::atomic<bool> draining_{false};  // set by Stop before it ends the kept-open connections
  WaitGroup connRoutinesWait;

  // the Dovecot policy server (absent when off) and its listener when no process lends one
  std::unique_ptr<PolicyListenerSet> ownPolicyListeners_;
  std::unique_ptr<DovecotPolicy> dovecotPolicy_;
  // (its requests decided on the loops as the module's are)
  std::unique_ptr<http::server::LoopServer> policyServer_;
  std::unique_ptr<Admin> admin_;  // set by Start
  // Serve the listeners the process lends; stopped before anything they use goes. Their
  // handlers may wait on outside parties (the status asks the IP-list daemon and the name
  // server), so they run on a bounded pool of their own rather than on a loop.
  std::unique_ptr<ThreadPool> adminPool_;
  std::unique_ptr<http::server::LoopServer> adminServer_;
  std::unique_ptr<http::server::LoopServer> metricsServer_;

  iplist::SkipWindow iplistSkip_{clock_};
  std::atomic<uint32_t> requestId{0};
  bool retired_ = false;  // set by Retire: the process-wide settings are the successor's
  std::unique_ptr<ConnTracker> Tracker;
};

}  // namespace qv::agent
