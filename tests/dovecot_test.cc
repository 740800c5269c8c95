// Dovecot's authentication policy end to end: the built daemon's policy listener spoken to over
// HTTP, and a real Dovecot (Debian's dovecot-imapd), started here in a private directory with
// its policy server pointing at the daemon, driven by IMAP log-ins with curl. Locks are shared
// with the module socket.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/http/http.h"
#include "platform/net/tcp.h"
#include "tests/support/daemon.h"
#include "tests/support/idle_holder.h"
#include "tests/support/module_client.h"
#include "tests/support/needs.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kModuleKey = "dovecot-test-module-key";
constexpr const char* kPolicyKey = "3f6c1e0a9b8d7c6e5f4a3b2c1d0e9f8a";

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  auto l = net::ListenTcp({"127.0.0.1", 0});
  EXPECT_TRUE(l.has_value());
  return l ? *net::LocalPort((*l)->fd()) : 0;
}

const std::string kOK = "{\"action\":\"QZX_OK\",\"message\":\"\"}";

// The daemon with its policy listener on a loopback port; user, address and pair lock after
// three distinct failures.
class PolicyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    port_ = FreePort();
    WriteKeyFile(dir_ / "key", std::string(kModuleKey) + "\n");
    WriteFile(dir_ / "policy.key", std::string(kPolicyKey) + "\n");
    ASSERT_EQ(::chmod((dir_ / "policy.key").c_str(), 0600), 0);
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0);
  }
  void StartDaemon(const std::string& extra = "", bool underSystemd = false) {
    WriteFile(
        dir_ / "qzx.ini",
        testsupport::LocalConfig(dir_, fmt::format("USER_LOCK_ATTEMPTS = 3\nIP_LOCK_ATTEMPTS = 3\n"
                                                   "USER_IP_LOCK_ATTEMPTS = 3\n"
                                                   "dovecot_policy_listen = 127.0.0.1:{}\n"
                                                   "dovecot_policy_key_file = {}\n{}",
                                                   port_, dir_ / "policy.key", extra)));
    testsupport::DaemonOptions o = testsupport::LocalOptions(dir_);
    if (underSystemd) {
      ::mkdir((dir_ / "systemd").c_str(), 0755);
      o.endpoints["systemd-dir"] = dir_ / "systemd";
    }
    daemon_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(WaitUntil([&] { return LogCount("Starting quorvane-pam") >= 1; }))
        << daemon_->Stderr();
  }
  std::string Log() { return ReadFile(dir_ / "daemon.log"); }
  int LogCount(const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  Result<http::Response> Post(const std::string& command, const nlohmann::json& body,
                              const std::string& key = kPolicyKey) {
    http::ClientOptions options;
    options.timeout = 5s;
    options.maxRedirects = 0;
    http::Client client(options);
    return client.Post(fmt::format("http://127.0.0.1:{}/?command={}", port_, command),
                       {{"Content-Type", "application/json"}, {"X-API-Key", key}}, body.dump());
  }
  nlohmann::json Request(const std::string& user, const std::string& ip,
                         const std::string& pwhash = "") {
    return {{"login", user},      {"pwhash", pwhash},  {"remote", ip}, {"device_id", ""},
            {"protocol", "imap"}, {"session_id", "s"}, {"tls", false}};
  }
  // The allow answer: status and msg.
  std::pair<int, std::string> Allow(const std::string& user, const std::string& ip) {
    auto r = Post("allow", Request(user, ip, "00"));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return {99, ""};
    EXPECT_EQ(r->status, 200) << r->body;
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return {j.value("status", 99), j.value("msg", "")};
  }
  void Report(const std::string& user, const std::string& ip, const std::string& pwhash,
              bool success, bool policyReject = false) {
    nlohmann::json body = Request(user, ip, pwhash);
    body["success"] = success;
    body["policy_reject"] = policyReject;
    auto r = Post("report", body);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
  }
  std::string ModuleCheck(const std::string& user, const std::string& ip) {
    return testsupport::Exchange(
               dir_ / "mod.sock",
               testsupport::SignedRequest(testsupport::MakeRequest("check", user, ip), kModuleKey))
        .value_or("<no reply>");
  }

  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(PolicyDaemonTest, ReportsLockTheUserForDovecotAndTheModule) {
  StartDaemon();
  EXPECT_EQ(Allow("alice", "192.0.2.10"), std::make_pair(0, std::string()));
  Report("alice", "192.0.2.10", "h1", false);
  Report("alice", "192.0.2.10", "h1", false);        // the same password counts once
  Report("alice", "192.0.2.10", "h2", false, true);  // refused by us: not counted
  Report("alice", "192.0.2.10", "h2", false);
  EXPECT_EQ(Allow("alice", "192.0.2.10").first, 0);
  Report("alice", "192.0.2.10", "h3", false);

  EXPECT_EQ(Allow("alice", "192.0.2.10"),
            std::make_pair(-1, std::string("[QVN_IPUL] The account alice has been locked for the "
                                           "attacker IP 192.0.2.10")));
  EXPECT_EQ(Allow("alice", "198.51.100.7"),
            std::make_pair(-1, std::string("[QVN_UL] The account alice has been temporarily "
                                           "locked by Zentrok PAM(198.51.100.7)")));
  EXPECT_EQ(ModuleCheck("alice", "198.51.100.7"),
            "{\"action\":\"QZX_BLOCKED\",\"message\":\"[QVN_UL] The account alice has been "
            "temporarily locked by Zentrok PAM(198.51.100.7)\"}");
  // Asking again counts nothing: another user from another address is still let in.
  EXPECT_EQ(Allow("bob", "198.51.100.7").first, 0);

  // A success clears the pair's attempts and exempts it, as the module's does.
  Report("carol", "203.0.113.5", "", true);
  for (const char* h : {"a", "b", "c"}) Report("carol", "203.0.113.5", h, false);
  EXPECT_EQ(Allow("carol", "203.0.113.5").first, 0);
  EXPECT_EQ(Allow("carol", "203.0.113.9").first, -1);

  auto wrongKey = Post("allow", Request("alice", "192.0.2.10"), "not-the-key");
  ASSERT_TRUE(wrongKey.has_value());
  EXPECT_EQ(wrongKey->status, 401);
  EXPECT_EQ(Log().find(kPolicyKey), std::string::npos) << "the key is never logged";
}

// A connection that sends nothing, or only empty lines, is closed within a few seconds; one
// that sent a request is answered.
TEST_F(PolicyDaemonTest, ASilentConnectionIsClosedSoon) {
  StartDaemon();
  auto silent = net::DialTcp({"127.0.0.1", port_}, 1s);
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE((*silent)->Write("\r\n\r\n").has_value());
  (*silent)->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  char c;
  const auto start = std::chrono::steady_clock::now();
  auto n = (*silent)->Read(&c, 1);
  EXPECT_FALSE(n.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(Allow("carol", "192.0.2.21").first, 0);
}

TEST_F(PolicyDaemonTest, ServesOnAcrossReloads) {
  StartDaemon();
  Report("dave", "192.0.2.20", "x1", false);
  daemon_->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return LogCount("Starting quorvane-pam") >= 2; }));
  Report("dave", "192.0.2.20", "x2", false);
  Report("dave", "192.0.2.20", "x3", false);
  EXPECT_EQ(Allow("dave", "192.0.2.20").first, -1);
}

