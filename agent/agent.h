// Agent: everything one configuration generation owns — the configuration, the log file, the
// system-log writer, the whitelists, the blocklist checker, the serving engine with the idle
// tracker, the three front ends (module, FTP, Dovecot policy) and the admin and metrics servers
// on the engine's loops. The lock database, the listening sockets, the statistics and error
// reporting belong to the process and are lent to the generation.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/decision/rbl.h"
#include "agent/decision/recorder.h"
#include "agent/lists/iplist/iplist_client.h"
#include "agent/socket.h"
#include "agent/watchdog/task_guard.h"
#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "qv/build_config.h"

namespace qv {
class Event;
class ThreadPool;
}  // namespace qv
namespace qv::http::server {
class LoopServer;
}
namespace qv::log {
class SyslogWriter;
}
namespace qv::agent::sentryhook {
class SentryHook;
}

namespace qv::agent {

class Admin;
struct AdminRequest;
struct AdminResponse;
class Database;
namespace fleet {
class FleetService;
}
class DovecotFrontEnd;
class Engine;
struct FrontEndContext;
class FtpFrontEnd;
class Metrics;
struct MetricsSample;
class ModuleFrontEnd;
class PolicyListenerSet;
class Stats;
class UserIPWhiteList;
class UserWhiteList;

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

// Agent: one configuration generation, started and stopped by the process's run loop. Start
// sets up what the generation owns and hands the front ends a narrow context of it; Stop ends
// them in the reverse order. Start, StopAccepting, Stop and Retire run on the run loop's thread
// (Retire on a thread of its own for a generation whose successor serves); HandleAdmin on the
// admin pool.
class Agent {
 public:
  explicit Agent(AgentOptions options = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Start in two steps, the process opening or reconfiguring its store for `cfg` in between:
  // StartLogging takes `cfg` (kept with the Agent) and sets up the generation's log file,
  // error reporting, level and system log, so that what the store says while it opens, and a
  // failure to open it, are logged there; Start then serves with the process's `db`, which
  // must outlive the Agent.
  Status StartLogging(Config cfg);
  // `fleet` (null while the fleet is off) is the process's too.
  Status Start(Database& db, std::shared_ptr<fleet::FleetService> fleet = nullptr);
  // The configuration StartLogging took.
  const Config& Configuration() const { return cfg; }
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
  const Event* IdleSignal() const;

  // One request on the admin socket, from a peer with `peerUid`; counts as activity for the
  // idle tracker. Safe from any thread while the Agent serves.
  AdminResponse HandleAdmin(const AdminRequest& req, uid_t peerUid);
  // The port the metrics are served on, 0 when they are not.
  uint16_t MetricsPort() const;

 private:
  // The steps of Start: the blocklist checker; the listeners, the idle tracker and the front
  // ends.
  void startBlocklists();
  Status startServing();
  // The admin socket and the metrics address; their failures are logged, never end the start.
  void startAdmin();
  void stopAdmin(bool accepting);
  // What the metrics read of the generation at an exposition.
  MetricsSample sampleMetrics() const;
  // The end of the accept tasks, the connections and this generation's own tasks.
  void endTasks(bool processEnds);

  // constant after construction
  const AgentOptions opts;
  const Clock& clock;

  // set by StartLogging and Start, read-only afterwards
  Config cfg;
  int logFd = -1;
  std::unique_ptr<log::SyslogWriter> syslog;
  std::unique_ptr<UserWhiteList> wlUser;
  std::unique_ptr<UserIPWhiteList> wlUserIP;
  Database* db = nullptr;  // the process's; points at the lists above while the Agent serves
  // The process's, kept alive for this generation's readers; null while the fleet is off.
  std::shared_ptr<fleet::FleetService> fleetService;
  std::optional<Recorder> recorder;  // of what the front ends saw, into db
  std::unique_ptr<RBL> rbl;          // absent when blocklists are off
  RBLCheckStats statRBLCheck;
  std::unique_ptr<RBLStatsLogger> rblStats;
  iplist::SkipWindow iplistSkip{clock};
  SocketSet::Listeners acceptList;  // borrowed from the process
  // what the front ends are given of the above
  std::unique_ptr<FrontEndContext> frontEndContext;

  // the front ends, served by the engine (which ends before them)
  std::unique_ptr<ModuleFrontEnd> moduleFrontEnd;
  std::unique_ptr<FtpFrontEnd> ftpFrontEnd;
  std::unique_ptr<DovecotFrontEnd> dovecotFrontEnd;
  std::unique_ptr<Engine> engine;

  std::unique_ptr<Admin> admin;  // set by Start
  // Serve the listeners the process lends; stopped before anything they use goes. Their
  // handlers may wait on outside parties (the status asks the IP-list daemon and the name
  // server), so they run on a bounded pool of their own rather than on a loop.
  std::unique_ptr<ThreadPool> adminPool;
  std::unique_ptr<http::server::LoopServer> adminServer;
  std::unique_ptr<http::server::LoopServer> metricsServer;

  bool retired = false;  // set by Retire: the process-wide settings are the successor's
};

}  // namespace qv::agent
