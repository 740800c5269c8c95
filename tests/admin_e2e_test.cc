// The administrator's side through the built daemon: quorvane-pam-cli lists, explains and
// unlocks a lock made by real failed requests over the admin socket, and a real Prometheus
// server scrapes the metrics address while real requests move the counters.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "agent/store/record.h"

#include "platform/http/http.h"
#include "platform/net/unix.h"
#include "tests/support/daemon.h"
#include "tests/support/idle_holder.h"
#include "tests/support/module_client.h"
#include "tests/support/needs.h"
#include "tests/support/ports.h"
#include "tests/support/store_fill.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::Env;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

// SetUp writes this to the key file and the tests sign their module requests with it, so both uses
// have to stay the same value.
constexpr const char* kKey = "admin-test-key-0123";

// A status of -1 means the client could not be started through popen or did not exit by itself.
// Real exit statuses are 0 to 255, so the two can't be confused.
struct CliRun {
  int status = -1;
  std::string out;
};

// Runs the CLI with `args` (each quoted) and gives its exit status and standard output.
CliRun Cli(const std::string& config, const std::string& args) {
  auto [status, out] = testsupport::Shell("'" + Env("QV_CLI") + "' -f '" + config + "' " + args);
  return {status, std::move(out)};
}

class AdminEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEEDS(!Env("QV_CLI").empty(), "quorvane-pam-cli, built with the daemon");
    WriteKeyFile(dir_ / "key", kKey);
  }

  // All three lock limits are lowered to 3, so three failures of one user from one address reach
  // each of them at once. `extra` follows as further configuration lines.
  std::unique_ptr<Daemon> Start(const std::string& extra) {
    WriteFile(dir_ / "qzx.ini",
              testsupport::LocalConfig(dir_,
                                       "USER_LOCK_ATTEMPTS = 3\nIP_LOCK_ATTEMPTS = 3\n"
                                       "USER_IP_LOCK_ATTEMPTS = 3\n" +
                                           extra));
    auto d = std::make_unique<Daemon>(testsupport::LocalOptions(dir_));
    // An EXPECT is used because gtest's ASSERT macros need a function that returns void. Tests
    // read the log and look at the admin socket as soon as this returns, so they rely on both
    // being ready by the time the start line is logged.
    EXPECT_TRUE(WaitUntil([&] {
      return ReadFile(dir_ / "daemon.log").find("msg=\"Starting quorvane-pam\"") !=
             std::string::npos;
    })) << d->Stderr();
    return d;
  }

  // Tests expect nullopt for a "failed" report, which gets no reply, and a JSON text for a
  // "check". Without `hashes` the request is built with nullopt, not with an empty list.
  std::optional<std::string> Send(const std::string& type, const std::string& user,
                                  const std::string& host,
                                  std::optional<std::vector<std::string>> hashes = std::nullopt) {
    return testsupport::Exchange(
        dir_ / "mod.sock",
        testsupport::SignedRequest(testsupport::MakeRequest(type, user, host, hashes), kKey));
  }

  // The wanted status is a parameter because a full JSON answer can come with status 1, as for an
  // explained refusal or an unlock that found nothing.
  json CliJson(const std::string& args, int wantStatus) {
    CliRun r = Cli(dir_ / "qzx.ini", "--json " + args);
    EXPECT_EQ(r.status, wantStatus) << args << ": " << r.out;
    // With exceptions switched off, output that is not JSON gives a discarded value, which fails
    // the is_object check and gets printed instead of ending the test with a throw.
    json j = json::parse(r.out, nullptr, false);
    EXPECT_TRUE(j.is_object()) << args << ": " << r.out;
    return j;
  }

  TempDir dir_;
};

