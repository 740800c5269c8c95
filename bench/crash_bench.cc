// Acknowledged attempts survive the death of the daemon. Clients send "failed" requests, each
// for a user of its own with one password, while the daemon is killed with SIGKILL mid-load. The
// daemon closes a module connection only after it has recorded its "failed", so every request
// whose end of stream arrived before the kill was sent is acknowledged; once the daemon is
// started again on the same store, each acknowledged user must be locked (one attempt locks).
// Requests still in flight at the kill are counted apart: they may or may not be recorded. A
// plain program (not Google Benchmark) that exits 1 when an acknowledged attempt is lost.
//
// With --full-disk=MS (root only) the store lies on a small tmpfs in a mount namespace of its
// own, which is filled for MS in the middle of the load; the daemon is then stopped with
// SIGTERM instead of killed, and a user locked before the disk filled is checked all along.
//
// --outage-keys=N sets store_outage_max_keys (the daemon's default when absent).
//
//   crash_bench [--daemon=PATH] [--clients=N] [--millis=MS] [--rounds=N] [--full-disk=MS]
//               [--outage-keys=N]
//
// The daemon path comes from --daemon, else QV_DAEMON, else ../agent/quorvane-pam next to this
// binary.
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/wire/request.h"
#include "qv/build_config.h"
#include "tests/support/module_client.h"

namespace qv::bench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "crash-bench-key-0123456789abcdef";

std::string SignedJSON(std::string type, std::string user,
                       std::optional<std::vector<std::string>> hash = std::nullopt) {
  return testsupport::SignedRequest(
      testsupport::MakeRequest(std::move(type), std::move(user), "192.0.2.1", std::move(hash)),
      kKey);
}

int Dial(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes `msg` and reads until the daemon ends the stream: the reply ("" for none), or nullopt
// when the exchange failed.
std::optional<std::string> Exchange(const std::string& socket, const std::string& msg) {
  int fd = Dial(socket);
  if (fd < 0) return std::nullopt;
  if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
    if (reply.ends_with("}")) break;  // "check" answers in one write
  }
  ::close(fd);
  return reply;
}

