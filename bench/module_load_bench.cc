// Load on the module protocol of the built daemon, measured from outside beside baselines of the
// same run, and reported against the serving engine's targets: each figure with its value, its
// baseline, their ratio, the target and PASS or FAIL.
//
//   module_load_bench [--quick] [--daemon=PATH] [--server-cpus=LIST] [--grown-store-only]
//                     [--grown-rounds=N]
//
// Baselines, each a server in a child process of its own (so that its CPU is read from
// /proc/PID/stat exactly as the daemon's is):
//   - the thread echo: an accept thread handing each connection to a thread of a reused
//     qv::ThreadPool, the way the daemon served connections (qv::net sockets, a 2,048-byte read
//     with a deadline per request, the bytes sent back);
//   - the pool echo: a fixed pool of threads started beforehand, each accepting and serving one
//     connection at a time, no hand-off;
//   - the epoll echo: one event loop per server CPU on non-blocking sockets;
//   - the store cycle: a bare LevelDB loop, opened with the daemon's options, doing the store
//     work of one log-in (the four reads of "check", then under one lock the reads and the batch
//     of "failed", or the read and the batch of "success");
//   - the perfect server of a log-in, from these two: one event loop per server core doing the
//     log-in's two connection cycles (half the epoll echo's cycles), or the store cycle if lower;
//   - the IP-list stub: a C++ IP-list daemon answering every address "not found" (not white), on
//     a pre-started pool; and a name server stub (a thread of this process) answering every
//     blocklist query "no such name", so that every check with blocklists on misses the cache.
// The daemon is started from its binary with a temporary configuration and directory, its
// outside endpoints pointing at the stubs or at nothing.
//
// A PAM-style log-in is what a PAM stack does: a "check" on one connection (connect, request,
// reply, close), then "failed" or "success" on a second (connect, request, the daemon's end of
// stream once it has recorded it, close). Every log-in has its own user and address.
//
// A store grown by the load itself: in each round a daemon on an empty store is measured, then
// another is grown to 1,000,000 records by "failed" log-ins and measured at once, then one on
// an empty store again; the rounds' medians are reported (--grown-store-only runs only these).
//
// --server-cpus=2,3 pins the daemon and the baseline servers to those CPUs (the clients and the
// stubs run anywhere); without it everything runs on the whole machine.
#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/lists/iplist/vexdmessage/vexd.pb.h"
#include "agent/store/record.h"
#include "agent/store/store_options.h"
#include "agent/wire/request.h"
#include "bench/cpus.h"
#include "bench/dns_stub.h"
#include "bench/report.h"
#include "platform/net/unix.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread_pool.h"
#include "tests/support/module_client.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "module-load-bench-key-0123456789";
// The daemon's read deadline per request, also used by the echo servers so both arm one.
constexpr int kModuleInTimeout = 60;
// Every client socket gives up after this long, so a stuck daemon cannot hang the run.
constexpr int kClientTimeoutSeconds = 20;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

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

// CPU time (user + system) of a process so far, all its threads, in µs.
double ProcessCpuMicros(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  // Fields after the name start at the third (state); utime is the 14th, stime the 15th.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtod(f.c_str(), nullptr);
    if (i == 15) stime = std::strtod(f.c_str(), nullptr);
  }
  return (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Fields of /proc/PID/status in kB (VmRSS, VmHWM, RssAnon, RssFile) or counts (Threads).
std::map<std::string, long> ProcStatus(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::map<std::string, long> out;
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key != "VmRSS" && key != "VmHWM" && key != "RssAnon" && key != "RssFile" &&
        key != "Threads") {
      continue;
    }
    out[key] = std::strtol(line.c_str() + colon + 1, nullptr, 10);
  }
  return out;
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

// One read; the byte count, 0 at the end of the stream, -1 on an error or the time-out. It
// waits in poll, as the PAM module does: a reader asleep in recv is woken (for nothing) each
// time the server reads what it sent, and that wake-up is charged to the server.
ssize_t ReadOnce(int fd, char* buf, size_t len) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kClientTimeoutSeconds * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

// How a server answers: the daemon replies to "check" in one write and closes after "failed"
// or "success"; the echo servers send every message back.
enum class Peer { kDaemon, kEcho };

// One request and its answer: a module reply from the daemon, the message itself from an echo.
bool Exchange(int fd, const std::string& msg, Peer peer) {
  if (!WriteAll(fd, msg)) return false;
  char buf[4096];
  if (peer == Peer::kEcho) return ReadExactly(fd, buf, msg.size());
  ssize_t n = ReadOnce(fd, buf, sizeof buf);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("{\"action\":\"QZX_");
}

// A request that the daemon answers by recording it and ending the stream.
bool Record(int fd, const std::string& msg) {
  char buf[256];
  return WriteAll(fd, msg) && ReadOnce(fd, buf, sizeof buf) == 0;
}

// ---- requests ------------------------------------------------------------------------------

std::string SignedJSON(std::string type, std::string user, std::string host,
                       std::optional<std::vector<std::string>> hash = std::nullopt) {
  return testsupport::SignedRequest(
      testsupport::MakeRequest(std::move(type), std::move(user), std::move(host), std::move(hash)),
      kKey);
}

// The n-th log-in of a run: its own user, an address of 198.18.0.0/15 (the benchmarking range,
// 131,072 addresses before they repeat) and a 64-digit password digest.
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

enum class Outcome { kFailed, kSuccess };
const char* Name(Outcome o) { return o == Outcome::kFailed ? "failed" : "success"; }

struct LoginMessages {
  std::string check;
  std::string outcome;
};

LoginMessages MessagesFor(uint64_t n, Outcome o) {
  Login l = LoginFor(n);
  return {SignedJSON("check", l.user, l.ip),
          o == Outcome::kFailed
              ? SignedJSON("failed", l.user, l.ip, std::vector<std::string>{l.hash})
              : SignedJSON("success", l.user, l.ip)};
}

// ---- servers, each run in a child process ----------------------------------------------------

// The echo of one connection: the daemon's read loop (one 2,048-byte buffer, a read deadline
// armed per request) with the decision replaced by sending the bytes back.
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

std::unique_ptr<net::Listener> ListenOrDie(const std::string& path) {
  auto listener = net::Listener::Listen(path);
  if (!listener) {
    fmt::print(stderr, "listen {}: {}\n", path, listener.error());
    std::_Exit(1);
  }
  return std::move(*listener);
}