// The steps build on one another: the counts after each unlock and the record count near the end
// hold only in this order.
TEST_F(AdminEndToEndTest, ALockMadeByFailuresIsListedExplainedAndUnlockedWithoutAutowhitelist) {
  auto d = Start("");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "admin.sock").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the admin socket is its owner's only";

  // Each failure has a hash of its own, so the result does not depend on how repeats of one
  // password are counted.
  for (const char* pw : {"h1", "h2", "h3"}) {
    EXPECT_EQ(Send("failed", "alice", "192.0.2.7", std::vector<std::string>{pw}), std::nullopt);
  }
  ASSERT_NE(Send("check", "alice", "192.0.2.7")->find("QZX_BLOCKED"), std::string::npos);

  json locks = CliJson("locks --user alice", 0);
  ASSERT_EQ(locks["locks"].size(), 2u) << locks;
  std::set<std::string> kinds;
  for (const json& l : locks["locks"]) {
    // Collected in a set, so the order in which the client lists the locks does not matter.
    kinds.insert(l["kind"].get<std::string>());
    EXPECT_EQ(l["attempts"], 3);
    EXPECT_EQ(l["ends_at"].get<int64_t>() - l["started_at"].get<int64_t>(), 300);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"user", "user+ip"}));
  CliRun table = Cli(dir_ / "qzx.ini", "locks");
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("[QVN_IPUL] The account alice has been locked for the attacker IP "
                           "192.0.2.7"),
            std::string::npos)
      << table.out;

  json why = CliJson("explain alice 192.0.2.7", 1);
  EXPECT_EQ(why["answer"], "QZX_BLOCKED");
  // The user, the address and the pair are all locked here, and the pair's message is the one
  // expected.
  EXPECT_EQ(why["message"],
            "[QVN_IPUL] The account alice has been locked for the attacker IP 192.0.2.7");
  EXPECT_EQ(Cli(dir_ / "qzx.ini", "explain bob 192.0.2.99").status, 0);

  // Everything that holds alice back at that address: her user key and pairs, the address.
  json removed = CliJson("unlock --user alice", 0);
  // Order decides these counts. Unlocking the user takes her own lock and the pair's, which leaves
  // only the address's lock for the next call. The third call then finds nothing and exits with 1.
  EXPECT_EQ(removed["removed"].size(), 2u) << removed;
  removed = CliJson("unlock --ip 192.0.2.7", 0);
  EXPECT_EQ(removed["removed"].size(), 1u) << removed;
  EXPECT_EQ(CliJson("unlock --user alice --ip 192.0.2.7", 1)["removed"].size(), 0u);
  EXPECT_EQ(*Send("check", "alice", "192.0.2.7"), "{\"action\":\"QZX_OK\",\"message\":\"\"}");
  EXPECT_NE(ReadFile(dir_ / "daemon.log").find("msg=unlock"), std::string::npos);

  // Unlocking is no log-in: no autowhitelist, so new failures lock the pair again at once.
  EXPECT_TRUE(CliJson("locks", 0)["locks"].empty());
  for (const char* pw : {"h4", "h5", "h6"}) {
    EXPECT_EQ(Send("failed", "alice", "192.0.2.7", std::vector<std::string>{pw}), std::nullopt);
  }
  EXPECT_NE(Send("check", "alice", "192.0.2.7")->find("QZX_BLOCKED"), std::string::npos);

  json status = CliJson("status", 0);
  EXPECT_EQ(status["config_file"], dir_ / "qzx.ini");
  EXPECT_EQ(status["shared_key"]["source"], "file");
  // The second round of failures wrote again for the user, the address and the pair, which makes
  // three.
  EXPECT_EQ(status["store"]["records"], 3);
  EXPECT_EQ(Cli(dir_ / "qzx.ini", "status").status, 0);

  // The client's exit statuses as used here: 0 for success, 1 for a refusal or nothing removed, 2
  // for wrong usage, 3 when the admin socket can't be reached.
  EXPECT_EQ(Cli(dir_ / "qzx.ini", "unlock").status, 2) << "unlock needs a selection";
  EXPECT_EQ(Cli(dir_ / "qzx.ini", "--admin-socket " + dir_ / "none.sock" + " status").status, 3);
}

// The value of the series `series` (name and labels as exposed) in the exposition `text`, or
// nullopt.
std::optional<double> Series(const std::string& text, const std::string& series) {
  for (size_t at = 0; (at = text.find(series + " ", at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + series.size() + 1));
  }
  return std::nullopt;
}

