// NatsCluster: 1 or 3 real nats-server processes with JetStream, clustered on loopback, each in
// a private temporary directory (its configuration, store and log) with free loopback ports for
// clients, routes and monitoring. Nodes can be killed (-9), frozen (SIGSTOP) and thawed, and the
// whole cluster stopped and started again on the same directories and ports. Every process is
// stopped and every directory removed when the object goes. Used from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qv::testsupport {

inline constexpr const char* kNatsServerBinary = "/usr/sbin/nats-server";
bool HaveNatsServer();

// Where one node runs: its name (n1, n2, ...), private directory and loopback ports.
struct NatsNode {
  std::string name;
  std::string dir;
  int clientPort = 0;
  int clusterPort = 0;
  int monitorPort = 0;
};

// With `servers`, the servers take only users of one account: "admin" with every right, and a
// user per server id that may publish only on `<subject>.<id>.>` and use no JetStream API but
// what its own durable consumer `<id>` of `stream` needs and reading a message of the stream
// (which its consumer reads all of anyway; the start's check for a cloned server id does it):
// the least privilege a fleet server needs. Passwords: Password(user).
struct NatsClusterOptions {
  int nodes = 3;
  std::vector<std::string> servers;
  std::string subject = "qvfleet";
  std::string stream = "QV_FLEET";
  // Set: node `i`'s whole configuration, given every node's place, in place of the one built
  // here (a shipped example with the ports filled in). It must listen on the node's ports, its
  // monitoring port included, and keep its store under its directory.
  std::function<std::string(int i, const std::vector<NatsNode>& nodes)> config = nullptr;
};

class NatsCluster {
 public:
  // Starts the servers and waits for JetStream to be ready (a meta leader elected in a
  // cluster). Fails the running test and answers null when that does not happen in time.
  static std::unique_ptr<NatsCluster> Start(int nodes = 3);
  static std::unique_ptr<NatsCluster> Start(const NatsClusterOptions& opts);
  static std::string Password(const std::string& user) { return "pw-" + user; }
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  int size() const { return static_cast<int>(nodes_.size()); }
  // nats://127.0.0.1:PORT of node `i`, and of every node.
  std::string Url(int i) const;
  std::vector<std::string> Urls() const;
  // The last lines of node `i`'s log, for failure messages.
  std::string LogTail(int i) const;

  // SIGKILL, and the process reaped.
  void Kill(int i);
  void Freeze(int i);
  void Thaw(int i);
  // Stops every node that runs (SIGTERM, then SIGKILL after a grace time).
  void StopAll();
  // Starts node `i` again, or every stopped node, on its directory and ports.
  bool Restart(int i);
  bool RestartAll();
  // Waits until JetStream answers with a meta leader on every running node.
  bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  struct Node : NatsNode {
    pid_t pid = -1;
    bool frozen = false;
  };

  explicit NatsCluster(NatsClusterOptions opts) : opts_(std::move(opts)) {}
  std::string Accounts() const;
  bool Launch(int i);
  void WriteConfig(int i) const;
  void Stop(int i);

  NatsClusterOptions opts_;
  TempDir dir_;
  std::vector<Node> nodes_;
};

}  // namespace qv::testsupport
