/*
 * Runs real nats-server processes for a test and drives them through signals and their HTTP
 * monitoring ports. Start gives each node a directory and three ports, Launch writes a node's
 * configuration, spawns it and polls until it answers, and WaitReady then waits for JetStream. The
 * pid in each node is the state the methods share: above zero is a child not yet reaped, -1 is a
 * stopped node, and Kill, Stop, Freeze, Thaw and Restart decide by it. Directory and ports outlive
 * a stop, so Restart brings a node back on its old store.
 */
#include "tests/support/nats_cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/ports.h"

extern char** environ;

namespace qv::testsupport {
namespace {

using std::chrono::steady_clock;

// The body of GET `path` from the loopback HTTP port `port`, empty when it cannot be had within
// a second.
std::string HttpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // HTTP/1.0 without keep-alive makes the server close after its reply, so the end of the stream
    // marks the end of the body and no length needs parsing.
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send; SIGPIPE would end the
    // whole test process.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      const auto give_up = steady_clock::now() + std::chrono::seconds(1);
      char buf[4096];
      while (steady_clock::now() < give_up) {
        pollfd p{fd, POLLIN, 0};
        // Short slices of 100 ms bring the loop back to its deadline check while the server is
        // silent.
        if (::poll(&p, 1, 100) != 1) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  const size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : out.substr(body + 4);
}

}  // namespace

bool HaveNatsServer() { return ::access(kNatsServerBinary, X_OK) == 0; }

std::unique_ptr<NatsCluster> NatsCluster::Start(int nodes) {
  NatsClusterOptions opts;
  opts.nodes = nodes;
  return Start(opts);
}

std::unique_ptr<NatsCluster> NatsCluster::Start(const NatsClusterOptions& opts) {
  const int nodes = opts.nodes;
  // A port taken between choosing and binding it fails the launch; a second set is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A failed attempt's cluster is destroyed at the end of its round, which stops the servers it
    // did start before new ports are chosen.
    std::unique_ptr<NatsCluster> c(new NatsCluster(opts));
    bool up = !c->dir_.path().empty();
    // Every node gets its ports before the first launch, because each configuration lists the
    // cluster ports of all the other nodes.
    for (int i = 0; up && i < nodes; ++i) {
      Node n;
      n.name = "n" + std::to_string(i + 1);
      n.dir = c->dir_ / n.name;
      n.clientPort = FreePort();
      n.clusterPort = FreePort();
      n.monitorPort = FreePort();
      std::filesystem::create_directories(n.dir);
      c->nodes_.push_back(n);
    }
    for (int i = 0; up && i < nodes; ++i) up = c->Launch(i);
    if (up && c->WaitReady()) return c;
  }
  ADD_FAILURE() << "nats-server cluster of " << nodes << " did not become ready";
  return nullptr;
}

NatsCluster::~NatsCluster() { StopAll(); }

std::string NatsCluster::Url(int i) const {
  return "nats://127.0.0.1:" + std::to_string(nodes_[i].clientPort);
}

std::vector<std::string> NatsCluster::Urls() const {
  std::vector<std::string> urls;
  for (int i = 0; i < size(); ++i) urls.push_back(Url(i));
  return urls;
}

std::string NatsCluster::LogTail(int i) const {
  std::ifstream in(nodes_[i].dir + "/server.log");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::ostringstream out;
  // With 50 lines this starts at index 30; with 20 or fewer it starts at 0, and the test before
  // the subtraction keeps the unsigned size from wrapping.
  for (size_t k = lines.size() > 20 ? lines.size() - 20 : 0; k < lines.size(); ++k) {
    out << lines[k] << "\n";
  }
  return out.str();
}

std::string NatsCluster::Accounts() const {
  std::ostringstream out;
  out << "accounts {\n  FLEET {\n    jetstream: enabled\n    users: [\n"
      << "      {user: admin, password: \"" << Password("admin") << "\"}\n";
  const std::string& st = opts_.stream;
  for (const std::string& id : opts_.servers) {
    const std::string api = "\"$JS.API.";
    // The server id doubles as the durable consumer's name, so it ends the API subjects. With the
    // default options, id "a1" may publish on qvfleet.a1.> and acknowledge on
    // $JS.ACK.QV_FLEET.a1.>. Consumer creation is listed in several forms because clients differ
    // in the subject they use, and _INBOX.> is where replies to requests arrive.
    out << "      {user: \"" << id << "\", password: \"" << Password(id) << "\", permissions: {\n"
        << "        publish: {allow: [\"" << opts_.subject << "." << id << ".>\", " << api
        << "INFO\", " << api << "STREAM.INFO." << st << "\", " << api << "STREAM.MSG.GET." << st
        << "\", " << api << "CONSUMER.INFO." << st << "." << id << "\", " << api
        << "CONSUMER.DURABLE.CREATE." << st << "." << id << "\", " << api << "CONSUMER.CREATE."
        << st << "." << id << "\", " << api << "CONSUMER.CREATE." << st << "." << id << ".>\", "
        << api << "CONSUMER.MSG.NEXT." << st << "." << id << "\", "
        << "\"$JS.ACK." << st << "." << id << ".>\"]}\n"
        << "        subscribe: {allow: [\"_INBOX.>\"]}\n      }}\n";
  }
  out << "    ]\n  }\n}\n";
  return out.str();
}

