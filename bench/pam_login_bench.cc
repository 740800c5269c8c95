// Log-ins per second through the PAM module, measured in one run beside two baselines against
// the same daemon: a bare client that sends the module's two requests ("check", then "success")
// on one connection, and the same client opening a new connection for the outcome. The module
// runs in-process through libpam (pam_start_confdir with a private service directory, so the
// machine's PAM configuration is never read), with the stack preauth, pam_permit, authfail,
// authsucc; a stack of pam_permit alone gives libpam's own cost of a transaction. Starts the daemon
// binary itself with a temporary configuration. A plain program: the figures are whole-transaction
// rates.
//
// Then a failed log-in's added time (p50, a wrong password through pam_unix) through the module's
// stack beside pam_faillock's in the same shape, fail delays neutralised for both.
//
//   pam_login_bench [--quick] [--daemon=PATH] [--module=PATH] [--server-cpus=LIST]
//
// --server-cpus pins the daemon (this process, the caller, should run on other CPUs: taskset).
//
// The daemon path comes from --daemon, else QV_DAEMON, else ../agent/quorvane-pam next to this
// binary; the module from --module, else QV_PAM_MODULE, else ../pam/pam_quorvane.so.
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/wire/request.h"
#include "bench/cpus.h"
#include "qv/build_config.h"

namespace qv::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "pam-bench-key-0123";

std::string argValue(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
      return std::string(a.substr(name.size() + 1));
    }
  }
  return "";
}

std::string locate(const std::string& given, const char* env, const fs::path& sibling) {
  if (!given.empty()) return given;
  if (const char* e = std::getenv(env); e != nullptr && *e != '\0') return e;
  return sibling.string();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// The daemon binary on a private configuration, pinned to `cpus` (none: anywhere), every outside
// endpoint pointing at nothing; killed when this goes.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& bin, const fs::path& dir, const std::vector<int>& cpus) {
    writeFile(dir / "qzx.ini",
              fmt::format("socket = {0}/mod.sock\ncpanel_ftp_auth_in_socket = {0}/ftp.sock\n"
                          "mod_db_path = {0}/db\nshared_key_file = {0}/key\n"
                          "admin_socket = {0}/admin.sock\n"
                          "send_stats = off\nRBL_timeout = 0\nsentry = off\n",
                          dir.string()));
    writeFile(dir / "key", kKey);
    ::chmod((dir / "key").c_str(), 0600);
    const std::string d = dir.string();
    std::vector<std::string> args = {bin,
                                     "-f",
                                     d + "/qzx.ini",
                                     "--vexd-socket=" + d + "/no-vexd.sock",
                                     "--systemd-dir=" + d + "/no-systemd",
                                     "--watchdog-file=" + d + "/watchdog",
                                     "--agent-command=/bin/false",
                                     "--own-ip-url=https://127.0.0.1:9/",
                                     "--sentry-dsn=https://0123456789abcdef@127.0.0.1:9/1",
                                     "--stats-url=https://127.0.0.1:9",
                                     "--identity-file=" + d + "/no-identity.json",
                                     "--syslog-socket=" + d + "/no-syslog.sock"};
    pid_ = ::fork();
    if (pid_ == 0) {
      Pin(cpus);
      std::freopen((dir / "stderr.txt").c_str(), "w", stderr);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~DaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string signedRequest(const std::string& type, const std::string& user) {
  agent::Request r;
  r.Type = type;
  r.Service = "bench";
  r.User = user;
  r.Host = "192.0.2.1";
  r.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  r.Timeout = 5000;
  r.Sign = fmt::format("{:02x}", fmt::join(r.calcSign(build::kSignaturePrefix, kKey), ""));
  return r.MarshalJSON();
}

// Sends one request and reads until a reply or the daemon's close; false on any error.
bool sendAndWait(int fd, const std::string& data) {
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
    return false;
  }
  char buf[512];
  return ::read(fd, buf, sizeof buf) >= 0;
}

// The bare client's log-in: "check" and "success", on one connection or on two.
bool rawLogin(const std::string& sock, const std::string& user, bool oneConnection) {
  int fd = connectTo(sock);
  if (fd < 0) return false;
  bool ok = sendAndWait(fd, signedRequest("check", user));
  if (!oneConnection) {
    ::close(fd);
    fd = connectTo(sock);
    if (fd < 0) return false;
  }
  ok = ok && sendAndWait(fd, signedRequest("success", user));
  ::close(fd);
  return ok;
}

int silentConv(int, const pam_message**, pam_response** resp, void*) {
  *resp = nullptr;
  return PAM_CONV_ERR;
}

// Answers every prompt with a wrong password, as a client guessing does.
int wrongPasswordConv(int num, const pam_message** msg, pam_response** resp, void*) {
  auto* r = static_cast<pam_response*>(std::calloc(static_cast<size_t>(num), sizeof(pam_response)));
  if (r == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < num; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF || msg[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      r[i].resp = ::strdup("not-the-password");
    }
  }
  *resp = r;
  return PAM_SUCCESS;
}

// A fail delay that does not sleep: the stacks compared are charged for their work, not for
// the delays a module asks for.
void noDelay(int, unsigned, void*) {}

// One transaction (pam_start, pam_authenticate, pam_end); its pam_authenticate's result, or
// PAM_SYSTEM_ERR when the transaction did not start.
int pamTransaction(const std::string& confdir, const char* service, const std::string& user,
                   const char* rhost, bool password = false) {
  pam_conv conv{password ? wrongPasswordConv : silentConv, nullptr};
  pam_handle_t* pamh = nullptr;
  if (pam_start_confdir(service, user.c_str(), &conv, confdir.c_str(), &pamh) != PAM_SUCCESS) {
    return PAM_SYSTEM_ERR;
  }
  pam_set_item(pamh, PAM_RHOST, rhost);
  pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&noDelay));
  int rc = pam_authenticate(pamh, PAM_SILENT);
  pam_end(pamh, rc);
  return rc;
}