// Runs the daemon in the mount namespace of process `ns` when it is not 0, with every outside
// endpoint inside `dir` (the daemon takes them as options, never from the environment): no
// watchdog file, agent command, IP-list daemon or system log of the machine is touched.
pid_t StartDaemon(const std::string& bin, const std::string& dir, pid_t ns = 0) {
  std::vector<std::string> args;
  if (ns != 0) {
    args = {"nsenter", fmt::format("--mount=/proc/{}/ns/mnt", ns), "--"};
  }
  args.insert(
      args.end(),
      {bin, "--systemd-dir=" + dir + "/no-systemd", "--watchdog-file=" + dir + "/pam_zentrok.watch",
       "--vexd-socket=" + dir + "/no-vexd.sock", "--syslog-socket=" + dir + "/no-log.sock",
       "--agent-command=/bin/false", "-f", dir + "/qzx.ini"});
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::dup2(fd, 2);
  ::close(fd);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// A 16 MB tmpfs at `path` in a mount namespace of its own, held by a child process; 0 when it
// could not be made.
pid_t SmallStore(const std::string& path) {
  std::filesystem::create_directories(path);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the mount goes with a bench that is killed
    bool ok = ::unshare(CLONE_NEWNS) == 0 &&
              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m,mode=0700") == 0;
    char c = ok ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = '0';
  bool ok = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
  ::close(ready[0]);
  if (!ok && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return ok ? pid : 0;
}

bool AwaitSocket(const std::string& socket) {
  for (int i = 0; i < 2000; ++i) {
    int fd = Dial(socket);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Round {
  size_t acknowledged = 0, found = 0, inFlight = 0, inFlightFound = 0;
  // Full-disk rounds: what was acknowledged while the disk was full and found afterwards, and
  // how the user locked before answered meanwhile.
  size_t fullAcknowledged = 0, fullFound = 0;
  size_t victimChecks = 0, victimAllowed = 0, victimFailed = 0;
  // The daemon's resident memory after its start and at its peak, before the stop, in kB.
  uint64_t startKB = 0, peakKB = 0;
};

// A "VmRSS" or "VmHWM" line of a process's status, in kB.
uint64_t StatusKB(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

// The daemon itself: under nsenter it is the child of the process started.
pid_t DaemonProcess(pid_t started) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", started, started));
  pid_t child = 0;
  return (in >> child) ? child : started;
}

Round RunRound(const std::string& bin, int clients, std::chrono::milliseconds load,
               std::chrono::milliseconds fullDisk, int outageKeys) {
  char tmpl[] = "/tmp/qv-crash-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::exit(1);
  const std::string dir = tmpl, socket = dir + "/mod.sock";
  std::ofstream(dir + "/key") << kKey << "\n";
  std::ofstream(dir + "/qzx.ini")
      << "socket = " << socket << "\ncpanel_ftp_auth_in_socket = " << dir
      << "/ftp.sock\nmod_db_path = " << dir << "/db\nshared_key_file = " << dir
      << "/key\nadmin_socket = " << dir
      << "/admin.sock\nsend_stats = off\nRBL_timeout = 0\nsentry = off\n"
         "idle_timeout = 0\nUSER_LOCK_ATTEMPTS = 1\n"
         "USER_LOCK_TIMEOUT = 9999\nIP_LOCK_ATTEMPTS = 0\n"
         "USER_IP_LOCK_ATTEMPTS = 0\n"
      << (outageKeys > 0 ? fmt::format("store_outage_max_keys = {}\n", outageKeys) : "");
  const pid_t ns = fullDisk.count() > 0 ? SmallStore(dir + "/db") : 0;
  if (fullDisk.count() > 0 && ns == 0) {
    fmt::print(stderr, "no tmpfs in a namespace of its own (root needed)\n");
    std::exit(1);
  }
  pid_t pid = StartDaemon(bin, dir, ns);
  if (!AwaitSocket(socket)) {
    fmt::print(stderr, "daemon did not start; see {}/stderr.txt\n", dir);
    std::exit(1);
  }
  Exchange(socket, SignedJSON("failed", "victim", std::vector<std::string>{"v"}));

  std::atomic<bool> killed{false}, full{false};
  std::atomic<uint64_t> next{0};
  std::mutex mu;
  std::vector<uint64_t> acked, inFlight, ackedFull;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        uint64_t n = next.fetch_add(1);
        const bool duringFull = full.load();
        auto r = Exchange(socket, SignedJSON("failed", fmt::format("user{}", n),
                                             std::vector<std::string>{fmt::format("h{}", n)}));
        // Set before the kill is sent: an end of stream seen earlier came from the daemon.
        bool before = !killed.load();
        std::lock_guard<std::mutex> held(mu);
        if (r && r->empty() && before) {
          acked.push_back(n);
          if (duringFull && full.load()) ackedFull.push_back(n);
        } else {
          inFlight.push_back(n);
          return;
        }
      }
    });
  }
  Round out;
  out.startKB = StatusKB(DaemonProcess(pid), "VmRSS");
  if (fullDisk.count() == 0) {
    std::this_thread::sleep_for(load);
  } else {
    std::this_thread::sleep_for(load / 2);
    const std::string filler = fmt::format("/proc/{}/root{}/db/filler", ns, dir);
    {
      std::ofstream f(filler, std::ios::binary);
      std::string chunk(4096, 'x');
      while (f.write(chunk.data(), chunk.size())) f.flush();
    }
    full = true;
    const auto until = std::chrono::steady_clock::now() + fullDisk;
    while (std::chrono::steady_clock::now() < until) {
      auto r = Exchange(socket, SignedJSON("check", "victim"));
      ++out.victimChecks;
      if (r && r->find(agent::kActionOK) != std::string::npos) ++out.victimAllowed;
      if (!r || r->find(agent::kActionFailure) != std::string::npos) ++out.victimFailed;
    }
    full = false;
    std::filesystem::remove(filler);
    std::this_thread::sleep_for(load / 2);
  }
  killed = true;
  out.peakKB = StatusKB(DaemonProcess(pid), "VmHWM");
  ::kill(pid, fullDisk.count() > 0 ? SIGTERM : SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  for (auto& t : threads) t.join();

  pid = StartDaemon(bin, dir, ns);
  if (!AwaitSocket(socket)) {
    fmt::print(stderr, "daemon did not start again; see {}/stderr.txt\n", dir);
    std::exit(1);
  }
  auto locked = [&](uint64_t n) {
    auto r = Exchange(socket, SignedJSON("check", fmt::format("user{}", n)));
    return r && r->find(agent::kActionBlocked) != std::string::npos;
  };
  out.acknowledged = acked.size();
  out.inFlight = inFlight.size();
  out.fullAcknowledged = ackedFull.size();
  for (uint64_t n : acked) out.found += locked(n);
  for (uint64_t n : inFlight) out.inFlightFound += locked(n);
  for (uint64_t n : ackedFull) out.fullFound += locked(n);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &st, 0);
  if (ns != 0) {
    ::kill(ns, SIGKILL);
    ::waitpid(ns, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
  return out;
}

std::string DaemonPath(const std::string& flag) {
  if (!flag.empty()) return flag;
  if (const char* env = std::getenv("QV_DAEMON"); env && *env) return env;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "agent" / "quorvane-pam").string();
}

int Main(int argc, char** argv) {
  std::string daemonFlag;
  int clients = 8, millis = 1500, rounds = 3, fullDisk = 0, outageKeys = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&](std::string_view name) { return std::atoi(a.substr(name.size()).data()); };
    if (a.starts_with("--daemon=")) {
      daemonFlag = std::string(a.substr(9));
    } else if (a.starts_with("--clients=")) {
      clients = value("--clients=");
    } else if (a.starts_with("--millis=")) {
      millis = value("--millis=");
    } else if (a.starts_with("--rounds=")) {
      rounds = value("--rounds=");
    } else if (a.starts_with("--full-disk=")) {
      fullDisk = value("--full-disk=");
    } else if (a.starts_with("--outage-keys=")) {
      outageKeys = value("--outage-keys=");
    } else {
      fmt::print(stderr,
                 "usage: {} [--daemon=PATH] [--clients=N] [--millis=MS] [--rounds=N] "
                 "[--full-disk=MS] [--outage-keys=N]\n",
                 argv[0]);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string bin = DaemonPath(daemonFlag);
  size_t lost = 0;
  for (int r = 1; r <= rounds; ++r) {
    Round out = RunRound(bin, clients, std::chrono::milliseconds(millis),
                         std::chrono::milliseconds(fullDisk), outageKeys);
    lost += out.acknowledged - out.found;
    fmt::print(
        "round {}: {} acknowledged, {} found after the restart, {} lost; {} in flight at "
        "the kill, {} of them recorded\n",
        r, out.acknowledged, out.found, out.acknowledged - out.found, out.inFlight,
        out.inFlightFound);
    if (fullDisk > 0) {
      fmt::print(
          "  while the disk was full: {} acknowledged, {} found, {} lost; the locked user "
          "checked {} times: {} allowed, {} internal errors or no answer; daemon memory {} MB "
          "after the start, {} MB at the peak\n",
          out.fullAcknowledged, out.fullFound, out.fullAcknowledged - out.fullFound,
          out.victimChecks, out.victimAllowed, out.victimFailed, out.startKB / 1024,
          out.peakKB / 1024);
    }
  }
  return lost == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::Main(argc, argv); }
