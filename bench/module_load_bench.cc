// Load on the module protocol of the built daemon, measured in one run beside two baselines of
// the same run: a bare Unix-socket echo server served the way the daemon serves connections (an
// accept thread, each connection on a thread of a reused qv::ThreadPool, qv::net sockets), and a
// bare LevelDB loop doing the store work of one log-in (the reads of "check", the reads and the
// three-put batch of "failed"). Starts the daemon binary itself with a temporary configuration,
// once with a stub IP-list daemon answering "not white" and once with no IP-list daemon at all,
// and prints one table. A plain program (not Google Benchmark): the figures are whole-system
// rates and percentiles, not per-iteration times.
//
//   module_load_bench [--quick] [--daemon=PATH]
//
// The daemon path comes from --daemon, else QV_DAEMON, else ../agent/quorvane-pam next to this
// binary, else build/release/agent/quorvane-pam below the current directory.
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/lists/iplist/vexd.h"
#include "agent/lists/iplist/vexdmessage/vexd.pb.h"
#include "agent/serving/request.h"
#include "agent/store/record.h"
#include "platform/net/unix.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread_pool.h"
#include "qv/build_config.h"
#include "tests/support/module_client.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "module-load-bench-key-0123456789";
// The daemon's read deadline per request, also used by the echo server so both arm one.
constexpr int kModuleInTimeout = 60;
// Every client socket gives up after this long, so a stuck daemon cannot hang the run.
constexpr int kClientTimeoutSeconds = 20;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qv-load-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// ---- client side: plain blocking sockets, so the client adds as little as it can -----------

