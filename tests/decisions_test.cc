// The "check" decision of the real daemon with its outside parties running: a blocklist zone
// served by unbound and an IP-list daemon played by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "agent/lists/iplist/vexdmessage/vexd.pb.h"
#include "agent/wire/request.h"
#include "platform/http/http.h"
#include "platform/net/tcp.h"
#include "platform/net/unix.h"
#include "qv/build_config.h"
#include "tests/support/daemon.h"
#include "tests/support/iplist_stub.h"
#include "tests/support/module_client.h"
#include "tests/support/unbound.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kKey = "decision-test-key-01";

// An IP-list daemon that calls the addresses in `white` white and every other one black.
testsupport::IpListStub::Handler WhiteOnly(std::vector<std::string> white) {
  return [white = std::move(white)](const std::string& frame) {
    vexdmessage::SearchIPRequest req;
    req.ParseFromString(frame.substr(2));
    vexdmessage::SearchIPResponse resp;
    for (const std::string& ip : req.ips()) {
      auto* found = resp.add_ips();
      found->set_ip(ip);
      bool isWhite = std::find(white.begin(), white.end(), ip) != white.end();
      found->set_category(isWhite ? vexdmessage::CATEGORY_WHITE : vexdmessage::CATEGORY_BLACK);
    }
    std::string out = resp.SerializeAsString();
    std::string head = {static_cast<char>(out.size() >> 8), static_cast<char>(out.size() & 0xff)};
    return testsupport::IpListStub::Answer{head + out};
  };
}

std::string Signed(const std::string& type, const std::string& user, const std::string& host,
                   std::optional<std::vector<std::string>> hash = std::nullopt) {
  return testsupport::SignedRequest(testsupport::MakeRequest(type, user, host, std::move(hash)),
                                    kKey);
}

class DecisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = testsupport::Unbound::Start(
        "  local-zone: \"bl.test.\" static\n"
        "  local-data: \"66.2.0.192.bl.test. A 127.0.0.2\"\n"
        "  local-data: \"65.2.0.192.bl.test. A 127.0.0.2\"\n"
        // The answers of a blocklist that refuses the query or rate-limits the asker.
        "  local-data: \"77.2.0.192.bl.test. A 127.255.255.254\"\n"
        "  local-data: \"78.2.0.192.bl.test. A 127.255.255.252\"\n"
        // A zone that never answers about 198.51.100.0/24.
        "  local-zone: \"100.51.198.bl.test.\" deny\n");
    if (!dns_) GTEST_SKIP() << "unbound did not start";
    vexd_ =
        std::make_unique<testsupport::IpListStub>(dir_ / "vexd.sock", WhiteOnly({"203.0.113.99"}));
    WriteKeyFile(dir_ / "key", kKey);
  }
  // Whether the name server was asked about each of the first `n` silent addresses
  // (198.51.100.1, ...).
  bool SilentAsked(int n) {
    for (int i = 1; i <= n; ++i) {
      if (dns_->QueriesFor(std::to_string(i) + ".100.51.198.bl.test", "A") == 0) return false;
    }
    return true;
  }
  // Starts the daemon with the test's settings; `extra` lines win over them.
  void StartDaemon(const std::string& extra = "") {
    WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(
                                    dir_, "rbl = bl.test\nRBL_nameserver = " + dns_->addr() +
                                              "\nRBL_timeout = 3\nUSER_LOCK_ATTEMPTS = 2\n"
                                              "IP_LOCK_ATTEMPTS = 2\nUSER_IP_LOCK_ATTEMPTS = 2\n" +
                                              extra));
    DaemonOptions o = testsupport::LocalOptions(dir_);
    o.endpoints["vexd-socket"] = dir_ / "vexd.sock";
    // No system log: the FTP path's refusals go to the daemon's log.
    o.endpoints["syslog-socket"] = dir_ / "no-syslog.sock";
    daemon_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(WaitUntil([&] {
      return ReadFile(dir_ / "daemon.log").find("Starting quorvane-pam") != std::string::npos;
    })) << daemon_->Stderr();
  }
  void TearDown() override {
    if (!daemon_) return;
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0);
  }
  std::optional<std::string> Exchange(const std::string& data) {
    return testsupport::Exchange(dir_ / "mod.sock", data);
  }
  std::string Check(const std::string& user, const std::string& host) {
    return Exchange(Signed("check", user, host)).value_or("<none>");
  }
  void Failed(const std::string& user, const std::string& host, const std::string& password) {
    EXPECT_EQ(Exchange(Signed("failed", user, host, std::vector<std::string>{password})),
              std::nullopt);
  }
  // An FTP log-in of `user` from `host`: the daemon's verdict, empty when it sent none.
  std::string Ftp(const std::string& user, const std::string& host) {
    auto c = net::DialUnix(dir_ / "ftp.sock", 2s);
    if (!c) return "<no connection>";
    if (!(*c)->Write("account:" + user + "\npassword:pw\npeer:" + host + "\nend\n"))
      return "<write>";
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    std::string out;
    char buf[256];
    for (auto n = (*c)->Read(buf, sizeof buf); n; n = (*c)->Read(buf, sizeof buf))
      out.append(buf, *n);
    return out;
  }
  size_t LogCount(const std::string& what) {
    std::string log = ReadFile(dir_ / "daemon.log");
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  static std::string Blocked(const std::string& m) {
    return "{\"action\":\"QZX_BLOCKED\",\"message\":\"" + m + "\"}";
  }

  TempDir dir_;
  std::unique_ptr<testsupport::Unbound> dns_;
  std::unique_ptr<testsupport::IpListStub> vexd_;
  std::unique_ptr<Daemon> daemon_;
};