// What a success grants, `unlock --autowhitelist` takes back: the failures made meanwhile lock
// the pair at once. The keys gauge and the refusal causes follow, read from the admin socket.
TEST_F(AdminEndToEndTest, UnlockAutowhitelistTakesBackWhatASuccessGrantedAndThePairLocksAgain) {
  auto d = Start("");
  http::ClientOptions co;
  co.unixSocket = dir_ / "admin.sock";
  co.timeout = 10s;
  http::Client admin(co);
  auto metrics = [&] {
    auto r = admin.Get("http://localhost/metrics");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : std::string();
  };
  auto keys = [&](const std::string& kind) {
    return Series(metrics(), "quorvane_pam_keys{kind=\"" + kind + "\"}");
  };
  const std::string ok = "{\"action\":\"QZX_OK\",\"message\":\"\"}";

  EXPECT_EQ(keys("autowhitelist"), 0);
  EXPECT_EQ(Send("success", "alice", "192.0.2.7"), std::nullopt);
  json locks = CliJson("locks --user alice", 0);
  ASSERT_EQ(locks["locks"].size(), 1u) << locks;
  EXPECT_EQ(locks["locks"][0]["kind"], "autowhitelist");
  EXPECT_EQ(keys("autowhitelist"), 1);
  for (const char* pw : {"h1", "h2", "h3"}) {
    EXPECT_EQ(Send("failed", "alice", "192.0.2.7", std::vector<std::string>{pw}), std::nullopt);
  }
  EXPECT_EQ(*Send("check", "alice", "192.0.2.7"), ok) << "exempt while autowhitelisted";

  EXPECT_EQ(Cli(dir_ / "qzx.ini", "unlock --autowhitelist --user alice").status, 2);
  json removed = CliJson("unlock --autowhitelist --user alice --ip 192.0.2.7", 0);
  ASSERT_EQ(removed["removed"].size(), 1u) << removed;
  EXPECT_EQ(removed["removed"][0]["kind"], "autowhitelist");
  const std::string log = ReadFile(dir_ / "daemon.log");
  EXPECT_TRUE(std::regex_search(log, std::regex("msg=unlock [^\n]*kind=autowhitelist[^\n]*"
                                                "peer_uid=" +
                                                std::to_string(::geteuid()))))
      << log;
  EXPECT_EQ(CliJson("unlock --autowhitelist --user alice --ip 192.0.2.7", 1)["removed"].size(), 0u);

  ASSERT_NE(Send("check", "alice", "192.0.2.7")->find("QZX_BLOCKED"), std::string::npos);
  const std::string text = metrics();
  for (const char* kind : {"user", "ip", "user+ip"}) {
    EXPECT_EQ(Series(text, fmt::format("quorvane_pam_keys{{kind=\"{}\"}}", kind)), 1) << kind;
  }
  EXPECT_EQ(Series(text, "quorvane_pam_keys{kind=\"autowhitelist\"}"), 0) << text;
  // One refusal, reported as the user-IP lock, with all three locks in force.
  EXPECT_EQ(Series(text, "quorvane_pam_refusals_total{cause=\"user_ip\"}"), 1) << text;
  EXPECT_EQ(Series(text, "quorvane_pam_refusals_total{cause=\"user\"}"), 0);
  for (const char* cause : {"user", "ip", "user_ip"}) {
    EXPECT_EQ(Series(text, fmt::format("quorvane_pam_refusal_causes_total{{cause=\"{}\"}}", cause)),
              1)
        << cause;
  }

  // A plain unlock of the pair ends the lock of the pair; the user's and the address's stay.
  EXPECT_EQ(CliJson("unlock --user alice --ip 192.0.2.7", 0)["removed"].size(), 1u);
  EXPECT_EQ(keys("user+ip"), 0);
}

