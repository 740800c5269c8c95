// Load on Dovecot's policy listener of the built daemon, measured beside its module socket in
// the same run, and reported against the targets: each figure with its value, its baseline,
// their ratio, the target and PASS or FAIL.
//
//   policy_load_bench [--quick]      (the daemon: QV_DAEMON, else build/release/agent/quorvane-pam)
//
// - Kept-open load: N connections at once (64, 256, 1,024), each sending its next request as
//   soon as it has the reply to the last, for a few seconds: first signed module "check"s on the
//   module socket (the baseline), then Dovecot "allow"s (HTTP/1.1 keep-alive) on the policy
//   port. Target: no refusal (a status other than 200, a connection closed or failed) and the
//   policy p99 at most 2× the module's.
// - Idle holder: a child process of another user (uid 65534, when this runs as root) holds 2,000
//   idle TCP connections to the policy port, connecting again whenever one is closed, while
//   Dovecot's requests come one per fresh connection every 5 ms. Target: every one answered 200.
// - Reloads: 16 kept-alive connections busy while the daemon is reloaded 20 times, 150 ms
//   apart. Target: no request left unanswered (a connection closed under it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/daemon.h"
#include "tests/support/idle_holder.h"
#include "tests/support/module_client.h"
#include "tests/support/temp_dir.h"

namespace qv::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "policy-bench-module-key";
constexpr const char* kPolicyKey = "policy-bench-api-key-0123456789";
constexpr int kClientThreads = 4;
constexpr int kIdleHeld = 2000;
constexpr int kReloads = 20;
constexpr int kReloadConns = 16;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