const std::string kOK = "{\"action\":\"QZX_OK\",\"message\":\"\"}";

TEST_F(DecisionTest, BlocklistWinsAndWhiteAddressesSkipEveryCheck) {
  StartDaemon();
  EXPECT_EQ(Check("alice", "192.0.2.66"),
            Blocked("[QVN_RBL] The IP 192.0.2.66 has been locked due to Zentrok RBL"));
  EXPECT_EQ(Check("alice", "192.0.2.67"), kOK) << "not listed";

  // Locked user and pair from a listed address: the blocklist message wins.
  EXPECT_EQ(Exchange(Signed("failed", "alice", "192.0.2.66", std::vector<std::string>{"p1", "p2"})),
            std::nullopt);
  EXPECT_EQ(Check("alice", "192.0.2.66"),
            Blocked("[QVN_RBL] The IP 192.0.2.66 has been locked due to Zentrok RBL"));
  EXPECT_EQ(Check("alice", "192.0.2.67"),
            Blocked("[QVN_UL] The account alice has been temporarily locked by Zentrok "
                    "PAM(192.0.2.67)"));
  // An address the IP-list daemon calls white passes while the user is locked.
  EXPECT_EQ(Check("alice", "203.0.113.99"), kOK);
  // One DNS exchange per address thanks to the cache.
  EXPECT_EQ(dns_->QueriesFor("66.2.0.192.bl.test", "A"), 1);
  EXPECT_EQ(ReadFile(dir_ / "daemon.log").find("failed to query vexd"), std::string::npos);
  // Two refusals, one line: refusals go through the repeat limit.
  EXPECT_EQ(LogCount("level=info msg=\"Refused by blocklist\" key=192.0.2.66 kind=blocklist "
                     "path=module user=alice"),
            1u)
      << ReadFile(dir_ / "daemon.log");
}