// An admin command that cannot reach the socket says why, and no warning about a key file it
// does not need: another user meets the root-only socket, root a socket that is not there.
TEST_F(AdminEndToEndTest, AnUnreachableAdminSocketIsExplained) {
  QV_NEEDS(::geteuid() == 0, "root (to run the client as another user)");
  auto d = Start("");
  // Another user reads the configuration, as /etc/pam_zentrok/qzx.ini, not the key or socket.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "qzx.ini").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::string prefix;  // how the client is run
    std::string args;
    std::string want;
  };
  // A sanitizer build's suppressions may sit where another user cannot read them: that user
  // gets a copy beside the configuration.
  std::string asOther = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  for (const char* var : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    std::string options = Env(var);
    const size_t at = options.find("suppressions=");
    if (at == std::string::npos) continue;
    const size_t from = at + std::string_view("suppressions=").size();
    const size_t end = options.find(':', from);
    const std::string copy = dir_ / (std::string(var) + ".supp");
    WriteFile(copy, ReadFile(options.substr(from, end - from)));
    ASSERT_EQ(::chmod(copy.c_str(), 0644), 0);
    options.replace(from, end == std::string::npos ? std::string::npos : end - from, copy);
    asOther = fmt::format("{}='{}' {}", var, options, asOther);
  }
  asOther = "env " + asOther;
  const Case cases[] = {
      {"another user", asOther, "status",
       "quorvane-pam-cli: admin socket " + dir_ / "admin.sock" +
           ": permission denied: the admin socket is root's only\n"},
      {"no socket", "", "--admin-socket '" + dir_ / "none.sock" + "' locks",
       "quorvane-pam-cli: admin socket " + dir_ / "none.sock" +
           " is not there: the daemon does not run or serves no admin socket there "
           "(systemctl status quorvane-pam)\n"},
  };
  for (const Case& c : cases) {
    std::string cmd = c.prefix + "'" + Env("QV_CLI") + "' -f '" + dir_ / "qzx.ini" + "' " + c.args +
                      " 2>'" + dir_ / "err.txt" + "' >/dev/null";
    int st = std::system(cmd.c_str());
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 3) << c.name;
    EXPECT_EQ(ReadFile(dir_ / "err.txt"), c.want) << c.name;
  }
}

// Under socket activation the admin socket comes by name, after (or before) the two sockets of
// the other unit, whose order is kept; it outlives the daemon like them.
TEST_F(AdminEndToEndTest, TheAdminSocketIsHandedOverByName) {
  ::mkdir((dir_ / "systemd").c_str(), 0755);
  // The admin unit's socket first: the daemon must not take it for the module socket.
  int admin = testsupport::ListenUnixAt(dir_ / "act-admin.sock");
  // The module and FTP sockets share one name below, so only their order tells them apart.
  int mod = testsupport::ListenUnixAt(dir_ / "act-mod.sock");
  int ftp = testsupport::ListenUnixAt(dir_ / "act-ftp.sock");
  WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(dir_, "USER_LOCK_ATTEMPTS = 3\n"));
  DaemonOptions o = testsupport::LocalOptions(dir_);
  o.endpoints["systemd-dir"] = dir_ / "systemd";
  o.endpoints["dovecot-group"] = "qv-test-no-such-group";
  o.passFds = {admin, mod, ftp};
  // Names match passFds by position; a change to one list needs the same change in the other.
  o.passFdNames = {"admin", "quorvane-pam.socket", "quorvane-pam.socket"};
  {
    Daemon d(o);
    ASSERT_TRUE(WaitUntil([&] {
      return ReadFile(dir_ / "daemon.log").find("msg=\"Starting quorvane-pam\"") !=
             std::string::npos;
    })) << d.Stderr()
        << ReadFile(dir_ / "daemon.log");
    EXPECT_FALSE(testsupport::Exists(dir_ / "admin.sock"))
        << "the handed-over socket stands for it";
    for (const char* pw : {"h1", "h2", "h3"}) {
      testsupport::Exchange(
          dir_ / "act-mod.sock",
          testsupport::SignedRequest(testsupport::MakeRequest("failed", "alice", "192.0.2.7",
                                                              std::vector<std::string>{pw}),
                                     kKey));
    }
    CliRun r = Cli(dir_ / "qzx.ini", "--admin-socket " + dir_ / "act-admin.sock" + " --json locks");
    EXPECT_EQ(r.status, 0) << r.out;
    // The closing quote in the pattern matters: without it a lock of kind "user+ip" would match
    // too.
    EXPECT_NE(r.out.find("\"kind\":\"user\""), std::string::npos) << r.out;
    // The test keeps its own descriptors open, so the listening sockets survive the daemon's exit
    // unless the daemon shuts them down or removes their paths.
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
  // The socket unit's socket stays listening: a connection waits for the next daemon.
  EXPECT_TRUE(net::DialUnix(dir_ / "act-admin.sock", 1s).has_value());
  ::close(admin);
  ::close(mod);
  ::close(ftp);
}