// Nothing starts the daemon again for Dovecot (its port is not the socket unit's), so it does
// not exit when idle while it serves the policy.
TEST_F(PolicyDaemonTest, NoIdleExitWhileServingDovecot) {
  StartDaemon("idle_timeout = 1\n", /*underSystemd=*/true);
  EXPECT_EQ(daemon_->WaitExit(2500ms), std::nullopt);
  EXPECT_EQ(Allow("erin", "192.0.2.30").first, 0);
}

TEST_F(PolicyDaemonTest, UnsafeKeyFileOrAddressLeavesOnlyTheListenerOff) {
  struct Case {
    std::string name;
    mode_t keyMode;
    std::string extra;
    std::string logged;
  } cases[] = {
      {"world-readable key", 0644, "", "is readable by others"},
      {"group-writable key", 0660, "", "is writable by group or others"},
      {"open address", 0600, fmt::format("dovecot_policy_listen = 0.0.0.0:{}\n", port_),
       "is not a loopback address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod((dir_ / "policy.key").c_str(), c.keyMode), 0);
    StartDaemon(c.extra);
    EXPECT_TRUE(WaitUntil([&] {
      return Log().find("level=error msg=\"dovecot policy listener not started: ") !=
             std::string::npos;
    }));
    EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    EXPECT_FALSE(Post("allow", Request("alice", "192.0.2.1")).has_value());
    EXPECT_EQ(ModuleCheck("alice", "192.0.2.1"), kOK);
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0);
    daemon_.reset();
    WriteFile(dir_ / "daemon.log", "");
  }
}

