// Process: what the daemon keeps for its whole life — the listening sockets (with the systemd
// hand-over) and the lock database — and the run loop that begins and ends the configuration
// generations that borrow them. Built and run by main on the main thread; not thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/fleet/service.h"
#include "agent/serving/dovecot_policy.h"
#include "agent/signal_queue.h"
#include "agent/socket.h"
#include "agent/store/database.h"
#include "platform/error/result.h"

namespace qv::agent {

struct ProcessOptions {
  std::string configPath;
  // The seams of every generation; the process fills in its sockets (its store it hands to
  // each generation's Start).
  AgentOptions agent;
  // Called with each generation's configuration before it starts; gives the error-reporting
  // hook that generation uses (null: none). Set up only once a configuration asks for it.
  std::function<sentryhook::SentryHook*(const Config&)> errorReporting;
};

class Process {
 public:
  explicit Process(ProcessOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Raises the soft limit of open files to the hard one, then runs generations until a stop
  // signal or idleness and returns the exit status. A configuration that cannot be read, a
  // failed start or a failed stop ends the process with status 1 ("start: %v", "stop: %v").
  int Run(SignalQueue& signals);

 private:
  // The store for `cfg`, opened or reconfigured once the generation logs where `cfg` says: the
  // open one when its directory is unchanged (taking the new lock settings), otherwise the old
  // one closed and the new one opened, dropped and created anew when it cannot be opened
  // ("database failover: %v", "database close: %w").
  Result<Database*> database(const Config& cfg);
  // The fleet service for `cfg` on `db`: the running one when its settings and store are
  // unchanged, otherwise the old one stopped and, while fleet_nats_url is set, a new one
  // started (a failure is one error line; the fleet is then off and log-ins are protected
  // locally).
  std::shared_ptr<fleet::FleetService> fleet(const Config& cfg, Database& db);
  // Stops the running fleet service (generations that still hold it only read it).
  void stopFleet();
  // Closes the sockets and the store at the end of the last generation.
  Status closeAll();

  // A generation that stopped accepting at a reload and answers, on a thread of its own, what
  // its connections read, while its successor serves: a reload waits for no request and so for
  // no outside party a request waits on.
  struct Retiring {
    std::unique_ptr<Agent> agent;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void retire(std::unique_ptr<Agent> agent);
  // Joins the retiring generations that are done, or with `all` every one of them.
  void reap(bool all);

  const ProcessOptions opts_;
  std::list<Retiring> retiring_;
  SocketSet sockets_;
  PolicyListenerSet policyListeners_;
  std::unique_ptr<Database> db_;
  std::string dbPath_;  // the store directory db_ was opened at
  // Stopped before db_ closes; fleetConfig_ is what it was started with, fleetDb_ its store.
  std::shared_ptr<fleet::FleetService> fleet_;
  std::optional<Config> fleetConfig_;
  Database* fleetDb_ = nullptr;
};

}  // namespace qv::agent