// Admin requests count as activity for the idle exit; a metrics address switches it off.
TEST_F(AdminEndToEndTest, AdminRequestsAreActivityAndAMetricsAddressKeepsTheDaemonUp) {
  ::mkdir((dir_ / "systemd").c_str(), 0755);
  DaemonOptions o = testsupport::LocalOptions(dir_);
  o.endpoints["systemd-dir"] = dir_ / "systemd";
  WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(dir_, "idle_timeout = 1\n"));
  {
    Daemon d(o);
    // Readiness is probed by connecting, not by the start line in the log, since two daemons run
    // one after the other in this directory.
    ASSERT_TRUE(WaitUntil([&] { return net::DialUnix(dir_ / "admin.sock", 1s).has_value(); }));
    // Requests every 400 ms for 2 s keep it up past the idle time of 1 s.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Cli(dir_ / "qzx.ini", "locks").status, 0);
      // WaitExit is both the pause and the check: nullopt after 400 ms means the daemon is still
      // running.
      EXPECT_EQ(d.WaitExit(400ms), std::nullopt) << i;
    }
    // No signal is sent, so this passes only if the daemon ends by itself once the requests stop.
    EXPECT_EQ(d.WaitExit(), 0);
  }
  WriteFile(dir_ / "qzx.ini",
            testsupport::LocalConfig(dir_, "idle_timeout = 1\nmetrics_listen = 127.0.0.1:0\n"));
  Daemon d(o);
  ASSERT_TRUE(WaitUntil([&] { return net::DialUnix(dir_ / "admin.sock", 1s).has_value(); }));
  // Two seconds without a request is twice the idle time, so a daemon without a metrics address
  // would have ended.
  EXPECT_EQ(d.WaitExit(2s), std::nullopt) << "a scraped daemon does not idle out";
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// A program started by the test, its output in a file, killed at the end.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& out) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // execvp wants a null-terminated array of mutable pointers, which point into the child's own
      // copy of `argv`. If it fails, _exit ends the child without running the test program's exit
      // handlers a second time.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // The test also covers a failed fork: kill with pid -1 would signal every process this user
    // may signal. Waiting after the kill reaps the child, so it writes no more output afterwards.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

bool OnPath(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Another user holding more idle connections to the metrics address than its cap (the default),
// connecting again whenever one is closed: a scrape is answered all the same, and the module
// socket, whose cap is its own, serves on. (A new connection stays until as many newer ones as
// the cap have come; with a cap of a few, a churning holder could take its place between the
// scrape's connect and its request.)
TEST_F(AdminEndToEndTest, IdleConnectionsOfAnotherUserLeaveTheMetricsServed) {
  auto d = Start("metrics_listen = 127.0.0.1:0\n");
  std::smatch m;
  std::string log = ReadFile(dir_ / "daemon.log");
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex("msg=\"serving metrics\" address=\"?[0-9.]+:([0-9]+)")))
      << log;
  const int port = std::stoi(m[1]);
  testsupport::IdleHolder holder(static_cast<uint16_t>(port), 200);
  http::ClientOptions co;
  co.timeout = 5s;
  http::Client client(co);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Get(fmt::format("http://127.0.0.1:{}/metrics", port));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(Send("check", "alice", "192.0.2.9"), "{\"action\":\"QZX_OK\",\"message\":\"\"}");
  EXPECT_NE(ReadFile(dir_ / "daemon.log").find("http connection cap reached"), std::string::npos);
}