// Runs `command` through the shell; its exit status and what it wrote.
std::pair<int, std::string> RunShell(const std::string& command) {
  std::string out;
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

constexpr const char* kDovecot = "/usr/sbin/dovecot";

// A real Dovecot in the test's directory: its own base_dir, a passwd-file with one user, IMAP on
// a loopback port, and the daemon's policy listener as its policy server with the shipped
// settings (a nonce, the whole hash).
class DovecotTest : public PolicyDaemonTest {
 protected:
  void SetUp() override {
    PolicyDaemonTest::SetUp();
    group* dovecot = ::getgrnam("dovecot");
    QV_NEEDS(::access(kDovecot, X_OK) == 0 && ::access("/usr/bin/curl", X_OK) == 0 &&
                 ::geteuid() == 0 && dovecot != nullptr,
             "dovecot (dovecot-imapd) and curl, run as root");
    // Dovecot reads the key through "<file" into a header: the file holds the key alone.
    WriteFile(dir_ / "policy.key", kPolicyKey);
    ASSERT_EQ(::chown((dir_ / "policy.key").c_str(), 0, dovecot->gr_gid), 0);
    ASSERT_EQ(::chmod((dir_ / "policy.key").c_str(), 0640), 0);
    StartDaemon();

    imapPort_ = FreePort();
    ASSERT_EQ(::mkdir((dir_ / "mail").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir_ / "mail").c_str(), 65534, 65534), 0);
    WriteFile(dir_ / "users",
              "alice:{PLAIN}right-password:65534:65534::" + dir_ / "mail/alice" + "\n");
    WriteFile(dir_ / "dovecot.conf",
              fmt::format(R"(base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
mail_location = maildir:{dir}/mail/%u
first_valid_uid = 1
passdb {{
  driver = passwd-file
  args = {dir}/users
}}
userdb {{
  driver = passwd-file
  args = {dir}/users
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
{policy_settings}
{extra})",
                          fmt::arg("dir", dir_.path()), fmt::arg("imap", imapPort_),
                          fmt::arg("policy_settings", ShippedSettings()),
                          fmt::arg("extra", dovecotExtra_)));
    dovecot_ = ::fork();
    ASSERT_GE(dovecot_, 0);
    if (dovecot_ == 0) {
      ::execl(kDovecot, kDovecot, "-F", "-c", (dir_ / "dovecot.conf").c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(WaitUntil([&] {
      if (::waitpid(dovecot_, nullptr, WNOHANG) == dovecot_) {
        dovecot_ = -1;
        return true;  // failed to start
      }
      return net::DialTcp({"127.0.0.1", imapPort_}, 1s).has_value();
    }));
    ASSERT_GT(dovecot_, 0) << "dovecot did not start: " << ReadFile(dir_ / "dovecot.log");
  }
  // The shipped policy settings with the test's listener, key file and nonce.
  std::string ShippedSettings() {
    const char* source = std::getenv("QV_SOURCE_DIR");
    std::string conf =
        ReadFile(std::string(source ? source : ".") + "/packaging/dovecot/95-quorvane-policy.conf");
    auto replace = [&](const std::string& from, const std::string& to) {
      size_t at = conf.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) conf.replace(at, from.size(), to);
    };
    replace("= http://127.0.0.1:5010/", fmt::format("= http://127.0.0.1:{}/", port_));
    replace("= </etc/pam_zentrok/dovecot-policy.key", "= <" + dir_ / "policy.key");
    replace("= REPLACE-WITH-A-RANDOM-SECRET", "= dovecot-test-nonce");
    return conf;
  }
  void TearDown() override {
    if (dovecot_ > 0) {
      ::kill(dovecot_, SIGTERM);
      int status = 0;
      bool ended = WaitUntil([&] { return ::waitpid(dovecot_, &status, WNOHANG) == dovecot_; });
      if (!ended) {
        ::kill(dovecot_, SIGKILL);
        ::waitpid(dovecot_, &status, 0);
      }
    }
    PolicyDaemonTest::TearDown();
  }
  // An IMAP log-in from the loopback address `from` (each its own, so Dovecot's own delay for
  // repeated failures from one address stays out of the way): curl's exit status (0 logged in,
  // 67 refused) and its trace.
  std::pair<int, std::string> Login(const std::string& password, const std::string& from) {
    return RunShell(
        fmt::format("curl -sv --max-time 15 --interface {} --user alice:{} "
                    "imap://127.0.0.1:{}/",
                    from, password, imapPort_));
  }

  // Settings after the shipped ones, which they override.
  std::string dovecotExtra_;
  uint16_t imapPort_ = 0;
  pid_t dovecot_ = -1;
};

TEST_F(DovecotTest, WrongPasswordsOverImapLockTheUserEverywhere) {
  auto ok = Login("right-password", "127.0.0.9");
  ASSERT_EQ(ok.first, 0) << ok.second << ReadFile(dir_ / "dovecot.log");

  for (int i = 2; i <= 4; ++i) {
    auto wrong = Login(fmt::format("wrong{}", i), fmt::format("127.0.0.{}", i));
    EXPECT_EQ(wrong.first, 67) << wrong.second;
  }
  const std::string locked =
      "[QVN_UL] The account alice has been temporarily locked by Zentrok PAM(127.0.0.5)";
  auto refused = Login("right-password", "127.0.0.5");
  EXPECT_EQ(refused.first, 67) << refused.second;
  EXPECT_NE(refused.second.find(locked), std::string::npos) << refused.second;
  // The module path sees the same lock.
  EXPECT_EQ(ModuleCheck("alice", "192.0.2.1"),
            "{\"action\":\"QZX_BLOCKED\",\"message\":\"[QVN_UL] The account alice has been "
            "temporarily locked by Zentrok PAM(192.0.2.1)\"}");
  EXPECT_EQ(Allow("alice", "127.0.0.5"), std::make_pair(-1, locked));
  // Dovecot's report of its refusal counted nothing, and no password reached the log.
  EXPECT_EQ(Log().find("right-password"), std::string::npos);
  EXPECT_EQ(Log().find(kPolicyKey), std::string::npos);
}

// Another local user holding more idle connections to the policy port than its cap: the
// connections waiting longest make room for Dovecot's, so (with the shipped
// auth_policy_reject_on_fail = no) wrong passwords are still counted and the right one is then
// refused.
TEST_F(DovecotTest, IdleConnectionsOfAnotherUserDoNotSwitchTheChecksOff) {
  testsupport::IdleHolder holder(port_, 1100);
  for (int i = 2; i <= 6; ++i) {
    auto wrong = Login(fmt::format("wrong{}", i), fmt::format("127.0.0.{}", i));
    EXPECT_EQ(wrong.first, 67) << wrong.second;
  }
  auto refused = Login("right-password", "127.0.0.7");
  EXPECT_EQ(refused.first, 67) << refused.second;
  EXPECT_NE(refused.second.find("[QVN_UL] The account alice has been temporarily locked"),
            std::string::npos)
      << refused.second << ReadFile(dir_ / "dovecot.log");
  EXPECT_EQ(Allow("bob", "192.0.2.50").first, 0);
  EXPECT_GE(LogCount("http connection cap reached"), 1);
}

// Dovecot asking only after a successful password check: the right password of a locked user
// is refused there, and the log-in Dovecot then reports as refused by us counts nothing (the
// lock stays).
class DovecotAfterAuthTest : public DovecotTest {
 protected:
  DovecotAfterAuthTest() { dovecotExtra_ = "auth_policy_check_before_auth = no\n"; }
};

TEST_F(DovecotAfterAuthTest, TheRightPasswordOfALockedUserIsRefusedAfterTheCheck) {
  for (const char* h : {"p1", "p2", "p3"}) Report("alice", "192.0.2.40", h, false);
  auto refused = Login("right-password", "127.0.0.6");
  EXPECT_EQ(refused.first, 67) << refused.second;
  EXPECT_NE(refused.second.find("[QVN_UL] The account alice has been temporarily locked"),
            std::string::npos)
      << refused.second;
  EXPECT_EQ(Allow("alice", "127.0.0.6").first, -1);
  EXPECT_NE(ModuleCheck("alice", "127.0.0.6"), kOK);
}

}  // namespace
}  // namespace qv