// The FTP path asks the blocklist only when no lock is in force, and the user lock wins.
TEST_F(DecisionTest, FtpLogInsAskTheBlocklistOnlyWithoutALock) {
  // No control panel listens: a log-in that is not refused gets no verdict.
  StartDaemon("cpanel_ftp_auth_out_socket = " + dir_ / "no-panel.sock" + "\n");
  const std::string refused = "auth_ok:-1\nend\n";
  EXPECT_EQ(Ftp("alice", "192.0.2.66"), refused);
  EXPECT_EQ(Ftp("alice", "192.0.2.67"), "") << "not listed: relayed";
  EXPECT_EQ(Ftp("alice", "203.0.113.99"), "") << "white: relayed";
  EXPECT_EQ(dns_->QueriesFor("66.2.0.192.bl.test", "A"), 1);
  EXPECT_EQ(LogCount("level=info msg=\"pam_zentrok(cpanel_ftp_auth:auth): [QVN_RBL] The IP "
                     "192.0.2.66 has been locked due to Zentrok RBL\" type=syslog"),
            1u)
      << ReadFile(dir_ / "daemon.log");

  Failed("bob", "192.0.2.1", "p1");
  Failed("bob", "192.0.2.2", "p2");
  EXPECT_EQ(Ftp("bob", "192.0.2.65"), refused);
  EXPECT_EQ(dns_->QueriesFor("65.2.0.192.bl.test", "A"), 0) << "asked while a lock is in force";
  EXPECT_EQ(LogCount("[QVN_UL] The account bob has been temporarily locked by Zentrok "
                     "PAM(192.0.2.65)\" type=syslog"),
            1u)
      << ReadFile(dir_ / "daemon.log");
}

// FTP log-ins waiting on a silent zone are decided once their look-ups run out, and hold no
// thread meanwhile.
TEST_F(DecisionTest, FtpLogInsWaitingOnASilentZoneHoldNoThread) {
  StartDaemon("RBL_timeout = 2\ncpanel_ftp_auth_out_socket = " + dir_ / "no-panel.sock" + "\n");
  const std::string tasks = "/proc/" + std::to_string(daemon_->pid()) + "/task";
  EXPECT_EQ(Ftp("carol", "192.0.2.67"), "");
  const size_t before = testsupport::CountEntries(tasks);
  constexpr int kSilent = 32;
  std::vector<std::shared_ptr<net::Conn>> waiting;
  for (int i = 0; i < kSilent; ++i) {
    auto c = net::DialUnix(dir_ / "ftp.sock", 2s);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Write("account:bob\npassword:pw\npeer:198.51.100." + std::to_string(200 + i) +
                            "\nend\n")
                    .has_value());
    waiting.push_back(*c);
  }
  EXPECT_TRUE(WaitUntil([&] {
    for (int i = 0; i < kSilent; ++i) {
      if (dns_->QueriesFor(std::to_string(200 + i) + ".100.51.198.bl.test", "A") == 0) return false;
    }
    return true;
  })) << "every look-up is out";
  EXPECT_LE(testsupport::CountEntries(tasks), before + 2) << "threads while they wait";
  // Not listed once the bound has passed: relayed (and, with no control panel, left without a
  // verdict).
  for (auto& c : waiting) {
    c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    char buf[64];
    auto n = c->Read(buf, sizeof buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(IsEof(n.error())) << n.error().message();
  }
}