bool pamLogin(const std::string& confdir, const char* service, const std::string& user) {
  return pamTransaction(confdir, service, user, "192.0.2.1") == PAM_SUCCESS;
}

double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The failed log-in: a wrong password for an existing user through pam_unix, in the same stack
// shape for both modules, against pam_unix alone. Times in µs per transaction, p50 of each
// stack over `n` log-ins run in turns (slices of 100), so that all three see the machine in the
// same state. The one password counts once for the user, and every module log-in comes from an
// address of its own, so no lock ends one early; pam_faillock's tally file is removed every few
// failures so that it never locks and reads as few records as a fresh pair.
struct FailedTimes {
  double floor = 0, module = 0, faillock = 0;
  bool ok = true;
};

FailedTimes failedLogins(const std::string& confdir, const fs::path& tally, int n, int& next) {
  std::vector<double> floor, module, faillock;
  FailedTimes t;
  auto timed = [&](std::vector<double>& into, const char* service, const std::string& user,
                   const std::string& rhost) {
    auto start = Clock::now();
    int rc = pamTransaction(confdir, service, user, rhost.c_str(), true);
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (rc != PAM_AUTH_ERR) t.ok = false;
  };
  for (int done = 0; done < n && t.ok; done += 100) {
    for (int i = 0; i < 100; ++i) timed(floor, "qvunix", "nobody", "192.0.2.1");
    for (int i = 0; i < 100; ++i, ++next) {
      timed(module, "qvfailed", "nobody",
            fmt::format("198.18.{}.{}", next / 256 % 256, next % 256));
    }
    for (int i = 0; i < 100; ++i) {
      if (i % 4 == 0) fs::remove(tally / "nobody");
      timed(faillock, "qvfaillock", "nobody", "192.0.2.1");
    }
  }
  t.floor = p50(floor);
  t.module = p50(module);
  t.faillock = p50(faillock);
  return t;
}

// Log-ins per second of `login` over `n` rounds; -1 when one failed.
double rate(int n, const std::function<bool(int)>& login) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!login(i)) return -1;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// The module's added time per failed log-in against pam_faillock's, per round: value, baseline,
// ratio, target, PASS/FAIL. 1 when a log-in did not fail as it should.
int compareFailed(const std::string& confdir, const fs::path& tally, int n, int rounds) {
  fmt::print("\nfailed log-in, p50 per transaction (µs), added = stack - pam_unix alone\n");
  fmt::print("{:>6} {:>9} {:>9} {:>10} {:>14} {:>17} {:>7} {:>7}\n", "round", "pam_unix", "module",
             "faillock", "module added", "faillock added", "ratio", "≤ 1.0");
  int next = 0;
  for (int r = 0; r < rounds; ++r) {
    FailedTimes t = failedLogins(confdir, tally, n, next);
    if (!t.ok) {
      fmt::print(stderr, "a failed log-in did not end in PAM_AUTH_ERR\n");
      return 1;
    }
    double mod = t.module - t.floor, fl = t.faillock - t.floor;
    double ratio = fl > 0 ? mod / fl : 0;
    fmt::print("{:>6} {:>9.1f} {:>9.1f} {:>10.1f} {:>14.1f} {:>17.1f} {:>7.2f} {:>7}\n", r + 1,
               t.floor, t.module, t.faillock, mod, fl, ratio, ratio <= 1.0 ? "PASS" : "FAIL");
  }
  return 0;
}