// The thread echo: one accept thread; every connection served on a thread of a reused
// ThreadPool. Runs until the process is killed.
[[noreturn]] void ServeThreadEcho(const std::string& path) {
  auto listener = ListenOrDie(path);
  ThreadPool pool;
  for (;;) {
    auto conn = listener->Accept();
    if (!conn) continue;
    pool.Submit([c = *conn] {
      Echo(*c);
      c->Shutdown();
    });
  }
}

// A pre-started pool: `threads` threads, each accepting and serving one connection at a time.
[[noreturn]] void ServePool(const std::string& path, int threads, void (*handler)(net::Conn&)) {
  std::shared_ptr<net::Listener> listener = ListenOrDie(path);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([listener, handler] {
      for (;;) {
        auto conn = listener->Accept();
        if (!conn) continue;
        handler(**conn);
        (*conn)->Shutdown();
      }
    });
  }
  for (auto& t : pool) t.join();
  std::_Exit(0);
}

// The epoll echo: `loops` event loops sharing one non-blocking listener (EPOLLEXCLUSIVE), each
// accepting, reading and echoing on its own; a connection ends at its peer's end of stream.
[[noreturn]] void ServeEpollEcho(const std::string& path, int loops) {
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
  ::unlink(path.c_str());
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(lfd, 4096) != 0) {
    std::perror("epoll echo listen");
    std::_Exit(1);
  }
  auto loop = [lfd] {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN | EPOLLEXCLUSIVE;
    lev.data.fd = -1;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    std::array<epoll_event, 64> events;
    std::array<char, 2048> buf;
    for (;;) {
      int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd < 0) {
          for (;;) {
            int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (c < 0) break;
            epoll_event cev{};
            cev.events = EPOLLIN | EPOLLRDHUP;
            cev.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          }
          continue;
        }
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r > 0) {
          // Replies are small: one send takes them whole.
          (void)::send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::close(fd);  // closing removes it from the epoll set
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < loops; ++i) threads.emplace_back(loop);
  for (auto& t : threads) t.join();
  std::_Exit(0);
}

struct Rate {
  double perSecond = 0;
  double cpuPerUnit = 0;  // µs of server CPU per log-in or per cycle; 0 when not measured
  uint64_t errors = 0;
};

// `clients` threads each running `perClient` units `unit(client, i)` as fast as they can; the
// server's CPU (`serverPid`, when given) over the run divided by the units.
Rate Drive(int clients, int perClient, pid_t serverPid, const std::function<bool(int, int)>& unit) {
  std::atomic<uint64_t> errors{0};
  std::latch ready(clients + 1);
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      ready.count_down();
      go.wait();
      for (int i = 0; i < perClient; ++i) {
        if (!unit(c, i)) errors.fetch_add(1);
      }
    });
  }
  ready.arrive_and_wait();
  double cpu0 = serverPid > 0 ? ProcessCpuMicros(serverPid) : 0;
  auto t0 = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu1 = serverPid > 0 ? ProcessCpuMicros(serverPid) : 0;
  const double units = static_cast<double>(clients) * perClient;
  return Rate{units / seconds, (cpu1 - cpu0) / units, errors.load()};
}

// The store work of one log-in on a bare LevelDB opened as the daemon opens its store: the four
// reads of "check" (autowhitelist, user, address, pair); then for "failed", under one lock, the
// three reads and one batch of three puts of the updated records; for "success" the read of the
// autowhitelist record and, under the lock, one batch deleting the user and pair records and
// putting the autowhitelist record.
class StoreLoop {
 public:
  explicit StoreLoop(const std::string& dir) {
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(options_.options(), dir, &raw);
    if (!st.ok()) {
      fmt::print(stderr, "leveldb open {}: {}\n", dir, st.ToString());
      std::_Exit(1);
    }
    db_.reset(raw);
  }

  // Log-ins per second and errors.
  std::pair<double, uint64_t> Run(Outcome o, int threads, int perThread, uint64_t first) {
    std::vector<std::vector<Login>> logins(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < perThread; ++i) {
        logins[t].push_back(LoginFor(first + static_cast<uint64_t>(t) * perThread + i));
      }
    }
    Rate r = Drive(threads, perThread, 0, [&](int t, int i) {
      const Login& l = logins[t][i];
      return o == Outcome::kFailed ? Failed(l) : Success(l);
    });
    return {r.perSecond, r.errors};
  }

 private:
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::optional<agent::Record> Read(const std::string& key) {
    std::string value;
    leveldb::Status st = db_->Get(leveldb::ReadOptions(), key, &value);
    agent::Record r;
    if (st.IsNotFound()) return r;
    if (!st.ok() || !r.Unmarshal(value)) return std::nullopt;
    return r;
  }

  bool Check(const Login& l) {
    for (const std::string& key : {agent::AutowhitelistKey(l.ip, l.user), agent::UserKey(l.user),
                                   agent::IPKey(l.ip), agent::UserIPKey(l.ip, l.user)}) {
      if (!Read(key)) return false;
    }
    return true;
  }

  bool Failed(const Login& l) {
    if (!Check(l)) return false;
    int64_t now = Now();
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

  bool Success(const Login& l) {
    if (!Check(l)) return false;
    std::string aw = agent::AutowhitelistKey(l.ip, l.user);
    auto r = Read(aw);
    if (!r) return false;
    int64_t until = Now() + 1'209'600;
    r->LockExpireAt = until;
    r->Attempts = std::map<std::string, int64_t>{{"", until}};
    leveldb::WriteBatch batch;
    batch.Delete(agent::UserKey(l.user));
    batch.Delete(agent::UserIPKey(l.ip, l.user));
    batch.Put(aw, r->Marshal());
    MutexLock lock(mu_);
    return db_->Write(leveldb::WriteOptions(), &batch).ok();
  }

  const agent::StoreOptions options_{nullptr};  // outlives db_
  std::unique_ptr<leveldb::DB> db_;
  Mutex mu_;  // the daemon's store lock around its writes
};

