// Log-ins per second through the PAM module, measured in one run beside two baselines against
// the same daemon: a bare client that sends the module's two requests ("check", then "success")
// on one connection, and the same client opening a new connection for the outcome. The module
// runs in-process through libpam (pam_start_confdir with a private service directory, so the
// machine's PAM configuration is never read), with the stack preauth, pam_permit, authfail,
// authsucc; a stack of pam_permit alone gives libpam's own cost of a transaction. Starts the daemon
// binary itself with a temporary configuration. A plain program: the figures are whole-transaction
// rates.
//
//   pam_login_bench [--quick] [--daemon=PATH] [--module=PATH]
//
// The daemon path comes from --daemon, else QV_DAEMON, else ../agent/quorvane-pam next to this
// binary; the module from --module, else QV_PAM_MODULE, else ../pam/pam_quorvane.so.
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The daemon binary on a private configuration; killed when this goes.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& bin, const fs::path& dir) {
    writeFile(dir / "qzx.ini",
              fmt::format("socket = {0}/mod.sock\ncpanel_ftp_auth_in_socket = {0}/ftp.sock\n"
                          "mod_db_path = {0}/db\nshared_key_file = {0}/key\n"
                          "admin_socket = {0}/admin.sock\n"
                          "send_stats = off\nRBL_timeout = 0\nsentry = off\n",
                          dir.string()));
    writeFile(dir / "key", kKey);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QV_SYSTEMD_DIR", (dir / "no-systemd").c_str(), 1);
      ::setenv("QV_VEXD_SOCKET", "/nonexistent/qv-bench/vexd.sock", 1);
      ::setenv("QV_WATCHDOG_FILE", "/nonexistent/qv-bench/watch", 1);
      ::setenv("QV_SYSLOG_SOCKET", "/nonexistent/qv-bench/log.sock", 1);
      ::setenv("QV_OWN_IP_URL", "https://127.0.0.1:9/", 1);
      ::setenv("QV_IDENTITY_FILE", "/nonexistent/qv-bench/identity.json", 1);
      ::setenv("QV_AGENT_BIN", "/bin/false", 1);
      std::freopen((dir / "stderr.txt").c_str(), "w", stderr);
      std::string cfg = (dir / "qzx.ini").string();
      ::execl(bin.c_str(), bin.c_str(), "-f", cfg.c_str(), static_cast<char*>(nullptr));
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

bool pamLogin(const std::string& confdir, const char* service, const std::string& user) {
  pam_conv conv{silentConv, nullptr};
  pam_handle_t* pamh = nullptr;
  if (pam_start_confdir(service, user.c_str(), &conv, confdir.c_str(), &pamh) != PAM_SUCCESS) {
    return false;
  }
  pam_set_item(pamh, PAM_RHOST, "192.0.2.1");
  int rc = pam_authenticate(pamh, PAM_SILENT);
  pam_end(pamh, rc);
  return rc == PAM_SUCCESS;
}

// Log-ins per second of `login` over `n` rounds; -1 when one failed.
double rate(int n, const std::function<bool(int)>& login) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!login(i)) return -1;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

int run(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::string_view(argv[i]) == "--quick";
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
  int status = 0;
  {
    DaemonProcess d(daemon, dir);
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
  }
  fs::remove_all(dir);
  return status;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) { return qv::bench::run(argc, argv); }