int run(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::string_view(argv[i]) == "--quick";
  const std::vector<int> cpus = ParseCpus(argValue(argc, argv, "--server-cpus"));
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  std::string daemon = locate(argValue(argc, argv, "--daemon"), "QV_DAEMON",
                              self.parent_path() / "agent/quorvane-pam");
  std::string module = locate(argValue(argc, argv, "--module"), "QV_PAM_MODULE",
                              self.parent_path() / "pam/pam_quorvane.so");
  std::string tmpl = (fs::temp_directory_path() / "qv-pam-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  fs::create_directory(dir / "pam.d");
  const std::string opts = fmt::format("socket={0}/mod.sock keyfile={0}/key", dir.string());
  writeFile(dir / "pam.d/qvbench", fmt::format("auth requisite {0} preauth {1}\n"
                                               "auth [success=1 default=bad] pam_permit.so\n"
                                               "auth [default=die] {0} authfail {1}\n"
                                               "auth sufficient {0} authsucc {1}\n",
                                               module, opts));
  // libpam's own cost of a transaction, without the module.
  writeFile(dir / "pam.d/qvfloor", "auth required pam_permit.so\n");
  // A failed log-in: the module's stack, pam_faillock's in the same shape, and pam_unix alone.
  writeFile(dir / "pam.d/qvfailed", fmt::format("auth requisite {0} preauth {1}\n"
                                                "auth [success=1 default=bad] pam_unix.so\n"
                                                "auth [default=die] {0} authfail {1}\n"
                                                "auth sufficient {0} authsucc {1}\n",
                                                module, opts));
  const fs::path tally = dir / "faillock";
  fs::create_directory(tally);
  const std::string fl = fmt::format("pam_faillock.so dir={} deny=5", tally.string());
  writeFile(dir / "pam.d/qvfaillock", fmt::format("auth requisite {0} preauth\n"
                                                  "auth [success=1 default=bad] pam_unix.so\n"
                                                  "auth [default=die] {0} authfail\n"
                                                  "auth sufficient {0} authsucc\n",
                                                  fl));
  writeFile(dir / "pam.d/qvunix", "auth required pam_unix.so\n");
  int status = 0;
  {
    DaemonProcess d(daemon, dir, cpus);
    const std::string sock = (dir / "mod.sock").string();
    for (int i = 0; i < 500 && !fs::exists(sock); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int n = quick ? 300 : 3000;
    const int rounds = quick ? 1 : 3;
    // Users cycle, so every round meets the same store state.
    auto user = [](int i) { return fmt::format("user{}", i % 100); };
    fmt::print("{:>6} {:>10} {:>12} {:>12} {:>12} {:>12} {:>10}\n", "round", "module/s", "libpam/s",
               "raw 1 conn/s", "raw 2 conn/s", "module/raw1", "raw1/raw2");
    for (int r = 0; r < rounds; ++r) {
      double one = rate(n, [&](int i) { return rawLogin(sock, user(i), true); });
      double two = rate(n, [&](int i) { return rawLogin(sock, user(i), false); });
      const std::string confdir = (dir / "pam.d").string();
      double mod = rate(n, [&](int i) { return pamLogin(confdir, "qvbench", user(i)); });
      double floor = rate(n, [&](int i) { return pamLogin(confdir, "qvfloor", user(i)); });
      if (one < 0 || two < 0 || mod < 0 || floor < 0) {
        fmt::print(stderr, "a log-in failed (see {})\n", (dir / "stderr.txt").string());
        status = 1;
        break;
      }
      fmt::print("{:>6} {:>10.0f} {:>12.0f} {:>12.0f} {:>12.0f} {:>12.2f} {:>10.2f}\n", r + 1, mod,
                 floor, one, two, mod / one, one / two);
    }
    if (status == 0)
      status = compareFailed((dir / "pam.d").string(), tally, quick ? 1000 : 5000, quick ? 1 : 3);
  }
  fs::remove_all(dir);
  return status;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::run(argc, argv); }