TEST_F(AdminEndToEndTest, PrometheusScrapesTheMetricsAndTheyMoveWithRequests) {
  QV_NEEDS(OnPath("prometheus") && OnPath("promtool"),
           "prometheus and promtool (Debian's prometheus)");
  auto d = Start("metrics_listen = 127.0.0.1:0\n");
  std::smatch m;
  std::string log = ReadFile(dir_ / "daemon.log");
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex("msg=\"serving metrics\" address=\"?([0-9.:]+)")))
      << log;
  const std::string target = m[1];

  http::ClientOptions co;
  co.timeout = 5s;
  http::Client client(co);
  auto direct = client.Get("http://" + target + "/metrics");
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_EQ(direct->status, 200);
  WriteFile(dir_ / "metrics.txt", direct->body);
  EXPECT_EQ(std::system(("promtool check metrics < '" + dir_ / "metrics.txt" + "' >'" +
                         dir_ / "promtool.txt" + "' 2>&1")
                            .c_str()),
            0)
      << ReadFile(dir_ / "promtool.txt");
  EXPECT_EQ(client.Get("http://" + target + "/status")->status, 404) << "metrics only over TCP";

  const int web = testsupport::FreePort();
  // Prometheus scrapes once a minute by default; one second lets the counters show up within the
  // waits below.
  WriteFile(dir_ / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: quorvane\n    static_configs:\n      - targets: ['" +
                target + "']\n");
  Child prom({"prometheus", "--config.file=" + dir_ / "prometheus.yml",
              "--storage.tsdb.path=" + dir_ / "tsdb",
              "--web.listen-address=127.0.0.1:" + std::to_string(web)},
             dir_ / "prometheus.log");
  const std::string api = "http://127.0.0.1:" + std::to_string(web) + "/api/v1/query?query=";
  // The value of an instant query, nullopt while there is none.
  auto value = [&](const std::string& query) -> std::optional<double> {
    auto r = client.Get(api + query);
    if (!r || r->status != 200) return std::nullopt;
    json j = json::parse(r->body, nullptr, false);
    if (!j.is_object() || j["data"]["result"].empty()) return std::nullopt;
    // Prometheus gives a sample as a pair of time and value, with the value as a string, such as
    // [1700000000.5,"4"].
    return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
  };
  // Queries are pasted into the URL unescaped, so they are percent-encoded here: this one reads
  // sum(quorvane_pam_requests_total{type="check"}). The sum folds any further labels into the
  // single series that `value` reads.
  const std::string checks = "sum(quorvane_pam_requests_total%7Btype%3D%22check%22%7D)";
  const std::string refusals = "quorvane_pam_refusals_total%7Bcause%3D%22user_ip%22%7D";
  ASSERT_TRUE(WaitUntil([&] { return value("up").value_or(0) == 1; }, 30s))
      << ReadFile(dir_ / "prometheus.log");

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(
        Send("failed", "carol", "192.0.2.8", std::vector<std::string>{"p" + std::to_string(i)}),
        std::nullopt);
  }
  // All four are refused, since three failures have reached the limits, so the check counter and
  // the refusal counter both arrive at 4.
  for (int i = 0; i < 4; ++i) Send("check", "carol", "192.0.2.8");
  EXPECT_TRUE(WaitUntil([&] { return value(checks).value_or(0) == 4; }, 20s))
      << value(checks).value_or(-1);
  EXPECT_TRUE(WaitUntil([&] { return value(refusals).value_or(0) == 4; }, 20s));
  // No wait is needed: the failures came before the refused checks, so a scrape that shows those
  // has the failures too.
  EXPECT_EQ(value("quorvane_pam_recorded_total%7Bresult%3D%22failure%22%7D"), 3);
  EXPECT_TRUE(value("quorvane_pam_decision_duration_seconds_count").value_or(0) >= 4);

  // An address and user without failures: an allowed check has to count as well, taking the sum
  // from 4 to 5.
  Send("check", "dave", "192.0.2.9");
  EXPECT_TRUE(WaitUntil([&] { return value(checks).value_or(0) == 5; }, 20s));
}