// A connected client socket, or -1. A full backlog makes the blocking connect wait.
int Dial(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{kClientTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One read; the byte count, 0 at the end of the stream, -1 on an error or the time-out.
ssize_t ReadOnce(int fd, char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool ReadExactly(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ReadOnce(fd, buf + got, len - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// How a server answers: the daemon replies to "check" in one write and closes after "failed";
// the echo server sends every message back.
enum class Peer { kDaemon, kEcho };

// One request and its answer. For the daemon a reply beginning like every module reply; for the
// echo server the message itself.
bool Exchange(int fd, const std::string& msg, Peer peer) {
  if (!WriteAll(fd, msg)) return false;
  char buf[4096];
  if (peer == Peer::kEcho) return ReadExactly(fd, buf, msg.size());
  ssize_t n = ReadOnce(fd, buf, sizeof buf);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("{\"action\":\"QZX_");
}

// ---- requests ------------------------------------------------------------------------------

std::string SignedJSON(std::string type, std::string user, std::string host,
                       std::optional<std::vector<std::string>> hash = std::nullopt) {
  return testsupport::SignedRequest(
      testsupport::MakeRequest(std::move(type), std::move(user), std::move(host), std::move(hash)),
      kKey);
}

// The n-th log-in of a run: its own user, an address of 198.18.0.0/15 (the benchmarking range,
// 131,072 addresses before they repeat) and a 64-digit password digest. Distinct users and
// addresses keep every record small and no lock in force, as on a server under a spread attack.
struct Login {
  std::string user;
  std::string ip;
  std::string hash;
};

Login LoginFor(uint64_t n) {
  uint64_t a = n % 131072;
  uint64_t mix = (n + 1) * 0x9E3779B97F4A7C15ull;
  return Login{fmt::format("user{}", n),
               fmt::format("198.{}.{}.{}", 18 + (a >> 16), (a >> 8) & 255, a & 255),
               fmt::format("{:016x}{:016x}{:016x}{:016x}", mix, ~mix, mix ^ n, n)};
}

struct CycleMessages {
  std::string check;
  std::string failed;
};

CycleMessages MessagesFor(uint64_t n) {
  Login l = LoginFor(n);
  return {SignedJSON("check", l.user, l.ip),
          SignedJSON("failed", l.user, l.ip, std::vector<std::string>{l.hash})};
}

// ---- servers in this process -----------------------------------------------------------------

// A server shaped like the daemon's listeners: one accept thread; every connection is tracked
// and served by `handler` on a thread of a reused ThreadPool, then shut down. Built and destroyed
// by one thread; the destructor stops accepting, shuts every open connection down and waits.
class PoolServer {
 public:
  using Handler = std::function<void(net::Conn&)>;

  static std::unique_ptr<PoolServer> Start(const std::string& path, Handler handler) {
    auto listener = net::Listener::Listen(path);
    if (!listener) {
      fmt::print(stderr, "listen {}: {}\n", path, listener.error());
      std::exit(1);
    }
    return std::unique_ptr<PoolServer>(new PoolServer(std::move(*listener), std::move(handler)));
  }

  ~PoolServer() {
    listener_->Close();
    acceptor_.join();
    {
      MutexLock lock(mu_);
      for (const auto& c : conns_) c->Shutdown();
    }
    pool_.reset();
  }
  PoolServer(const PoolServer&) = delete;
  PoolServer& operator=(const PoolServer&) = delete;

 private:
  PoolServer(std::unique_ptr<net::Listener> listener, Handler handler)
      : listener_(std::move(listener)),
        handler_(std::move(handler)),
        pool_(std::make_unique<ThreadPool>()),
        acceptor_([this] { AcceptLoop(); }) {}

  void AcceptLoop() {
    for (;;) {
      auto conn = listener_->Accept();
      if (!conn) return;
      {
        MutexLock lock(mu_);
        conns_.insert(*conn);
      }
      pool_->Submit([this, c = *conn] {
        handler_(*c);
        MutexLock lock(mu_);
        if (conns_.erase(c) > 0) c->Shutdown();
      });
    }
  }

  std::unique_ptr<net::Listener> listener_;
  Handler handler_;
  Mutex mu_;
  std::set<std::shared_ptr<net::Conn>> conns_ GUARDED_BY(mu_);
  std::unique_ptr<ThreadPool> pool_;
  std::thread acceptor_;
};

// The echo handler: the daemon's read loop (one 2,048-byte buffer, a read deadline armed per
// request) with the decision replaced by sending the bytes back.
void Echo(net::Conn& conn) {
  std::array<char, 2048> buf;
  for (;;) {
    conn.SetReadDeadline(Clock::now() + std::chrono::seconds(kModuleInTimeout));
    auto n = conn.Read(buf.data(), buf.size());
    if (!n) return;
    if (!conn.Write(std::string_view(buf.data(), *n))) return;
  }
}

// The stub IP-list daemon: one framed search request per connection, every address answered as
// not found (so not white).
void NotWhite(net::Conn& conn) {
  conn.SetDeadline(Clock::now() + 5s);
  char head[2];
  if (!conn.ReadFull(head, sizeof head)) return;
  size_t n =
      static_cast<size_t>(static_cast<uint8_t>(head[0])) << 8 | static_cast<uint8_t>(head[1]);
  std::string body(n, '\0');
  if (n > 0 && !conn.ReadFull(body.data(), n)) return;
  vexdmessage::SearchIPRequest req;
  if (!req.ParseFromString(body)) return;
  vexdmessage::SearchIPResponse resp;
  for (const std::string& ip : req.ips()) {
    auto* found = resp.add_ips();
    found->set_ip(ip);
    found->set_category(vexdmessage::CATEGORY_NOT_FOUND);
  }
  std::string out = resp.SerializeAsString();
  std::string frame{static_cast<char>(out.size() >> 8), static_cast<char>(out.size() & 0xff)};
  // A daemon that gave up waiting counts the query as failed on its side.
  (void)conn.Write(frame + out);
}

// ---- the daemon process ----------------------------------------------------------------------

// The built daemon as a child process with its standard error in a file. The destructor ends it
// (SIGTERM, then SIGKILL after 20 s) and reaps it.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& bin, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& stderrPath) {
    std::vector<std::string> argv_s = {bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid_ != 0) return;
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ~DaemonProcess() { (void)Stop(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return !status_;
  }
  // The wait status once it has ended.
  std::optional<int> Stop() {
    if (status_) return status_;
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + 20s;
    while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Fields of /proc/PID/status in kB (VmRSS, VmHWM) or counts (Threads).
std::map<std::string, long> ProcStatus(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::map<std::string, long> out;
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key != "VmRSS" && key != "VmHWM" && key != "Threads") continue;
    out[key] = std::strtol(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
}

// The daemon with its own directory: configuration, key file, store, sockets and log.
class DaemonRun {
 public:
  DaemonRun(const std::string& bin, const std::string& vexdSocket) {
    WriteFile(dir_ / "key", std::string(kKey) + "\n");
    WriteFile(dir_ / "qzx.ini",
              fmt::format("socket = {}\n"
                          "cpanel_ftp_auth_in_socket = {}\n"
                          "mod_db_path = {}\n"
                          "shared_key_file = {}\n"
                          "admin_socket = {}\n"
                          "whitelisted_users_path = {}\n"
                          "send_stats = off\n"
                          "RBL_timeout = 0\n"
                          "sentry = off\n"
                          "module_in_timeout = {}\n",
                          socket(), dir_ / "ftp.sock", dir_ / "db", dir_ / "key",
                          dir_ / "admin.sock", dir_ / "users.txt", kModuleInTimeout));
    std::map<std::string, std::string> env = {{"QV_SYSTEMD_DIR", dir_ / "no-systemd"},
                                              {"QV_VEXD_SOCKET", vexdSocket},
                                              {"QV_WATCHDOG_FILE", dir_ / "watchdog"}};
    process_ = std::make_unique<DaemonProcess>(
        bin, std::vector<std::string>{"-f", dir_ / "qzx.ini"}, env, stderrPath());
    auto deadline = Clock::now() + 20s;
    for (;;) {
      int fd = Dial(socket());
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      if (!process_->Running() || Clock::now() > deadline) {
        fmt::print(stderr, "daemon {} did not come up; its standard error:\n{}\n", bin,
                   ReadStderr());
        std::exit(1);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~DaemonRun() { process_.reset(); }

  std::string socket() const { return dir_ / "mod.sock"; }
  std::string stderrPath() const { return dir_ / "stderr.txt"; }
  pid_t pid() const { return process_->pid(); }
  std::string ReadStderr() const {
    std::ifstream in(stderrPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t LogLines() const {
    std::string s = ReadStderr();
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }
  // Stops the daemon; true when it exited with status 0.
  bool Stop() {
    auto st = process_->Stop();
    return st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
  }

 private:
  TempDir dir_;
  std::unique_ptr<DaemonProcess> process_;
};

// ---- measurements ------------------------------------------------------------------------------

struct Latency {
  double p50 = 0, p99 = 0;
  uint64_t errors = 0;
};

// Round trips of one message on one kept-open connection: `warm` unrecorded ones, then `n`.
Latency RoundTrips(const std::string& path, const std::string& msg, Peer peer, int warm, int n) {
  Latency out;
  int fd = Dial(path);
  if (fd < 0) {
    out.errors = 1;
    return out;
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < warm + n; ++i) {
    auto t0 = Clock::now();
    if (!Exchange(fd, msg, peer)) {
      ++out.errors;
      break;
    }
    if (i >= warm) us.push_back(Micros(Clock::now() - t0));
  }
  ::close(fd);
  out.p50 = Percentile(us, 0.50);
  out.p99 = Percentile(us, 0.99);
  return out;
}

// The daemon's own IP-list client (whitelist::Query) from this process: what a "check" spends on
// the IP-list exchange, against the stub (`reachable`, answered "not white") or a socket path
// where nothing listens (answered with the connection error).
Latency VexdQueries(const std::string& path, bool reachable, int warm, int n) {
  Latency out;
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = 0; i < warm + n; ++i) {
    auto t0 = Clock::now();
    auto white = agent::whitelist::Query("192.0.2.1", path);
    if (reachable ? (!white || *white) : white.has_value()) ++out.errors;
    if (i >= warm) us.push_back(Micros(Clock::now() - t0));
  }
  out.p50 = Percentile(us, 0.50);
  out.p99 = Percentile(us, 0.99);
  return out;
}

struct Rate {
  double perSecond = 0;
  double p50 = 0, p99 = 0;  // per cycle, µs
  uint64_t errors = 0;
};

// Log-in cycles from `clients` threads, `perClient` each, log-ins numbered from `first`: connect,
// "check", its reply, "failed", then the end of the stream (the daemon closes once it has
// recorded the attempt; the echo server's copy is read instead), close. All messages are built
// before the clock starts.
Rate Cycles(const std::string& path, Peer peer, int clients, int perClient, uint64_t first) {
  std::vector<std::vector<CycleMessages>> msgs(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    msgs[c].reserve(static_cast<size_t>(perClient));
    for (int i = 0; i < perClient; ++i) {
      msgs[c].push_back(MessagesFor(first + static_cast<uint64_t>(c) * perClient + i));
    }
  }
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::atomic<uint64_t> errors{0};
  std::latch ready(clients + 1);
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      lat[c].reserve(static_cast<size_t>(perClient));
      ready.count_down();
      go.wait();
      char buf[4096];
      for (const CycleMessages& m : msgs[c]) {
        auto t0 = Clock::now();
        int fd = Dial(path);
        bool ok = fd >= 0 && Exchange(fd, m.check, peer);
        if (ok) {
          ok = peer == Peer::kEcho ? Exchange(fd, m.failed, peer)
                                   : WriteAll(fd, m.failed) && ReadOnce(fd, buf, sizeof buf) == 0;
        }
        if (fd >= 0) ::close(fd);
        if (!ok) errors.fetch_add(1);
        lat[c].push_back(Micros(Clock::now() - t0));
      }
    });
  }
  ready.arrive_and_wait();
  auto t0 = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  Rate out;
  out.perSecond = static_cast<double>(clients) * perClient / seconds;
  out.p50 = Percentile(all, 0.50);
  out.p99 = Percentile(all, 0.99);
  out.errors = errors.load();
  return out;
}

// The store work of one log-in on a bare LevelDB opened as the daemon opens its store: the four
// reads of "check" (autowhitelist, user, address, pair), then under one lock the three reads of
// "failed" and one batch of three puts of the updated records.
class StoreLoop {
 public:
  explicit StoreLoop(const std::string& dir) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(options, dir, &raw);
    if (!st.ok()) {
      fmt::print(stderr, "leveldb open {}: {}\n", dir, st.ToString());
      std::exit(1);
    }
    db_.reset(raw);
  }

  Rate Run(int threads, int perThread, uint64_t first) {
    std::vector<std::vector<Login>> logins(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < perThread; ++i) {
        logins[t].push_back(LoginFor(first + static_cast<uint64_t>(t) * perThread + i));
      }
    }
    std::atomic<uint64_t> errors{0};
    std::latch ready(threads + 1);
    std::latch go(1);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        ready.count_down();
        go.wait();
        for (const Login& l : logins[t]) {
          if (!OneLogin(l)) errors.fetch_add(1);
        }
      });
    }
    ready.arrive_and_wait();
    auto t0 = Clock::now();
    go.count_down();
    for (auto& w : workers) w.join();
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    Rate out;
    out.perSecond = static_cast<double>(threads) * perThread / seconds;
    out.errors = errors.load();
    return out;
  }

 private:
  std::optional<agent::Record> Read(const std::string& key) {
    std::string value;
    leveldb::Status st = db_->Get(leveldb::ReadOptions(), key, &value);
    agent::Record r;
    if (st.IsNotFound()) return r;
    if (!st.ok() || !r.Unmarshal(value)) return std::nullopt;
    return r;
  }

  bool OneLogin(const Login& l) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    for (const std::string& key : {agent::AutowhitelistKey(l.ip, l.user), agent::UserKey(l.user),
                                   agent::IPKey(l.ip), agent::UserIPKey(l.ip, l.user)}) {
      if (!Read(key)) return false;
    }
    MutexLock lock(mu_);
    leveldb::WriteBatch batch;
    for (const std::string& key :
         {agent::UserKey(l.user), agent::IPKey(l.ip), agent::UserIPKey(l.ip, l.user)}) {
      auto r = Read(key);
      if (!r) return false;
      if (!r->Attempts) r->Attempts.emplace();
      r->Attempts->try_emplace(l.hash, now + 300);
      batch.Put(key, r->Marshal());
    }
    return db_->Write(leveldb::WriteOptions(), &batch).ok();
  }

  std::unique_ptr<leveldb::DB> db_;
  Mutex mu_;  // the daemon's store lock around the read-modify-write of "failed"
};

// ---- the report --------------------------------------------------------------------------------

struct Row {
  std::string figure, measured, baseline, ratio, target, result;
};

void PrintTable(const std::vector<Row>& rows) {
  Row head{"figure", "measured", "baseline", "ratio", "target", "result"};
  std::array<size_t, 6> w{};
  auto widen = [&w](const Row& r) {
    const std::string* f[] = {&r.figure, &r.measured, &r.baseline, &r.ratio, &r.target, &r.result};
    for (size_t i = 0; i < 6; ++i) w[i] = std::max(w[i], f[i]->size());
  };
  widen(head);
  for (const Row& r : rows) widen(r);
  auto line = [&w](const Row& r) {
    fmt::print("| {:<{}} | {:>{}} | {:>{}} | {:>{}} | {:<{}} | {:<{}} |\n", r.figure, w[0],
               r.measured, w[1], r.baseline, w[2], r.ratio, w[3], r.target, w[4], r.result, w[5]);
  };
  line(head);
  fmt::print("|{}|{}|{}|{}|{}|{}|\n", std::string(w[0] + 2, '-'), std::string(w[1] + 2, '-'),
             std::string(w[2] + 2, '-'), std::string(w[3] + 2, '-'), std::string(w[4] + 2, '-'),
             std::string(w[5] + 2, '-'));
  for (const Row& r : rows) line(r);
}

std::string Us(double v) { return fmt::format("{:.1f} µs", v); }
std::string PerS(double v) { return fmt::format("{:.0f}/s", v); }
std::string Ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}×", a / b) : "-"; }
std::string Errors(uint64_t n) { return n == 0 ? "" : fmt::format(" ({} errors)", n); }

std::string DaemonPath(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const char* env = std::getenv("QV_DAEMON"); env && *env) return env;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto sibling = self.parent_path().parent_path() / "agent" / "quorvane-pam";
    if (std::filesystem::exists(sibling)) return sibling.string();
  }
  return "build/release/agent/quorvane-pam";
}