// A child process, forked before this process starts any thread. The destructor kills and
// reaps it.
class Child {
 public:
  template <typename Body>
  Child(const std::vector<int>& cpus, Body body) {
    pid_ = ::fork();
    if (pid_ < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_IGN);
      Pin(cpus);
      body();
      std::_Exit(0);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The store loop in a child: the parent writes "OUTCOME THREADS PER_THREAD FIRST" lines, the
// child runs the loop and answers "PER_SECOND ERRORS CPU_US".
class StoreChild {
 public:
  StoreChild(const std::vector<int>& cpus, const std::string& dir) {
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::exit(1);
    child_ = std::make_unique<Child>(cpus, [&] {
      ::close(toChild[1]);
      ::close(fromChild[0]);
      StoreLoop loop(dir);
      FILE* in = ::fdopen(toChild[0], "r");
      FILE* out = ::fdopen(fromChild[1], "w");
      int outcome, threads, per;
      unsigned long long first;
      while (std::fscanf(in, "%d %d %d %llu", &outcome, &threads, &per, &first) == 4) {
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        auto [rate, errors] = loop.Run(static_cast<Outcome>(outcome), threads, per, first);
        ::getrusage(RUSAGE_SELF, &after);
        auto us = [](const timeval& tv) { return tv.tv_sec * 1e6 + tv.tv_usec; };
        double cpu =
            us(after.ru_utime) - us(before.ru_utime) + us(after.ru_stime) - us(before.ru_stime);
        std::fprintf(out, "%f %llu %f\n", rate, static_cast<unsigned long long>(errors), cpu);
        std::fflush(out);
      }
    });
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = ::fdopen(fromChild[0], "r");
    out_ = ::fdopen(toChild[1], "w");
  }
  ~StoreChild() {
    std::fclose(out_);
    std::fclose(in_);
  }

  struct Result {
    double perSecond = 0, cpuPerCycle = 0;
    uint64_t errors = 0;
  };
  Result Run(Outcome o, int threads, int perThread, uint64_t first) {
    std::fprintf(out_, "%d %d %d %llu\n", static_cast<int>(o), threads, perThread,
                 static_cast<unsigned long long>(first));
    std::fflush(out_);
    Result r;
    unsigned long long errors = 0;
    double cpu = 0;
    if (std::fscanf(in_, "%lf %llu %lf", &r.perSecond, &errors, &cpu) != 3) {
      fmt::print(stderr, "store loop child failed\n");
      std::exit(1);
    }
    r.errors = errors;
    r.cpuPerCycle = cpu / (static_cast<double>(threads) * perThread);
    return r;
  }

 private:
  std::unique_ptr<Child> child_;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// ---- the daemon process ----------------------------------------------------------------------

struct DaemonSettings {
  std::string iplistSocket;
  std::string dnsServer;  // empty: blocklists off
  bool log = false;       // the `log` key set: trace level into a file
  std::string extra;      // further configuration lines
};

// The daemon with its own directory (configuration, key file, store, sockets, log), started from
// its binary with every outside endpoint pointing at a stub or at nothing. The destructor ends
// it (SIGTERM, then SIGKILL after 20 s) and reaps it.
class DaemonRun {
 public:
  DaemonRun(const std::string& bin, const DaemonSettings& s, const std::vector<int>& cpus) {
    WriteFile(dir_ / "key", std::string(kKey) + "\n");
    ::chmod((dir_ / "key").c_str(), 0600);
    std::string conf = fmt::format(
        "socket = {}\ncpanel_ftp_auth_in_socket = {}\nmod_db_path = {}\nshared_key_file = {}\n"
        "admin_socket = {}\nwhitelisted_users_path = {}\nsend_stats = off\nsentry = off\n"
        "module_in_timeout = {}\n",
        socket(), dir_ / "ftp.sock", dir_ / "db", dir_ / "key", dir_ / "admin.sock",
        dir_ / "users.txt", kModuleInTimeout);
    if (s.dnsServer.empty()) {
      conf += "RBL_timeout = 0\n";
    } else {
      conf +=
          fmt::format("RBL_timeout = 1\nRBL_nameserver = {}\nrbl = bl.bench.test\n", s.dnsServer);
    }
    if (s.log) conf += fmt::format("log = {}\n", dir_ / "daemon.log");
    conf += s.extra;
    WriteFile(dir_ / "qzx.ini", conf);
    std::vector<std::string> args = {bin,
                                     "-f",
                                     dir_ / "qzx.ini",
                                     "--vexd-socket=" + s.iplistSocket,
                                     "--systemd-dir=" + dir_ / "no-systemd",
                                     "--watchdog-file=" + dir_ / "watchdog",
                                     "--agent-command=/bin/false",
                                     "--own-ip-url=https://127.0.0.1:9/",
                                     "--sentry-dsn=https://0123456789abcdef@127.0.0.1:9/1",
                                     "--stats-url=https://127.0.0.1:9",
                                     "--identity-file=" + dir_ / "no-identity.json",
                                     "--syslog-socket=" + dir_ / "no-syslog.sock"};
    const std::string errPath = stderrPath();
    pid_ = ::fork();
    if (pid_ < 0) {
      std::perror("fork");
      std::exit(1);
    }
    if (pid_ == 0) {
      Pin(cpus);
      int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 2);
      ::close(fd);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    auto deadline = Clock::now() + 20s;
    for (;;) {
      int fd = Dial(socket());
      if (fd >= 0) {
        ::close(fd);
        break;
      }
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_ || Clock::now() > deadline) {
        fmt::print(stderr, "daemon {} did not come up; its standard error:\n{}\n", bin,
                   ReadFileText(errPath));
        std::exit(1);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~DaemonRun() { (void)Stop(); }
  DaemonRun(const DaemonRun&) = delete;
  DaemonRun& operator=(const DaemonRun&) = delete;

  std::string socket() const { return dir_ / "mod.sock"; }
  std::string ftpSocket() const { return dir_ / "ftp.sock"; }
  std::string stderrPath() const { return dir_ / "stderr.txt"; }
  std::string storePath() const { return dir_ / "db/leveldb"; }
  pid_t pid() const { return pid_; }
  double CpuMicros() const { return ProcessCpuMicros(pid_); }
  static std::string ReadFileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // True when it exited with status 0.
  bool Stop() {
    if (stopped_) return exitedCleanly_;
    stopped_ = true;
    ::kill(pid_, SIGTERM);
    auto deadline = Clock::now() + 20s;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) != pid_) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    exitedCleanly_ = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    return exitedCleanly_;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool stopped_ = false, exitedCleanly_ = false;
};

// ---- measurements ------------------------------------------------------------------------------

struct Latency {
  double p50 = 0, p99 = 0;
  uint64_t errors = 0;
};

Latency Summarise(std::vector<double>& us, uint64_t errors) {
  return Latency{Percentile(us, 0.50), Percentile(us, 0.99), errors};
}

// Latencies in µs as they are taken, and the exchanges that failed.
struct Samples {
  std::vector<double> us;
  uint64_t errors = 0;
  Latency Summary() { return Summarise(us, errors); }
};

// Round trips of one message on one kept-open connection: `warm` unrecorded ones, then `n`.
void RoundTripsInto(Samples& out, const std::string& path, const std::string& msg, Peer peer,
                    int warm, int n) {
  int fd = Dial(path);
  if (fd < 0) {
    ++out.errors;
    return;
  }
  for (int i = 0; i < warm + n; ++i) {
    auto t0 = Clock::now();
    if (!Exchange(fd, msg, peer)) {
      ++out.errors;
      break;
    }
    if (i >= warm) out.us.push_back(Micros(Clock::now() - t0));
  }
  ::close(fd);
}

// Fresh connections, one after another: connect, the message, its answer, close.
void FreshCyclesInto(Samples& out, const std::string& path, const std::string& msg, Peer peer,
                     int warm, int n) {
  for (int i = 0; i < warm + n; ++i) {
    auto t0 = Clock::now();
    int fd = Dial(path);
    bool ok = fd >= 0 && Exchange(fd, msg, peer);
    if (fd >= 0) ::close(fd);
    if (!ok) ++out.errors;
    if (i >= warm) out.us.push_back(Micros(Clock::now() - t0));
  }
}

Latency RoundTrips(const std::string& path, const std::string& msg, Peer peer, int warm, int n) {
  Samples s;
  RoundTripsInto(s, path, msg, peer, warm, n);
  return s.Summary();
}

Latency FreshCycles(const std::string& path, const std::string& msg, Peer peer, int warm, int n) {
  Samples s;
  FreshCyclesInto(s, path, msg, peer, warm, n);
  return s.Summary();
}

using MeasureInto = void (*)(Samples&, const std::string&, const std::string&, Peer, int, int);

// The daemon's latency and the pool echo's, measured in turns of a tenth each, so that a
// figure and its baseline see the machine in the same state.
std::pair<Latency, Latency> InTurns(MeasureInto measure, const std::string& daemon,
                                    const std::string& echo, const std::string& msg, int warm,
                                    int n) {
  constexpr int kTurns = 10;
  Samples d, e;
  measure(d, daemon, msg, Peer::kDaemon, warm, 0);
  measure(e, echo, msg, Peer::kEcho, warm, 0);
  for (int i = 0; i < kTurns; ++i) {
    measure(d, daemon, msg, Peer::kDaemon, 0, n / kTurns);
    measure(e, echo, msg, Peer::kEcho, 0, n / kTurns);
  }
  return {d.Summary(), e.Summary()};
}

// Echo connection cycles: connect, one message, its echo, close.
Rate EchoCycles(const std::string& path, pid_t pid, int clients, int perClient,
                const std::string& msg) {
  return Drive(clients, perClient, pid, [&](int, int) {
    int fd = Dial(path);
    bool ok = fd >= 0 && Exchange(fd, msg, Peer::kEcho);
    if (fd >= 0) ::close(fd);
    return ok;
  });
}

// The messages of `perClient` log-ins for each of `clients` clients, numbered from `first`.
using SignedLogins = std::vector<std::vector<LoginMessages>>;
SignedLogins SignLogins(Outcome o, int clients, int perClient, uint64_t first) {
  SignedLogins msgs(static_cast<size_t>(clients));
  for (int c = 0; c < clients; ++c) {
    for (int i = 0; i < perClient; ++i) {
      msgs[c].push_back(MessagesFor(first + static_cast<uint64_t>(c) * perClient + i, o));
    }
  }
  return msgs;
}

// One PAM-style log-in: "check" on one connection, the outcome on a second.
bool LogIn(const std::string& path, const LoginMessages& m) {
  int fd = Dial(path);
  bool ok = fd >= 0 && Exchange(fd, m.check, Peer::kDaemon);
  if (fd >= 0) ::close(fd);
  fd = ok ? Dial(path) : -1;
  ok = fd >= 0 && Record(fd, m.outcome);
  if (fd >= 0) ::close(fd);
  return ok;
}

// Signed log-ins against the daemon, one client per row of `msgs`.
Rate RunLogins(const DaemonRun& d, const SignedLogins& msgs) {
  const std::string path = d.socket();
  return Drive(static_cast<int>(msgs.size()), static_cast<int>(msgs.front().size()), d.pid(),
               [&](int c, int i) { return LogIn(path, msgs[c][i]); });
}

// PAM-style log-ins against the daemon, numbered from `first`; all messages are signed before
// the clock starts.
Rate Logins(const DaemonRun& d, Outcome o, int clients, int perClient, uint64_t first) {
  return RunLogins(d, SignLogins(o, clients, perClient, first));
}

// Log-ins against two daemons in turns of a tenth each, so that a variant and the plain daemon
// it is compared with see the machine in the same state; `next` numbers the log-ins.
std::pair<Rate, Rate> LoginsInTurns(const DaemonRun& a, const DaemonRun& b, Outcome o, int clients,
                                    int perClient, uint64_t& next) {
  constexpr int kTurns = 10;
  struct Sum {
    double units = 0, seconds = 0, cpu = 0;
    uint64_t errors = 0;
    void Add(const Rate& r, double units_) {
      units += units_;
      seconds += units_ / r.perSecond;
      cpu += r.cpuPerUnit * units_;
      errors += r.errors;
    }
    Rate Total() const { return Rate{units / seconds, cpu / units, errors}; }
  } sa, sb;
  const int per = std::max(1, perClient / kTurns);
  const double units = static_cast<double>(clients) * per;
  for (int i = 0; i < kTurns; ++i) {
    for (auto [d, sum] : {std::pair{&a, &sa}, std::pair{&b, &sb}}) {
      sum->Add(Logins(*d, o, clients, per, next), units);
      next += static_cast<uint64_t>(clients) * per;
    }
  }
  return {sa.Total(), sb.Total()};
}

// The log-ins per second of a perfect server: one event loop per server core doing a log-in's
// two connection cycles (the epoll echo's cycles, halved), or the store's cycle if that is lower.
double PerfectServer(const Rate& epollEcho, const StoreChild::Result& store) {
  return std::min(epollEcho.perSecond / 2, store.perSecond);
}

// ---- the report --------------------------------------------------------------------------------

std::string Us(double v) { return fmt::format("{:.1f} µs", v); }
std::string PerS(double v) { return fmt::format("{:.0f}/s", v); }
std::string MB(double kB) { return fmt::format("{:.1f} MB", kB / 1024); }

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
  int rtWarm = 1000, rt = 10000;
  int freshWarm = 200, fresh = 4000;
  int per8 = 1000, per64 = 150;  // log-ins (or cycles) per client
  int store8 = 4000, store64 = 500;
  int idle = 10000, idleFresh = 1000;
  // The grown store: its records, the measured log-ins per client (8 clients), the rounds.
  uint64_t grownRecords = 1'000'000;
  int grownPer = 10000, grownRounds = 3;
};

// Descriptors the process `pid` holds open.
size_t OpenFds(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// The rows of a flood of idle connections: VmRSS with them open and 2 s after they closed, and
// the daemon's threads.
void FloodRows(Report& rep, const std::string& prefix, const std::string& idle,
               std::map<std::string, long>& before, std::map<std::string, long>& with,
               std::map<std::string, long>& closed, uint64_t errors) {
  rep.Verdict(prefix + "VmRSS with " + idle,
              MB(static_cast<double>(with["VmRSS"])) + Errors(errors),
              "before " + MB(static_cast<double>(before["VmRSS"])), "≤ 64 MB",
              errors == 0 && with["VmRSS"] <= 64 * 1024);
  // Returned: back within an eighth of what they took (and 4 MB) of the level before.
  long grown = with["VmRSS"] - before["VmRSS"];
  rep.Verdict(prefix + "VmRSS 2 s after they closed", MB(static_cast<double>(closed["VmRSS"])),
              "before " + MB(static_cast<double>(before["VmRSS"])), "returned",
              closed["VmRSS"] - before["VmRSS"] <= std::max<long>(4096, grown / 8));
  rep.Info(prefix + "daemon threads before / with / after",
           fmt::format("{} / {} / {}", before["Threads"], with["Threads"], closed["Threads"]));
}

// ---- a store grown under the load itself ---------------------------------------------------

// The keys of a closed LevelDB store and the bytes of its files.
std::pair<uint64_t, uint64_t> StoreSize(const std::string& dir) {
  uint64_t keys = 0, bytes = 0;
  leveldb::DB* raw = nullptr;
  if (leveldb::DB::Open(leveldb::Options(), dir, &raw).ok()) {
    std::unique_ptr<leveldb::DB> db(raw);
    leveldb::ReadOptions ro;
    ro.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++keys;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) bytes += e.file_size(ec);
  return {keys, bytes};
}

// "failed" log-ins that grow an empty store to at least `records` records: each writes a user
// and a pair record, and an address record while LoginFor's 131,072 addresses last.
uint64_t LoginsToGrow(uint64_t records) {
  return records <= 3 * 131072 ? (records + 2) / 3 : (records - 131072 + 1) / 2;
}

struct GrownRound {
  Rate fresh, grown, growing;
  long freshPeakKB = 0, grownPeakKB = 0;
  // The grown daemon's resident memory at the end: its own, and the store's mapped tables.
  long grownAnonKB = 0, grownFileKB = 0;
  uint64_t records = 0, bytes = 0;
  bool cleanExits = true;
};

// One round: a daemon on an empty store measured, then another grown by "failed" log-ins to
// `records` records and measured at once (its compactions still running, as under a load that
// goes on), then a third on an empty store again; the baseline is the mean of the two empty
// ones. One daemon runs at a time.
GrownRound MeasureGrownStore(const std::string& bin, const DaemonSettings& s,
                             const std::vector<int>& cpus, uint64_t records, int per,
                             uint64_t& next) {
  constexpr int kClients = 8;
  GrownRound round;
  auto fresh = [&] {
    SignedLogins msgs = SignLogins(Outcome::kFailed, kClients, per, next);
    next += static_cast<uint64_t>(kClients) * per;
    DaemonRun d(bin, s, cpus);
    Rate r = RunLogins(d, msgs);
    std::pair<Rate, long> out{r, ProcStatus(d.pid())["VmHWM"]};
    round.cleanExits = d.Stop() && round.cleanExits;
    return out;
  };
  auto [before, beforePeak] = fresh();
  {
    const int growPer = static_cast<int>((LoginsToGrow(records) + kClients - 1) / kClients);
    const uint64_t growFirst = next;
    next += static_cast<uint64_t>(kClients) * growPer;
    // Signed before the store grows, so that no pause lets its compactions catch up.
    SignedLogins msgs = SignLogins(Outcome::kFailed, kClients, per, next);
    next += static_cast<uint64_t>(kClients) * per;
    DaemonRun d(bin, s, cpus);
    const std::string path = d.socket();
    round.growing = Drive(kClients, growPer, d.pid(), [&](int c, int i) {
      return LogIn(
          path, MessagesFor(growFirst + static_cast<uint64_t>(c) * growPer + i, Outcome::kFailed));
    });
    round.grown = RunLogins(d, msgs);
    auto status = ProcStatus(d.pid());
    round.grownPeakKB = status["VmHWM"];
    round.grownAnonKB = status["RssAnon"];
    round.grownFileKB = status["RssFile"];
    round.cleanExits = d.Stop() && round.cleanExits;
    std::tie(round.records, round.bytes) = StoreSize(d.storePath());
  }
  auto [after, afterPeak] = fresh();
  round.fresh = Rate{(before.perSecond + after.perSecond) / 2,
                     (before.cpuPerUnit + after.cpuPerUnit) / 2, before.errors + after.errors};
  round.freshPeakKB = std::max(beforePeak, afterPeak);
  return round;
}

double Median(std::vector<double> v) { return Percentile(std::move(v), 0.5); }

// The rows of the grown store: medians over the rounds, and each round's ratios.
void GrownStoreRows(Report& rep, const std::vector<GrownRound>& rounds, uint64_t records) {
  auto median = [&](auto field) {
    std::vector<double> v;
    for (const GrownRound& r : rounds) v.push_back(field(r));
    return Median(std::move(v));
  };
  auto each = [&](auto field) {
    std::vector<std::string> v;
    for (const GrownRound& r : rounds) v.push_back(fmt::format("{:.2f}×", field(r)));
    return fmt::format("{}", fmt::join(v, ", "));
  };
  uint64_t errors = 0;
  for (const GrownRound& r : rounds) errors += r.fresh.errors + r.grown.errors + r.growing.errors;
  const std::string grown = fmt::format("store grown to {} records", records);
  rep.Info(grown + ": records and bytes on disk at the end",
           fmt::format("{:.0f}, {}", median([](const GrownRound& r) { return r.records; }),
                       MB(median([](const GrownRound& r) { return r.bytes / 1024.0; }))),
           fmt::format("while growing: {}, CPU per log-in {}",
                       PerS(median([](const GrownRound& r) { return r.growing.perSecond; })),
                       Us(median([](const GrownRound& r) { return r.growing.cpuPerUnit; }))));
  auto rate = [](const GrownRound& r) { return r.grown.perSecond / r.fresh.perSecond; };
  auto cpu = [](const GrownRound& r) { return r.grown.cpuPerUnit / r.fresh.cpuPerUnit; };
  const double grownRate = median([](const GrownRound& r) { return r.grown.perSecond; });
  const double freshRate = median([](const GrownRound& r) { return r.fresh.perSecond; });
  rep.Target("log-ins/s, 8 clients, failed, " + grown, grownRate, freshRate, PerS(grownRate),
             "empty store " + PerS(freshRate), false, 0.9, errors);
  rep.Info("  the same, ratio of each round", each(rate));
  const double grownCpu = median([](const GrownRound& r) { return r.grown.cpuPerUnit; });
  const double freshCpu = median([](const GrownRound& r) { return r.fresh.cpuPerUnit; });
  rep.Target("server CPU per log-in, 8 clients, failed, " + grown, grownCpu, freshCpu, Us(grownCpu),
             "empty store " + Us(freshCpu), true, 1.1, errors);
  rep.Info("  the same, ratio of each round", each(cpu));
  rep.Info("peak RSS (VmHWM), " + grown,
           MB(median([](const GrownRound& r) { return r.grownPeakKB; })),
           fmt::format("empty store {}; grown, at the end: {} anonymous, {} file-backed",
                       MB(median([](const GrownRound& r) { return r.freshPeakKB; })),
                       MB(median([](const GrownRound& r) { return r.grownAnonKB; })),
                       MB(median([](const GrownRound& r) { return r.grownFileKB; }))));
}

int Main(int argc, char** argv) {
  std::string daemonFlag;
  std::vector<int> cpus;
  Counts n;
  bool grownOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--quick") {
      n = Counts{200, 2000, 50, 1000, 250, 40, 1000, 150, 2000, 300, 200'000, 1000, 1};
    } else if (a.starts_with("--daemon=")) {
      daemonFlag = std::string(a.substr(9));
    } else if (a.starts_with("--server-cpus=")) {
      cpus = ParseCpus(a.substr(14));
    } else if (a == "--grown-store-only") {
      grownOnly = true;
    } else if (a.starts_with("--grown-rounds=")) {
      n.grownRounds = std::max(1, std::atoi(a.data() + 15));
    } else {
      fmt::print(stderr,
                 "usage: {} [--quick] [--daemon=PATH] [--server-cpus=LIST] [--grown-store-only] "
                 "[--grown-rounds=N]\n",
                 argv[0]);
      return 2;
    }
  }
  const std::string bin = DaemonPath(daemonFlag);
  std::signal(SIGPIPE, SIG_IGN);

  // This process and the daemon (which inherits the limit) hold the idle connections.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < static_cast<rlim_t>(n.idle) + 500) {
    fmt::print(stderr, "RLIMIT_NOFILE {} is too low for {} connections\n", rl.rlim_cur, n.idle);
    return 1;
  }
  const int serverThreads =
      static_cast<int>(cpus.empty() ? std::thread::hardware_concurrency() : cpus.size());

  // Every child first, while this process has a single thread.
  TempDir base;
  Child threadEcho(cpus, [&] { ServeThreadEcho(base / "thread-echo.sock"); });
  Child poolEcho(cpus, [&] { ServePool(base / "pool-echo.sock", 128, Echo); });
  Child epollEcho(cpus, [&] { ServeEpollEcho(base / "epoll-echo.sock", serverThreads); });
  Child vexd({}, [&] { ServePool(base / "vexd.sock", 128, NotWhite); });
  StoreChild store(cpus, base / "leveldb");
  NxDomainServer dns;

  fmt::print("module protocol load: daemon {}\n", bin);
  fmt::print("machine: {} cores, server CPUs {}, load average {} at start\n",
             std::thread::hardware_concurrency(),
             cpus.empty() ? std::string("all") : fmt::format("{}", fmt::join(cpus, ",")),
             LoadAverage());
  for (const char* s : {"thread-echo.sock", "pool-echo.sock", "epoll-echo.sock", "vexd.sock"}) {
    auto deadline = Clock::now() + 10s;
    int fd;
    while ((fd = Dial(base / s)) < 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (fd < 0) {
      fmt::print(stderr, "{} did not come up\n", s);
      return 1;
    }
    ::close(fd);
  }

  Report rep;
  bool cleanExits = true;
  auto finish = [&] {
    if (!cleanExits) rep.Verdict("daemon exits", "not all with status 0", "", "0", false);
    fmt::print("load average {} at end\n\n", LoadAverage());
    PrintTable(rep.rows());
    fmt::print("\nThe expiry pass target is measured by lockdb_bench.\n{}\n",
               rep.allPass() ? "all targets met" : "some targets missed");
    return rep.allPass() ? 0 : 1;
  };
  // The same daemon on a store grown by the load itself and on an empty one, in rounds.
  auto grownStore = [&] {
    std::vector<GrownRound> rounds;
    uint64_t grownNext = 100'000'000;
    for (int i = 0; i < n.grownRounds; ++i) {
      rounds.push_back(MeasureGrownStore(bin, DaemonSettings{base / "vexd.sock", "", false, ""},
                                         cpus, n.grownRecords, n.grownPer, grownNext));
      cleanExits = rounds.back().cleanExits && cleanExits;
    }
    GrownStoreRows(rep, rounds, n.grownRecords);
  };
  if (grownOnly) {
    grownStore();
    return finish();
  }
  const std::string probe = SignedJSON("check", "probe", "192.0.2.1");

  // Baselines: the cycles first, so that every server has warmed up before the round trips.
  struct EchoRates {
    Rate pool, thread, epoll;
  };
  std::map<int, EchoRates> echo;
  std::map<int, StoreChild::Result> storeFailed, storeSuccess;
  uint64_t storeNext = 0;
  for (int clients : {8, 64}) {
    int per = clients == 8 ? n.per8 : n.per64;
    EchoRates& e = echo[clients];
    e.pool = EchoCycles(base / "pool-echo.sock", poolEcho.pid(), clients, per, probe);
    e.thread = EchoCycles(base / "thread-echo.sock", threadEcho.pid(), clients, per, probe);
    e.epoll = EchoCycles(base / "epoll-echo.sock", epollEcho.pid(), clients, per, probe);
    rep.Info(fmt::format("echo cycles/s {} clients: pool / thread / epoll", clients),
             fmt::format("{} / {} / {}", PerS(e.pool.perSecond), PerS(e.thread.perSecond),
                         PerS(e.epoll.perSecond)),
             fmt::format("baseline; CPU per cycle {} / {} / {}", Us(e.pool.cpuPerUnit),
                         Us(e.thread.cpuPerUnit), Us(e.epoll.cpuPerUnit)));
    int sper = clients == 8 ? n.store8 : n.store64;
    (void)store.Run(Outcome::kFailed, 1, 1000, storeNext);  // warm
    storeNext += 1000;
    storeFailed[clients] = store.Run(Outcome::kFailed, clients, sper, storeNext);
    storeNext += static_cast<uint64_t>(clients) * sper;
    storeSuccess[clients] = store.Run(Outcome::kSuccess, clients, sper, storeNext);
    storeNext += static_cast<uint64_t>(clients) * sper;
    rep.Info(fmt::format("store cycles/s {} threads: failed / success", clients),
             fmt::format("{} / {}", PerS(storeFailed[clients].perSecond),
                         PerS(storeSuccess[clients].perSecond)),
             fmt::format("baseline; CPU per cycle {} / {}", Us(storeFailed[clients].cpuPerCycle),
                         Us(storeSuccess[clients].cpuPerCycle)));
    rep.Info(fmt::format("perfect server log-ins/s {} clients: failed / success", clients),
             fmt::format("{} / {}", PerS(PerfectServer(e.epoll, storeFailed[clients])),
                         PerS(PerfectServer(e.epoll, storeSuccess[clients]))),
             "baseline; epoll echo ÷ 2, or the store cycle when lower");
  }

  Latency echoRT = RoundTrips(base / "pool-echo.sock", probe, Peer::kEcho, n.rtWarm, n.rt);
  Latency threadRT = RoundTrips(base / "thread-echo.sock", probe, Peer::kEcho, n.rtWarm, n.rt);
  Latency epollRT = RoundTrips(base / "epoll-echo.sock", probe, Peer::kEcho, n.rtWarm, n.rt);
  Latency echoFresh =
      FreshCycles(base / "pool-echo.sock", probe, Peer::kEcho, n.freshWarm, n.fresh);
  rep.Info("echo round trip p50: pool / thread / epoll",
           fmt::format("{} / {} / {}", Us(echoRT.p50), Us(threadRT.p50), Us(epollRT.p50)),
           "baseline");
  rep.Info("pool echo connection cycle p50", Us(echoFresh.p50) + Errors(echoFresh.errors),
           "baseline");
  // The latency targets take their baselines in turns with the daemon's own figures.
  const std::string poolEchoSock = base / "pool-echo.sock";
  uint64_t next = 1'000'000;
  auto logins = [&](const DaemonRun& d, Outcome o, int clients) {
    int per = clients == 8 ? n.per8 : n.per64;
    Rate r = Logins(d, o, clients, per, next);
    next += static_cast<uint64_t>(clients) * per;
    return r;
  };

  // The daemon without an IP-list daemon: a kept-open check.
  {
    DaemonRun d(bin, DaemonSettings{base / "no-vexd.sock", "", false, ""}, cpus);
    auto [rt, echoRt] = InTurns(RoundTripsInto, d.socket(), poolEchoSock, probe, n.rtWarm, n.rt);
    rep.Target("check p50, kept-open connection, no IP-list daemon", rt.p50, echoRt.p50, Us(rt.p50),
               "echo " + Us(echoRt.p50), true, 1.5, rt.errors);
    auto [fresh, cycle] =
        InTurns(FreshCyclesInto, d.socket(), poolEchoSock, probe, n.freshWarm, n.fresh);
    rep.Target("check p50, fresh connection, no IP-list daemon", fresh.p50, cycle.p50,
               Us(fresh.p50), "pool echo cycle " + Us(cycle.p50), true, 1.5, fresh.errors);
    // With the IP-list daemon answering, every check makes a third connection cycle (its
    // query); without it a log-in is just the two cycles the CPU budget counts.
    for (int clients : {8, 64}) {
      Rate r = logins(d, Outcome::kFailed, clients);
      double budget = 2 * echo[clients].pool.cpuPerUnit + storeFailed[clients].cpuPerCycle;
      rep.Target(
          fmt::format("server CPU per log-in, {} clients, failed, no IP-list daemon", clients),
          r.cpuPerUnit, budget, Us(r.cpuPerUnit),
          fmt::format("2 echo + store {} ({})", Us(budget), PerS(r.perSecond)), true, 0.8,
          r.errors);
    }
    cleanExits = d.Stop() && cleanExits;
  }

  // The daemon with the IP-list stub answering: latency, log-ins, CPU.
  {
    DaemonRun d(bin, DaemonSettings{base / "vexd.sock", "", false, ""}, cpus);
    auto [rt, echoRt] = InTurns(RoundTripsInto, d.socket(), poolEchoSock, probe, n.rtWarm, n.rt);
    rep.Target("check p50, kept-open connection, IP-list stub answering", rt.p50, echoRt.p50,
               Us(rt.p50), "echo " + Us(echoRt.p50), true, 2.5, rt.errors);
    // With the IP-list daemon answering, a fresh check holds a connection cycle of its own to
    // it: two cycles, one after the other, against the echo's one.
    Latency fresh = FreshCycles(d.socket(), probe, Peer::kDaemon, n.freshWarm, n.fresh);
    rep.Info("check p50, fresh connection, IP-list stub answering",
             Us(fresh.p50) + Errors(fresh.errors),
             fmt::format("{:.2f}× the pool echo cycle; its own IP-list exchange is a second cycle",
                         echoFresh.p50 > 0 ? fresh.p50 / echoFresh.p50 : 0));
    for (int clients : {8, 64}) {
      for (Outcome o : {Outcome::kFailed, Outcome::kSuccess}) {
        Rate r = logins(d, o, clients);
        const StoreChild::Result& s = (o == Outcome::kFailed ? storeFailed : storeSuccess)[clients];
        std::string what = fmt::format("log-ins/s, {} clients, {}", clients, Name(o));
        const double perfect = PerfectServer(echo[clients].epoll, s);
        rep.Target(what, r.perSecond, perfect, PerS(r.perSecond), "perfect server " + PerS(perfect),
                   false, 0.8, r.errors);
        rep.Target(what + ", as connection cycles", 2 * r.perSecond, echo[clients].pool.perSecond,
                   PerS(2 * r.perSecond), "pool echo " + PerS(echo[clients].pool.perSecond), false,
                   0.5);
        double budget = 2 * echo[clients].pool.cpuPerUnit + s.cpuPerCycle;
        // The IP-list query is a third connection cycle, which the budget does not count.
        rep.Target(fmt::format("server CPU per log-in, {} clients, {}, IP-list stub answering",
                               clients, Name(o)),
                   r.cpuPerUnit, budget, Us(r.cpuPerUnit),
                   fmt::format("2 echo + store {}", Us(budget)), true, 1.0);
      }
    }
    cleanExits = d.Stop() && cleanExits;
  }

  // Blocklists on (every check a cache miss) and `log` set: CPU per log-in against the plain
  // daemon's at 8 clients, the two daemons driven in turns.
  struct Variant {
    const char* name;
    DaemonSettings settings;
    double limit;
  };
  const Variant variants[] = {
      {"DNS blocklists on, every check a miss",
       DaemonSettings{base / "vexd.sock", dns.addr(), false, ""}, 1.3},
      {"`log` set (trace level into a file)", DaemonSettings{base / "vexd.sock", "", true, ""},
       1.15},
  };
  for (const Variant& v : variants) {
    DaemonRun p(bin, DaemonSettings{base / "vexd.sock", "", false, ""}, cpus);
    DaemonRun d(bin, v.settings, cpus);
    for (Outcome o : {Outcome::kFailed, Outcome::kSuccess}) {
      auto [r, plainRate] = LoginsInTurns(d, p, o, 8, n.per8, next);
      rep.Target(fmt::format("server CPU per log-in, {}, 8 clients, {}", v.name, Name(o)),
                 r.cpuPerUnit, plainRate.cpuPerUnit, Us(r.cpuPerUnit),
                 "plain " + Us(plainRate.cpuPerUnit), true, v.limit, r.errors + plainRate.errors);
    }
    cleanExits = d.Stop() && cleanExits;
    cleanExits = p.Stop() && cleanExits;
  }
  rep.Info("name server stub queries answered", fmt::format("{}", dns.answered()));

  grownStore();

  // Idle connections on a fresh daemon, each answered once and then left open.
  {
    DaemonRun d(bin, DaemonSettings{base / "vexd.sock", "", false, ""}, cpus);
    Latency unloaded = FreshCycles(d.socket(), probe, Peer::kDaemon, n.freshWarm, n.idleFresh);
    std::this_thread::sleep_for(200ms);
    auto before = ProcStatus(d.pid());
    std::vector<int> fds;
    uint64_t errors = 0;
    for (int i = 0; i < n.idle; ++i) {
      int fd = Dial(d.socket());
      if (fd < 0 || !Exchange(fd, probe, Peer::kDaemon)) ++errors;
      if (fd >= 0) fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    auto with = ProcStatus(d.pid());
    Latency loaded = FreshCycles(d.socket(), probe, Peer::kDaemon, 0, n.idleFresh);
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(2s);
    auto closed = ProcStatus(d.pid());
    std::string idle = fmt::format("{} idle connections", n.idle);
    FloodRows(rep, "", idle, before, with, closed, errors);
    rep.Target("fresh check p50 with " + idle, loaded.p50, unloaded.p50, Us(loaded.p50),
               "unloaded " + Us(unloaded.p50), true, 1.5, loaded.errors + unloaded.errors);
    cleanExits = d.Stop() && cleanExits;
  }
  // The same flood on the FTP socket: connections that never send their message, kept without
  // a time limit, under a cap that takes them all.
  {
    DaemonSettings s{base / "vexd.sock", "", false,
                     fmt::format("cpanel_ftp_auth_in_timeout = 0\nmax_connections = {}\n", n.idle)};
    DaemonRun d(bin, s, cpus);
    std::this_thread::sleep_for(200ms);
    auto before = ProcStatus(d.pid());
    const size_t fdsBefore = OpenFds(d.pid());
    std::vector<int> fds;
    uint64_t errors = 0;
    for (int i = 0; i < n.idle; ++i) {
      int fd = Dial(d.ftpSocket());
      if (fd < 0) ++errors;
      if (fd >= 0) fds.push_back(fd);
    }
    // A connect returns once the connection is queued; the figures are taken once every one is
    // accepted.
    for (auto until = Clock::now() + 20s;
         OpenFds(d.pid()) < fdsBefore + fds.size() && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);
    auto with = ProcStatus(d.pid());
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(2s);
    auto closed = ProcStatus(d.pid());
    FloodRows(rep, "FTP: ", fmt::format("{} idle connections", n.idle), before, with, closed,
              errors);
    rep.Verdict("FTP: daemon threads with them", fmt::format("{}", with["Threads"]),
                fmt::format("before {}", before["Threads"]), "no more than before",
                with["Threads"] <= before["Threads"]);
    cleanExits = d.Stop() && cleanExits;
  }
  return finish();
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::Main(argc, argv); }