// A store of `users` locked users, each with its address (10.0.x.y) and pair locked too, written
// before the daemon opens it: 3 * users locks in force for an hour.
bool WriteLockedStore(const std::string& dbDir, int users) {
  const int64_t until = ::time(nullptr) + 3600;
  return testsupport::FillStore(
      dbDir + "/leveldb", users, [](int64_t i) { return fmt::format("user{:05}", i); },
      [](int64_t i) { return fmt::format("10.0.{}.{}", i / 256, i % 256); },
      [until](int64_t i) {
        agent::Record r;
        r.LockExpireAt = until;
        r.Attempts = {{{fmt::format("{:064x}", i), until - 3000}}};
        return r;
      });
}

// The chunked body in `wire` (after the head), and whether its last chunk is there.
std::pair<std::string, bool> Dechunk(std::string_view wire) {
  std::string body;
  for (;;) {
    size_t eol = wire.find("\r\n");
    if (eol == std::string_view::npos) return {body, false};
    size_t size = std::strtoul(std::string(wire.substr(0, eol)).c_str(), nullptr, 16);
    if (wire.size() < eol + 2 + size + 2) return {body, false};
    body += wire.substr(eol + 2, size);
    wire.remove_prefix(eol + 2 + size + 2);
    if (size == 0) return {body, true};
  }
}

TEST_F(AdminEndToEndTest, ALargeListingIsStreamedPagedAndReadSlowlyWhileChecksGoOn) {
  ::mkdir((dir_ / "db").c_str(), 0700);
  ASSERT_TRUE(WriteLockedStore(dir_ / "db", 1200));
  auto d = Start("");

  // The whole listing in one streamed reply, and the CLI's pages joined: the same locks.
  http::ClientOptions co;
  co.unixSocket = dir_ / "admin.sock";
  co.timeout = 30s;
  auto streamed = http::Client(co).Get("http://localhost/locks");
  ASSERT_TRUE(streamed) << streamed.error().message();
  json whole = json::parse(streamed->body);
  ASSERT_EQ(whole["locks"].size(), 3600u);
  json paged = CliJson("locks", 0);
  EXPECT_EQ(paged["locks"], whole["locks"]);
  CliRun table = Cli(dir_ / "qzx.ini", "locks --ip 10.0.1.2");
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3) << table.out;
  table = Cli(dir_ / "qzx.ini", "locks");
  EXPECT_EQ(std::count(table.out.begin(), table.out.end(), '\n'), 3601);
  EXPECT_EQ(table.out.substr(0, 6), "KIND  ");

  // A reader that stops after the head holds the listing: another one waits, then is refused,
  // and checks are answered meanwhile.
  auto reader = net::DialUnix(dir_ / "admin.sock", 1s);
  ASSERT_TRUE(reader);
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE((*reader)->Write("GET /locks HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string wire;
  char buf[16 * 1024];
  (*reader)->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  while (wire.find("\r\n\r\n") == std::string::npos) {
    auto n = (*reader)->Read(buf, 512);
    ASSERT_TRUE(n) << n.error().message();
    wire.append(buf, *n);
  }
  EXPECT_NE(wire.find("Transfer-Encoding: chunked"), std::string::npos) << wire;
  CliRun refused = Cli(dir_ / "qzx.ini", "locks");
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(Send("check", "user00007", "10.0.0.7")->find("QZX_BLOCKED"), std::string::npos);

  // It then reads slowly, taking longer for the body than the daemon's write deadline (10 s),
  // and still gets all of it.
  while (!wire.ends_with("\r\n0\r\n\r\n")) {
    std::this_thread::sleep_for(150ms);
    auto n = (*reader)->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message() << " after " << wire.size() << " bytes";
    wire.append(buf, *n);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - asked, 10s);
  auto [body, complete] = Dechunk(std::string_view(wire).substr(wire.find("\r\n\r\n") + 4));
  EXPECT_TRUE(complete);
  EXPECT_EQ(json::parse(body)["locks"], whole["locks"]);
  EXPECT_EQ(Cli(dir_ / "qzx.ini", "locks --user user00001").status, 0);
}

}  // namespace
}  // namespace qv