// Dovecot's checks decided as the module's are, the IP-list daemon and the blocklists asked from
// the loops: the same answers, and checks waiting on a silent zone hold up no other.
TEST_F(DecisionTest, DovecotPolicyChecksAreDecidedAsTheModulesAre) {
  auto l = net::ListenTcp({"127.0.0.1", 0});
  ASSERT_TRUE(l.has_value());
  const uint16_t port = *net::LocalPort((*l)->fd());
  l->reset();
  WriteFile(dir_ / "policy.key", "decision-test-policy-key");
  ASSERT_EQ(::chmod((dir_ / "policy.key").c_str(), 0600), 0);
  StartDaemon(
      fmt::format("RBL_timeout = 2\ndovecot_policy_listen = 127.0.0.1:{}\n"
                  "dovecot_policy_key_file = {}\n",
                  port, dir_ / "policy.key"));
  // The allow answer's status and message.
  auto allow = [&](const std::string& user, const std::string& ip) {
    http::ClientOptions options;
    options.timeout = 10s;
    http::Client client(options);
    nlohmann::json body = {{"login", user},   {"pwhash", "00"},     {"remote", ip},
                           {"device_id", ""}, {"protocol", "imap"}, {"session_id", "s"},
                           {"tls", false}};
    auto r = client.Post(
        fmt::format("http://127.0.0.1:{}/?command=allow", port),
        {{"Content-Type", "application/json"}, {"X-API-Key", "decision-test-policy-key"}},
        body.dump());
    if (!r || r->status != 200) return std::pair<int, std::string>(99, r ? r->body : "no reply");
    auto j = nlohmann::json::parse(r->body, nullptr, false);
    return std::pair<int, std::string>(j.value("status", 99), j.value("msg", ""));
  };
  Failed("alice", "192.0.2.66", "p1");
  Failed("alice", "192.0.2.66", "p2");
  struct Case {
    std::string ip;
    int status;
    std::string msg;
  } cases[] = {
      {"192.0.2.66", -1, "[QVN_RBL] The IP 192.0.2.66 has been locked due to Zentrok RBL"},
      {"192.0.2.67", -1,
       "[QVN_UL] The account alice has been temporarily locked by Zentrok PAM(192.0.2.67)"},
      {"203.0.113.99", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allow("alice", c.ip), std::make_pair(c.status, c.msg)) << c.ip;
  }

  constexpr int kSilent = 32;
  std::vector<std::pair<int, std::string>> replies(kSilent);
  std::atomic<int> answered{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < kSilent; ++i) {
    waiting.emplace_back([&, i] {
      replies[i] = allow("bob", "198.51.100." + std::to_string(i + 1));
      ++answered;
    });
  }
  // Side by side, every silent check has asked before the first has waited out its bound (2 s);
  // in turn, each would ask only once the one before it was answered.
  EXPECT_TRUE(WaitUntil([&] { return SilentAsked(kSilent); }, 60s));
  EXPECT_EQ(answered.load(), 0) << "the silent checks waited in turn";
  EXPECT_EQ(allow("carol", "192.0.2.68"), std::make_pair(0, std::string()));
  EXPECT_EQ(answered.load(), 0) << "waited for the silent zone";
  for (auto& t : waiting) t.join();
  for (int i = 0; i < kSilent; ++i) EXPECT_EQ(replies[i], std::make_pair(0, std::string())) << i;
  EXPECT_EQ(ReadFile(dir_ / "daemon.log").find("failed to query vexd"), std::string::npos);
}

// While the blocklist's name server keeps silent about some addresses, their checks wait out
// RBL_timeout side by side, and checks of other addresses are answered meanwhile.
TEST_F(DecisionTest, ASilentBlocklistCostsEveryCheckItsBoundInParallel) {
  StartDaemon("RBL_timeout = 2\n");
  constexpr int kSilent = 64;
  std::vector<std::optional<std::string>> replies(kSilent);
  std::atomic<int> answered{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < kSilent; ++i) {
    waiting.emplace_back([&, i] {
      replies[i] = Exchange(Signed("check", "bob", "198.51.100." + std::to_string(i + 1)));
      ++answered;
    });
  }
  // Side by side, every silent check has asked before the first has waited out its bound (2 s);
  // in turn, even sixteen loops would leave most unasked until the first were answered.
  EXPECT_TRUE(WaitUntil([&] { return SilentAsked(kSilent); }, 60s));
  EXPECT_EQ(answered.load(), 0) << "the silent checks waited in turn";
  EXPECT_EQ(Check("carol", "192.0.2.67"), kOK);
  EXPECT_EQ(Check("carol", "203.0.113.99"), kOK);
  EXPECT_EQ(answered.load(), 0) << "waited for the silent zone";
  for (auto& t : waiting) t.join();
  for (int i = 0; i < kSilent; ++i) EXPECT_EQ(replies[i], kOK) << i;
}

