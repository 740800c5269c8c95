// Agent: everything one configuration generation owns — the configuration, the log file, the
// system-log writer, the lock database, the whitelists, the blocklist checker, the listeners,
// the open connections and the idle tracker; the statistics and error reporting belong to the
// process and are handed in. Start and Stop run on the run loop's thread; the handlers run on
// connection tasks and share the Agent.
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

#include "agent/config.h"
#include "agent/conn_tracker.h"
#include "agent/database.h"
#include "agent/rbl.h"
#include "agent/request.h"
#include "agent/socket.h"
#include "agent/stats.h"
#include "agent/task_guard.h"
#include "agent/whitelist.h"
#include "agent/whitelist/vexd.h"
#include "platform/clock/clock.h"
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
  std::vector<std::string> syslogPaths = {"/dev/log", "/var/run/syslog", "/var/run/log"};
  std::string vexdSocket = std::string(build::kVexdSocket);
  std::chrono::milliseconds vexdTimeout = whitelist::kQueryTimeout;
  Stats* stats = nullptr;  // the process's statistics, reconfigured by each generation
  sentryhook::SentryHook* sentryHook = nullptr;  // absent when error reporting failed to set up
};

// The client address text of a host: an address literal unchanged, a host name resolved to its
// first address, empty when nothing resolves.
std::string ToIP(std::string_view host);

class Agent {
 public:
  using Handler = std::function<void(net::Conn&)>;

  explicit Agent(AgentOptions opts = {});
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Status Start(const Config& cfg);
  // `processEnds`: the last generation, which also lets the process's statistics deliver what
  // they hold (bounded) while its log file is still open.
  Status Stop(bool processEnds = false);

  // The idle tracker's Done signal, or null when idle exit is off.
  const Event* IdleSignal() const { return Tracker ? &Tracker->Done() : nullptr; }

  // The next request number (the first is 1; wraps at 2^32).
  uint32_t RequestId() { return requestId.fetch_add(1, std::memory_order_relaxed) + 1; }

  void ProcessModuleConn(net::Conn& conn);
  // The reply bytes for a verified module request, or nullopt when none is sent.
  std::optional<std::string> ProcessModuleRequest(const std::string& procName, const Request& req);
  void ProcessCPanelFtpAuthConn(net::Conn& conn);
  std::optional<std::string> ProcessCPanelFtpAuthRequest(std::string_view message,
                                                         const std::string& procName);
  void WriteStat(bool success, std::string_view name, std::string_view ip, std::string_view user,
                 std::string_view detail) {
    if (opts_.stats) opts_.stats->WriteStat(success, name, ip, user, detail);
  }

 private:
  Status Serve(const std::string& path, Handler handler);
  void ServeListener(net::Listener& listener, const Handler& handler);
  void RunConnection(const std::shared_ptr<net::Conn>& conn, const Handler& handler);

  // constant after construction
  const AgentOptions opts_;
  const Clock& clock_;

  // set by Start, read-only afterwards
  const Config* cfg = nullptr;
  int logFd_ = -1;
  std::unique_ptr<log::SyslogWriter> syslog;
  // The lists before the store that points at them, so that the store goes first.
  std::unique_ptr<UserWhiteList> wlUser;
  std::unique_ptr<UserIPWhiteList> wlUserIP;
  std::unique_ptr<Database> db;
  std::unique_ptr<RBL> rbl;  // absent when blocklists are off
  RBLCheckStats statRBLCheck;
  std::unique_ptr<RBLStatsLogger> rblStats_;

  // listeners and their accept tasks
  ListenerTable acceptList;
  WaitGroup acceptRoutineWait;
  std::vector<std::thread> acceptThreads_;

  // open connections
  Mutex connListLock;
  std::set<std::shared_ptr<net::Conn>> connList GUARDED_BY(connListLock);
  WaitGroup connRoutinesWait;
  std::unique_ptr<ThreadPool> connPool_;

  std::atomic<uint32_t> requestId{0};
  std::unique_ptr<ConnTracker> Tracker;
};

}  // namespace qv::agent