void NatsCluster::WriteConfig(int i) const {
  const Node& n = nodes_[i];
  std::ofstream out(n.dir + "/server.conf");
  // A configuration from the test replaces everything below, the accounts for `servers` included.
  if (opts_.config) {
    // The copy cuts each Node down to its NatsNode part, so the callback sees places and ports but
    // no process state.
    out << opts_.config(i, std::vector<NatsNode>(nodes_.begin(), nodes_.end()));
    return;
  }
  out << "server_name: " << n.name << "\n"
      << "listen: 127.0.0.1:" << n.clientPort << "\n"
      << "http: 127.0.0.1:" << n.monitorPort << "\n"
      << "jetstream {\n  store_dir: \"" << n.dir << "/js\"\n"
      << "  max_memory_store: 64MB\n  max_file_store: 1GB\n}\n";
  if (!opts_.servers.empty()) out << Accounts();
  // A single node gets no cluster block and runs JetStream standalone, which is why WaitReady
  // checks it differently.
  if (size() > 1) {
    out << "cluster {\n  name: qvtest\n  listen: 127.0.0.1:" << n.clusterPort << "\n  routes: [\n";
    for (int k = 0; k < size(); ++k) {
      if (k != i) out << "    nats-route://127.0.0.1:" << nodes_[k].clusterPort << "\n";
    }
    out << "  ]\n}\n";
  }
}

bool NatsCluster::Launch(int i) {
  Node& n = nodes_[i];
  WriteConfig(i);
  const std::string conf = n.dir + "/server.conf";
  const std::string log = n.dir + "/server.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Appending keeps the output of earlier runs across a Restart. The open must come before the
  // dup2, which points standard error at the same file.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string arg_conf = conf;
  char* argv[] = {const_cast<char*>("nats-server"), const_cast<char*>("-c"), arg_conf.data(),
                  nullptr};
  int rc = posix_spawn(&n.pid, kNatsServerBinary, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    n.pid = -1;
    return false;
  }
  n.frozen = false;
  // Up when its monitoring port answers; a process that exits (a port taken) is not.
  const auto give_up = steady_clock::now() + std::chrono::seconds(20);
  while (steady_clock::now() < give_up) {
    // WNOHANG answers 0 while the server runs. Its pid here means it has exited and is now reaped,
    // so the number must be forgotten before the system gives it to another process.
    if (::waitpid(n.pid, nullptr, WNOHANG) == n.pid) {
      n.pid = -1;
      return false;
    }
    if (!HttpGet(n.monitorPort, "/varz").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The pid stays set on a time-out, so the destructor still stops this process.
  return false;
}

bool NatsCluster::WaitReady(std::chrono::seconds limit) {
  const auto give_up = steady_clock::now() + limit;
  while (steady_clock::now() < give_up) {
    bool ready = true;
    for (const Node& n : nodes_) {
      // Stopped and frozen nodes cannot answer, so readiness is judged by the others.
      if (n.pid <= 0 || n.frozen) continue;
      if (size() == 1) {
        ready = ready && HttpGet(n.monitorPort, "/healthz").find("ok") != std::string::npos;
        continue;
      }
      const std::string jsz = HttpGet(n.monitorPort, "/jsz");
      // The key with its quotes and colon is 9 characters, so leader + 9 is where the value
      // starts. An empty name, with or without a space before it, means no leader is elected yet;
      // "leader": "n2" passes.
      const size_t leader = jsz.find("\"leader\":");
      ready = ready && leader != std::string::npos && jsz.compare(leader + 9, 3, " \"\"") != 0 &&
              jsz.compare(leader + 9, 2, "\"\"") != 0;
    }
    if (ready) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// SIGKILL also ends a frozen process, so no SIGCONT is needed first. Reaping it before returning
// lets Restart launch the node at once.
void NatsCluster::Kill(int i) {
  Node& n = nodes_[i];
  if (n.pid <= 0) return;
  ::kill(n.pid, SIGKILL);
  ::waitpid(n.pid, nullptr, 0);
  n.pid = -1;
  n.frozen = false;
}

void NatsCluster::Freeze(int i) {
  if (nodes_[i].pid <= 0) return;
  ::kill(nodes_[i].pid, SIGSTOP);
  // The pid is kept: a frozen node still counts as running, and Restart leaves it frozen.
  nodes_[i].frozen = true;
}

void NatsCluster::Thaw(int i) {
  if (nodes_[i].pid <= 0) return;
  ::kill(nodes_[i].pid, SIGCONT);
  nodes_[i].frozen = false;
}

void NatsCluster::Stop(int i) {
  Node& n = nodes_[i];
  if (n.pid <= 0) return;
  // A stopped process does not act on SIGTERM until it is continued, so without this a frozen node
  // would use up the whole grace time and be killed.
  if (n.frozen) ::kill(n.pid, SIGCONT);
  ::kill(n.pid, SIGTERM);
  const auto give_up = steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(n.pid, nullptr, WNOHANG) == 0) {
    if (steady_clock::now() > give_up) {
      ::kill(n.pid, SIGKILL);
      ::waitpid(n.pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  n.pid = -1;
  n.frozen = false;
}

void NatsCluster::StopAll() {
  // Nodes stop one after another, each with its own 10 s of grace; those already stopped return at
  // once.
  for (int i = 0; i < size(); ++i) Stop(i);
}

bool NatsCluster::Restart(int i) {
  if (nodes_[i].pid > 0) return true;
  return Launch(i);
}

bool NatsCluster::RestartAll() {
  bool ok = true;
  // Restart stands left of && so that the remaining nodes are still started after one has failed.
  for (int i = 0; i < size(); ++i) ok = Restart(i) && ok;
  return ok;
}

}  // namespace qv::testsupport