// Checks that wait on a silent zone when a reload or the stop comes are answered: the daemon lets
// their look-ups run out their bound before it changes generation or ends.
TEST_F(DecisionTest, ChecksWaitingOnASilentZoneAtAReloadAndAtTheStopAreAnswered) {
  StartDaemon("RBL_timeout = 1\n");
  constexpr int kInFlight = 16;
  int next = 1;
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig == SIGHUP ? "reload" : "stop");
    std::vector<std::optional<std::string>> replies(kInFlight);
    std::vector<std::string> names;
    std::vector<std::thread> waiting;
    for (int i = 0; i < kInFlight; ++i, ++next) {
      names.push_back(std::to_string(next) + ".100.51.198.bl.test");
      waiting.emplace_back([&, i, ip = "198.51.100." + std::to_string(next)] {
        replies[i] = Exchange(Signed("check", "bob", ip));
      });
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const std::string& name : names) {
            if (dns_->QueriesFor(name, "A") == 0) return false;
          }
          return true;
        },
        900ms))
        << "every look-up is out when the signal comes";
    daemon_->Signal(sig);
    for (auto& t : waiting) t.join();
    for (int i = 0; i < kInFlight; ++i) EXPECT_EQ(replies[i], kOK) << i;
  }
  EXPECT_EQ(daemon_->WaitExit(), 0);
  daemon_.reset();
}

// 127.255.255.0/24 is how big blocklists say "refused" or "rate-limited": a look-up error that
// refuses no one, unless RBL_refusal_is_listing says otherwise.
TEST_F(DecisionTest, RefusalAnswersAreLookUpErrorsByDefault) {
  StartDaemon();
  EXPECT_EQ(Check("alice", "192.0.2.77"), kOK);
  EXPECT_EQ(Check("alice", "192.0.2.78"), kOK);
  EXPECT_EQ(Check("alice", "192.0.2.66"),
            Blocked("[QVN_RBL] The IP 192.0.2.66 has been locked due to Zentrok RBL"));
  EXPECT_TRUE(WaitUntil([&] {
    return LogCount(
               "RBL check: lookup 77.2.0.192.bl.test: the blocklist refused the query "
               "(answer 127.255.255.254)") == 1;
  })) << ReadFile(dir_ / "daemon.log");
}

TEST_F(DecisionTest, RefusalAnswersListWhenTheKeySaysSo) {
  StartDaemon("RBL_refusal_is_listing = on\n");
  EXPECT_EQ(Check("alice", "192.0.2.77"),
            Blocked("[QVN_RBL] The IP 192.0.2.77 has been locked due to Zentrok RBL"));
  EXPECT_EQ(LogCount("RBL check:"), 0u);
}

// With IP_LOCK_IPV6_PREFIX = 64 the failures of every address of a /64 count for one IP lock,
// kept under the network's address; the user-IP lock keeps whole addresses.
TEST_F(DecisionTest, IPv6AddressesLockPerPrefix) {
  StartDaemon("IP_LOCK_IPV6_PREFIX = 64\n");
  Failed("u1", "2001:db8:0:1::1", "p1");
  EXPECT_EQ(Check("u3", "2001:db8:0:1::ffff"), kOK);
  Failed("u2", "2001:db8:0:1:aaaa::2", "p2");
  EXPECT_EQ(Check("u3", "2001:db8:0:1::ffff"),
            Blocked("[QVN_IPL] The IP 2001:db8:0:1::ffff has been locked by Zentrok PAM"));
  EXPECT_EQ(Check("u3", "2001:db8:0:2::1"), kOK) << "another /64";
  EXPECT_EQ(Check("u3", "192.0.2.10"), kOK);
  EXPECT_EQ(LogCount("msg=\"Lock started\" attempts=2 key=\"2001:db8:0:1::\" kind=\"IP lock\""), 1u)
      << ReadFile(dir_ / "daemon.log");
  // The user-IP lock still counts each address on its own: u1's failures at two addresses of
  // the /64 lock neither pair.
  Failed("u1", "2001:db8:0:1::3", "p3");
  EXPECT_EQ(LogCount("kind=\"user-IP lock\""), 0u) << ReadFile(dir_ / "daemon.log");
}

TEST_F(DecisionTest, IPv6AddressesLockOnTheirOwnByDefault) {
  StartDaemon();
  Failed("u1", "2001:db8:0:1::1", "p1");
  Failed("u2", "2001:db8:0:1::2", "p2");
  EXPECT_EQ(Check("u3", "2001:db8:0:1::ffff"), kOK);
  EXPECT_EQ(LogCount("msg=\"Lock started\""), 0u) << ReadFile(dir_ / "daemon.log");
}

}  // namespace
}  // namespace qv