int DialTcp(uint16_t port) {
  int fd = testsupport::DialLoopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int DialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string PolicyAllow(int i) {
  std::string body = fmt::format(
      "{{\"login\":\"user{}\",\"pwhash\":\"00\",\"remote\":\"10.{}.{}.{}\",\"device_id\":\"\","
      "\"protocol\":\"imap\",\"session_id\":\"s\",\"tls\":false}}",
      i, (i >> 16) & 255, (i >> 8) & 255, i & 255);
  return fmt::format(
      "POST /?command=allow HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: "
      "dovecot/auth-policy-client\r\nX-API-Key: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      kPolicyKey, body.size(), body);
}

// Whether `in` holds a whole HTTP reply; `ok` says whether its status is 200.
bool WholeReply(const std::string& in, bool& ok) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t at = in.find("Content-Length: ");
  size_t length = at == std::string::npos || at > end ? 0 : std::strtoul(&in[at + 16], nullptr, 10);
  if (in.size() < end + 4 + length) return false;
  ok = in.compare(0, 12, "HTTP/1.1 200") == 0;
  return true;
}

struct Load {
  std::vector<double> us;
  uint64_t refused = 0;  // a status other than 200, or a connection failed or closed
  double p50 = 0, p99 = 0;
};

// `conns` kept-open connections, each with its next request right after the last reply, for
// `duration`, spread over a few client threads with an epoll each.
Load KeptOpen(int conns, std::chrono::milliseconds duration, bool http,
              const std::function<int()>& dial, const std::function<std::string(int)>& request) {
  std::vector<Load> parts(kClientThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ids{0};
  const auto end = Clock::now() + duration;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      struct C {
        int fd = -1;
        std::string in;
        Clock::time_point sent;
      };
      Load& out = parts[t];
      const int mine = conns / kClientThreads + (t < conns % kClientThreads ? 1 : 0);
      std::vector<C> cs(mine);
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      auto send = [&](C& c) {
        std::string req = request(ids.fetch_add(1));
        c.sent = Clock::now();
        return ::send(c.fd, req.data(), req.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(req.size());
      };
      auto open = [&](size_t i) {
        C& c = cs[i];
        if (c.fd >= 0) {
          ::close(c.fd);
          c.fd = -1;
        }
        c.in.clear();
        c.fd = dial();
        if (c.fd < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        return send(c);
      };
      for (size_t i = 0; i < cs.size(); ++i) {
        if (!open(i)) ++out.refused;
      }
      std::vector<epoll_event> evs(256);
      char buf[8192];
      while (Clock::now() < end) {
        int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
        for (int k = 0; k < n; ++k) {
          size_t i = evs[k].data.u64;
          C& c = cs[i];
          ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
          if (got <= 0) {
            ++out.refused;
            (void)open(i);
            continue;
          }
          c.in.append(buf, static_cast<size_t>(got));
          bool ok = true;
          if (http && !WholeReply(c.in, ok)) continue;
          out.us.push_back(Micros(Clock::now() - c.sent));
          if (!ok) ++out.refused;
          // A server that ends the connection says so; the next request goes on a new one.
          const bool closing = http && c.in.find("\r\nConnection: close\r\n") != std::string::npos;
          c.in.clear();
          if (closing) {
            if (!open(i)) ++out.refused;
            continue;
          }
          if (!send(c)) {
            ++out.refused;
            (void)open(i);
          }
        }
      }
      // A request without a reply for longer than Dovecot waits is a refusal too.
      const auto now = Clock::now();
      for (C& c : cs) {
        if (c.fd >= 0 && now - c.sent > 2s) ++out.refused;
        if (c.fd >= 0) ::close(c.fd);
      }
      ::close(ep);
    });
  }
  for (auto& th : threads) th.join();
  Load all;
  for (Load& p : parts) {
    all.us.insert(all.us.end(), p.us.begin(), p.us.end());
    all.refused += p.refused;
  }
  all.p50 = Percentile(all.us, 0.50);
  all.p99 = Percentile(all.us, 0.99);
  return all;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int Main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const auto turn = quick ? 1500ms : 4000ms;
  const auto holdFor = quick ? 4s : 8s;
  if (!std::getenv("QV_DAEMON")) {
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv("QV_DAEMON", (self.parent_path().parent_path() / "agent" / "quorvane-pam").c_str(), 1);
  }
  rlimit rl{16384, 16384};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  testsupport::TempDir dir;
  const uint16_t port = FreePort();
  testsupport::WriteFile(dir / "key", std::string(kKey) + "\n");
  testsupport::WriteFile(dir / "policy.key", std::string(kPolicyKey) + "\n");
  ::chmod((dir / "policy.key").c_str(), 0600);
  testsupport::WriteFile(
      dir / "qzx.ini",
      testsupport::LocalConfig(
          dir, fmt::format("log =\nmax_connections = 8192\ndovecot_policy_listen = 127.0.0.1:{}\n"
                           "dovecot_policy_key_file = {}\nUSER_LOCK_ATTEMPTS = 1000000\n"
                           "IP_LOCK_ATTEMPTS = 1000000\nUSER_IP_LOCK_ATTEMPTS = 1000000\n",
                           port, dir / "policy.key")));
  testsupport::DaemonOptions o = testsupport::LocalOptions(dir);
  o.openFiles = rlimit{16384, 16384};
  testsupport::Daemon daemon(o);
  const std::string mod = dir / "mod.sock";
  for (int i = 0; i < 1000; ++i) {
    int a = DialUnix(mod), b = DialTcp(port);
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    if (a >= 0 && b >= 0) break;
    std::this_thread::sleep_for(10ms);
  }
  fmt::print("daemon: {}\n\n", testsupport::DaemonPath());
  fmt::print("{:<42} {:>20} {:>20} {:>8} {:>8} {}\n", "figure", "policy", "module (baseline)",
             "ratio", "target", "");
  bool allPass = true;
  auto moduleCheck = [](int i) {
    return testsupport::SignedRequest(
        testsupport::MakeRequest(
            "check", fmt::format("user{}", i),
            fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255)),
        kKey);
  };
  for (int n : {64, 256, 1024}) {
    Load m = KeptOpen(
        n, turn, false, [&] { return DialUnix(mod); }, moduleCheck);
    Load p = KeptOpen(
        n, turn, true, [&] { return DialTcp(port); }, PolicyAllow);
    const double ratio = m.p99 > 0 ? p.p99 / m.p99 : 0;
    const bool pass =
        p.refused == 0 && m.refused == 0 && !p.us.empty() && !m.us.empty() && ratio <= 2.0;
    allPass = allPass && pass;
    fmt::print("{:<42} {:>20} {:>20} {:>7.2f}× {:>8} {}\n",
               fmt::format("p99 at {} kept-open connections", n), fmt::format("{:.0f} µs", p.p99),
               fmt::format("{:.0f} µs", m.p99), ratio, "≤ 2×", pass ? "PASS" : "FAIL");
    fmt::print("{:<42} {:>20} {:>20}\n", "  p50, requests, refused",
               fmt::format("{:.0f} µs {} {}", p.p50, p.us.size(), p.refused),
               fmt::format("{:.0f} µs {} {}", m.p50, m.us.size(), m.refused));
  }

  auto holder = std::make_unique<testsupport::IdleHolder>(port, kIdleHeld);
  uint64_t asked = 0, answered = 0;
  std::vector<double> us;
  for (auto end = Clock::now() + holdFor; Clock::now() < end; ++asked) {
    auto t0 = Clock::now();
    int fd = DialTcp(port);
    std::string in;
    bool ok = false;
    if (fd >= 0) {
      std::string req = PolicyAllow(static_cast<int>(asked));
      timeval tv{2, 0};  // Dovecot's default time-out
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
        char buf[4096];
        bool whole = false;
        for (ssize_t got; !whole && (got = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
          in.append(buf, static_cast<size_t>(got));
          whole = WholeReply(in, ok);
        }
        ok = whole && ok;
      }
      ::close(fd);
    }
    if (ok) {
      ++answered;
      us.push_back(Micros(Clock::now() - t0));
    }
    std::this_thread::sleep_for(5ms);
  }
  const uid_t holderUid = holder->uid();
  holder.reset();
  const bool holdPass = asked > 0 && answered == asked;
  allPass = allPass && holdPass;
  fmt::print("{:<42} {:>20} {:>20} {:>8} {:>8} {}\n",
             fmt::format("answered while uid {} holds {} idle", holderUid, kIdleHeld),
             fmt::format("{}/{}", answered, asked), "", "", "all", holdPass ? "PASS" : "FAIL");
  fmt::print("{:<42} {:>20}\n", "  p99 of those answered",
             fmt::format("{:.0f} µs", Percentile(us, 0.99)));
  // Reloads under load: a request sent on a kept-alive connection as the old generation stops
  // is answered (the connection then closes with "Connection: close").
  std::atomic<bool> reloading{true};
  std::thread hup([&] {
    for (int i = 0; i < kReloads && reloading.load(); ++i) {
      std::this_thread::sleep_for(150ms);
      daemon.Signal(SIGHUP);
    }
  });
  Load r = KeptOpen(
      kReloadConns, std::chrono::milliseconds(150 * kReloads + 500), true,
      [&] { return DialTcp(port); }, PolicyAllow);
  reloading.store(false);
  hup.join();
  const bool reloadPass = r.refused == 0 && !r.us.empty();
  allPass = allPass && reloadPass;
  fmt::print("{:<42} {:>20} {:>20} {:>8} {:>8} {}\n",
             fmt::format("unanswered during {} reloads", kReloads),
             fmt::format("{} of {}", r.refused, r.us.size() + r.refused), "", "", "0",
             reloadPass ? "PASS" : "FAIL");
  daemon.Signal(SIGTERM);
  (void)daemon.WaitExit();
  fmt::print("\n{}\n", allPass ? "all targets met" : "some targets missed");
  return allPass ? 0 : 1;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::Main(argc, argv); }