struct Counts {
  int rtWarm = 2000, rt = 20000;
  int cycles1 = 10000, cycles8 = 10000, cycles64 = 1500;  // per client
  int storeWarm = 10000, store1 = 80000, store8 = 10000;  // store8 per thread
  int idle = 1000;
};

int Main(int argc, char** argv) {
  std::string daemonFlag;
  Counts n;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quick") {
      n = Counts{200, 2000, 1000, 1000, 150, 1000, 8000, 1000, 1000};
    } else if (a.starts_with("--daemon=")) {
      daemonFlag = std::string(a.substr(9));
    } else {
      fmt::print(stderr, "usage: {} [--quick] [--daemon=PATH]\n", argv[0]);
      return 2;
    }
  }
  const std::string bin = DaemonPath(daemonFlag);
  std::signal(SIGPIPE, SIG_IGN);

  // Both this process and the daemon (which inherits the limit) hold over 1,000 descriptors.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(n.idle) + 200) {
    fmt::print(stderr, "RLIMIT_NOFILE {} is too low for {} connections\n", rl.rlim_cur, n.idle);
    return 1;
  }

  fmt::print("module protocol load: daemon {}\n", bin);
  fmt::print("machine: {} cores, load average {} at start\n", std::thread::hardware_concurrency(),
             LoadAverage());

  // Baselines.
  TempDir base;
  const std::string probe = SignedJSON("check", "probe", "192.0.2.1");
  Latency echoRT;
  Rate echo1, echo8, echo64;
  {
    auto echo = PoolServer::Start(base / "echo.sock", Echo);
    echoRT = RoundTrips(base / "echo.sock", probe, Peer::kEcho, n.rtWarm, n.rt);
    echo1 = Cycles(base / "echo.sock", Peer::kEcho, 1, n.cycles1, 0);
    echo8 = Cycles(base / "echo.sock", Peer::kEcho, 8, n.cycles8, 0);
    echo64 = Cycles(base / "echo.sock", Peer::kEcho, 64, n.cycles64, 0);
  }
  Latency vexdRT, noVexdRT;
  {
    auto vexd = PoolServer::Start(base / "vexd.sock", NotWhite);
    vexdRT = VexdQueries(base / "vexd.sock", true, n.rtWarm, n.rt);
    noVexdRT = VexdQueries(base / "no-vexd.sock", false, n.rtWarm, n.rt);
  }
  Rate store1, store8;
  {
    StoreLoop store(base / "leveldb");
    (void)store.Run(1, n.storeWarm, 0);
    store1 = store.Run(1, n.store1, static_cast<uint64_t>(n.storeWarm));
    store8 = store.Run(8, n.store8, static_cast<uint64_t>(n.storeWarm + n.store1));
  }

  std::vector<Row> rows;
  bool allPass = true;
  auto verdict = [&allPass](bool pass) {
    allPass = allPass && pass;
    return std::string(pass ? "pass" : "FAIL");
  };
  rows.push_back(
      {"echo round trip p50", Us(echoRT.p50) + Errors(echoRT.errors), "", "", "", "baseline"});
  rows.push_back({"echo round trip p99", Us(echoRT.p99), "", "", "", "baseline"});
  for (auto [clients, r] : {std::pair{1, &echo1}, std::pair{8, &echo8}, std::pair{64, &echo64}}) {
    rows.push_back({fmt::format("echo cycles/s {} client{}", clients, clients > 1 ? "s" : ""),
                    PerS(r->perSecond) + Errors(r->errors), "", "", "", "baseline"});
  }
  rows.push_back({"IP-list query, stub, p50", Us(vexdRT.p50) + Errors(vexdRT.errors), "", "", "",
                  fmt::format("baseline, p99 {}", Us(vexdRT.p99))});
  rows.push_back({"IP-list query, no listener, p50", Us(noVexdRT.p50) + Errors(noVexdRT.errors), "",
                  "", "", fmt::format("baseline, p99 {}", Us(noVexdRT.p99))});
  rows.push_back({"store loop/s 1 thread", PerS(store1.perSecond) + Errors(store1.errors), "", "",
                  "", "baseline"});
  rows.push_back({"store loop/s 8 threads", PerS(store8.perSecond) + Errors(store8.errors), "", "",
                  "", "baseline"});

  struct Mode {
    std::string name;
    bool stub;
  };
  for (const Mode& mode : {Mode{"vexd stub", true}, Mode{"no vexd", false}}) {
    TempDir vexdDir;
    std::unique_ptr<PoolServer> vexd;
    if (mode.stub) vexd = PoolServer::Start(vexdDir / "vexd.sock", NotWhite);
    DaemonRun daemon(bin, vexdDir / "vexd.sock");
    const std::string tag = " [" + mode.name + "]";

    // (a) "check" on one kept-open connection; the probe pair has no records.
    Latency rt = RoundTrips(daemon.socket(), probe, Peer::kDaemon, n.rtWarm, n.rt);
    rows.push_back({"check round trip p50" + tag, Us(rt.p50) + Errors(rt.errors), Us(echoRT.p50),
                    Ratio(rt.p50, echoRT.p50), "<= 1.5× echo",
                    verdict(rt.errors == 0 && rt.p50 <= 1.5 * echoRT.p50)});
    rows.push_back({"check round trip p99" + tag, Us(rt.p99), Us(echoRT.p99),
                    Ratio(rt.p99, echoRT.p99), "", "report"});

    // (b) log-in cycles.
    size_t linesBefore = daemon.LogLines();
    uint64_t next = 1'000'000;
    Rate c1 = Cycles(daemon.socket(), Peer::kDaemon, 1, n.cycles1, next);
    next += static_cast<uint64_t>(n.cycles1);
    Rate c8 = Cycles(daemon.socket(), Peer::kDaemon, 8, n.cycles8, next);
    next += static_cast<uint64_t>(8 * n.cycles8);
    Rate c64 = Cycles(daemon.socket(), Peer::kDaemon, 64, n.cycles64, next);
    size_t logLines = daemon.LogLines() - linesBefore;
    struct Load {
      int clients;
      const Rate* daemon;
      const Rate* echo;
    };
    for (const Load& l : {Load{1, &c1, &echo1}, Load{8, &c8, &echo8}, Load{64, &c64, &echo64}}) {
      std::string figure =
          fmt::format("cycles/s {} client{}", l.clients, l.clients > 1 ? "s" : "") + tag;
      bool targeted = l.clients == 8;
      rows.push_back(
          {figure, PerS(l.daemon->perSecond) + Errors(l.daemon->errors),
           "store " + PerS(store1.perSecond), Ratio(l.daemon->perSecond, store1.perSecond),
           targeted ? ">= 0.8× store loop" : "",
           targeted
               ? verdict(l.daemon->errors == 0 && l.daemon->perSecond >= 0.8 * store1.perSecond)
               : "report"});
      rows.push_back({figure, fmt::format("p50 {} p99 {}", Us(l.daemon->p50), Us(l.daemon->p99)),
                      "echo " + PerS(l.echo->perSecond),
                      Ratio(l.daemon->perSecond, l.echo->perSecond), "", "report"});
    }
    rows.push_back({"daemon log lines during cycles" + tag, fmt::format("{}", logLines), "", "", "",
                    "report"});
    if (!daemon.Stop()) {
      fmt::print(stderr, "daemon{} did not exit cleanly; standard error:\n{}\n", tag,
                 daemon.ReadStderr());
      allPass = false;
    }
  }

  // (c) memory with idle connections, on a fresh daemon so the peak is theirs alone.
  {
    TempDir vexdDir;
    auto vexd = PoolServer::Start(vexdDir / "vexd.sock", NotWhite);
    DaemonRun daemon(bin, vexdDir / "vexd.sock");
    std::this_thread::sleep_for(200ms);
    auto before = ProcStatus(daemon.pid());
    std::vector<int> fds;
    uint64_t errors = 0;
    for (int i = 0; i < n.idle; ++i) {
      int fd = Dial(daemon.socket());
      // One answered check: the connection is being served on its own thread, not waiting in
      // the backlog. Then it stays open and idle.
      if (fd < 0 || !Exchange(fd, probe, Peer::kDaemon)) ++errors;
      if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    auto with = ProcStatus(daemon.pid());
    for (int fd : fds) ::close(fd);
    // The pool keeps the ended connections' threads (and their touched stacks) while idle.
    std::this_thread::sleep_for(500ms);
    auto closed = ProcStatus(daemon.pid());
    auto kB = [](long v) { return fmt::format("{} kB", v); };
    auto perConn = [&n](long a, long b) {
      return fmt::format("{:+.1f} kB per connection", static_cast<double>(a - b) / n.idle);
    };
    std::string idle = fmt::format("{} idle connections", n.idle);
    rows.push_back({"VmRSS with " + idle, kB(with["VmRSS"]) + Errors(errors),
                    "before " + kB(before["VmRSS"]), Ratio(with["VmRSS"], before["VmRSS"]), "",
                    perConn(with["VmRSS"], before["VmRSS"])});
    rows.push_back({"VmHWM with " + idle, kB(with["VmHWM"]), "before " + kB(before["VmHWM"]),
                    Ratio(with["VmHWM"], before["VmHWM"]), "",
                    perConn(with["VmHWM"], before["VmHWM"])});
    rows.push_back({"VmRSS after closing them", kB(closed["VmRSS"]),
                    "before " + kB(before["VmRSS"]), Ratio(closed["VmRSS"], before["VmRSS"]), "",
                    fmt::format("threads {} / {} / {}", before["Threads"], with["Threads"],
                                closed["Threads"])});
    if (errors > 0) allPass = false;
    if (!daemon.Stop()) allPass = false;
  }

  fmt::print("load average {} at end\n\n", LoadAverage());
  PrintTable(rows);
  fmt::print("\n{}\n", allPass ? "all targets met" : "some targets missed");
  return allPass ? 0 : 1;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::Main(argc, argv); }
