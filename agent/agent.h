// Agent: everything one configuration generation owns — the configuration, the log file, the
// system-log writer, the whitelists, the blocklist checker, the accept tasks, the open
// connections, the Dovecot policy server and the idle tracker. The lock database, the listening
// sockets, the statistics and error reporting belong to the process and are lent to the generation.
// Start and Stop run on the run loop's thread; the handlers run on connection tasks and share the
// Agent.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/admin/admin.h"
#include "agent/admin/metrics.h"
#include "agent/config.h"
#include "agent/decision/decision.h"
#include "agent/decision/rbl.h"
#include "agent/lists/iplist/vexd.h"
#include "agent/lists/whitelist.h"
#include "agent/reporting/stats.h"
#include "agent/serving/conn_tracker.h"
#include "agent/serving/cpanel_msg.h"
#include "agent/serving/dovecot_policy.h"
#include "agent/serving/request.h"
#include "agent/serving/socket.h"
#include "agent/store/database.h"
#include "agent/watchdog/task_guard.h"
#include "platform/clock/clock.h"
#include "platform/http/server.h"
#include "platform/log/syslog.h"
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
  std::string vexdSocket = std::string(build::kVexdSocket);
  std::chrono::milliseconds vexdTimeout = whitelist::kQueryTimeout;
  Stats* stats = nullptr;  // the process's statistics, reconfigured by each generation
  sentryhook::SentryHook* sentryHook = nullptr;  // absent when error reporting failed to set up
  // What the process lends every generation: its listening sockets, and its lock database for
  // a configuration (opened or carried over). Both must outlive the Agent.
  SocketSet* sockets = nullptr;
  std::function<Result<Database*>(const Config&)> database;
  // The process's Dovecot policy listeners; null: the generation keeps its own.
  PolicyListenerSet* policyListeners = nullptr;
  // The administrator's side: the process's metrics (null: none), and what the status shows.
  Metrics* metrics = nullptr;
  std::string configPath;
  std::chrono::system_clock::time_point processStart;
};

// A connection in the registry. `answered` is set once its handler has answered a request and
// may wait for a further one: a stopping generation ends such a kept-open connection at once,
// while a connection still waiting for its first request gets a short grace.
struct OpenConn {
  explicit OpenConn(std::shared_ptr<net::Conn> c) : conn(std::move(c)) {}
  const std::shared_ptr<net::Conn> conn;
  std::atomic<bool> answered{false};
};

// The client address text of a host: an address literal unchanged, a host name resolved to its
// first address, empty when nothing resolves.
std::string ToIP(std::string_view host);

class Agent : private PolicyBackend {
 public:
  using Handler = std::function<void(OpenConn&)>;

  explicit Agent(AgentOptions opts = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Status Start(const Config& cfg);
  // Ends the accept tasks; the sockets keep listening and queue new connections for the next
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

  void ProcessModuleConn(OpenConn& open);
  // The reply bytes for a verified module request, or nullopt when none is sent.
  std::optional<std::string> ProcessModuleRequest(const std::string& procName, const Request& req);
  void ProcessCPanelFtpAuthConn(net::Conn& conn);
  std::optional<std::string> ProcessCPanelFtpAuthRequest(std::string_view message,
                                                         const std::string& procName);
  void WriteStat(bool success, std::string_view name, std::string_view ip, std::string_view user,
                 std::string_view detail) {
    if (opts_.metrics) opts_.metrics->Recorded(success);
    if (opts_.stats) opts_.stats->WriteStat(success, name, ip, user, detail);
  }

  // One request on the admin socket, from a peer with `peerUid`; counts as activity for the
  // idle tracker. Safe from any thread while the Agent serves.
  AdminResponse HandleAdmin(const AdminRequest& req, uid_t peerUid) EXCLUDES(connListLock);
  // The port the metrics are served on, 0 when they are not.
  uint16_t MetricsPort() const;

 private:
  Status Serve(const std::string& path, Handler handler);
  void ServeListener(net::Listener& listener, const Handler& handler);
  void RunConnection(const std::shared_ptr<OpenConn>& open, const Handler& handler);
  // The decision of a log-in on `path` from this generation's IP-list daemon, database and
  // blocklists.
  Decision decide(const DecisionPath& path, std::string_view ip, std::string_view user);
  // The FTP proxy's jobs: refuse with a decision's message, relay a message to the control
  // panel (its reply, or nullopt after a logged failure), and record the control panel's
  // verdict on a message.
  std::string refuseCPanelFtpAuth(const Decision& decision);
  std::optional<std::string> relayCPanelFtpAuth(std::string_view message);
  void recordCPanelFtpAuth(const CPanelAuthMsg& msg, const std::string& ip,
                           const std::string& procName, std::string_view reply);
  // Called by a handler that has answered a request and is about to wait for the next one:
  // while the generation stops, the connection's read side is ended so that only what the
  // peer already wrote is still read.
  void awaitNextRequest(OpenConn& open);
  // The Dovecot policy listener when configured; a bad address or key file leaves it off with
  // an error line, the other front ends unaffected.
  void startDovecotPolicy();
  // PolicyBackend: Dovecot's requests decided and recorded like the module's.
  Decision Check(std::string_view host, std::string_view user) override;
  void Failed(std::string_view service, std::string_view host, std::string_view user,
              std::string_view digest) override;
  Status Succeeded(std::string_view service, std::string_view host, std::string_view user) override;
  // Lets every open connection finish what it has read, then waits for the connection tasks.
  // The steps of Start: the log file, error reporting, the level and the system log; the
  // blocklist checker; the listeners, the idle tracker and the accept tasks.
  Status startLogging();
  void startBlocklists();
  Status startServing();
  // The admin socket and the metrics address; their failures are logged, never end the start.
  void startAdmin();
  void stopAdmin(bool accepting);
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

  // listeners (borrowed) and their accept tasks; acceptStop_ ends the tasks and leaves the
  // sockets listening, their pending connections queued for the next generation
  ListenerTable acceptList;
  Event acceptStop_;
  WaitGroup acceptRoutineWait;
  std::vector<std::thread> acceptThreads_;

  // open connections
  Mutex connListLock;
  std::set<std::shared_ptr<OpenConn>> connList GUARDED_BY(connListLock);
  std::atomic<bool> draining_{false};  // set by Stop before it ends the kept-open connections
  WaitGroup connRoutinesWait;
  std::unique_ptr<ThreadPool> connPool_;

  // the Dovecot policy server (absent when off) and its listener when no process lends one
  std::unique_ptr<PolicyListenerSet> ownPolicyListeners_;
  std::unique_ptr<DovecotPolicy> dovecotPolicy_;
  std::unique_ptr<http::server::Server> policyServer_;
  std::unique_ptr<Admin> admin_;  // set by Start
  // Serve the listeners the process lends; stopped before anything they use goes.
  std::unique_ptr<http::server::Server> adminServer_;
  std::unique_ptr<http::server::Server> metricsServer_;

  std::atomic<uint32_t> requestId{0};
  bool retired_ = false;  // set by Retire: the process-wide settings are the successor's
  std::unique_ptr<ConnTracker> Tracker;
};

}  // namespace qv::agent
