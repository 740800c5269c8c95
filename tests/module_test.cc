// Module log-ins end to end: signed requests over the real module socket of the built daemon.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "agent/wire/request.h"
#include "platform/net/unix.h"
#include "qv/build_config.h"
#include "tests/support/daemon.h"
#include "tests/support/module_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using agent::Request;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kKey = "module-test-key-0123";

// Signing comes last, once the fields are set. The forged request further down avoids this helper
// to keep its own signature.
std::string Signed(Request r) { return testsupport::SignedRequest(std::move(r), kKey); }

// Checks and successes leave the hash list out; failed reports carry one entry per password tried.
Request Make(std::string type, std::string user, std::string host,
             std::optional<std::vector<std::string>> hash = std::nullopt) {
  return testsupport::MakeRequest(std::move(type), std::move(user), std::move(host),
                                  std::move(hash));
}

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file ends in a newline, while Signed uses the key without it; both sides must still
    // agree on the signature.
    WriteKeyFile(dir_ / "key", std::string(kKey) + "\n");
    // All three limits are 3, so three different hashes from one address for one user lock the
    // user, the address and the pair together.
    WriteFile(dir_ / "qzx.ini",
              testsupport::LocalConfig(dir_, "whitelisted_users_path = " + dir_ / "users.txt" +
                                                 "\nUSER_LOCK_ATTEMPTS = 3\n"
                                                 "IP_LOCK_ATTEMPTS = 3\n"
                                                 "USER_IP_LOCK_ATTEMPTS = 3\n"));
    DaemonOptions o = testsupport::LocalOptions(dir_);
    daemon_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Starting quorvane-pam") != std::string::npos; }))
        << daemon_->Stderr();
  }
  void TearDown() override {
    // No null check is needed: SetUp creates the daemon before its only ASSERT can fail.
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0);
  }
  std::string Log() { return ReadFile(dir_ / "daemon.log"); }

  std::optional<std::string> Exchange(const std::string& data) {
    return testsupport::Exchange(dir_ / "mod.sock", data);
  }
  // The placeholder turns a missing reply into a readable mismatch instead of an exception from an
  // empty optional.
  std::string Check(const std::string& user, const std::string& host) {
    return Exchange(Signed(Make("check", user, host))).value_or("<no reply>");
  }
  // A failed report gets no reply, so std::nullopt is the expected outcome here, not an error.
  void Failed(const std::string& user, const std::string& host, std::vector<std::string> hashes) {
    EXPECT_EQ(Exchange(Signed(Make("failed", user, host, hashes))), std::nullopt);
  }
  // The message goes in without JSON escaping, so it must not contain quotes or backslashes.
  static std::string Blocked(const std::string& message) {
    return "{\"action\":\"QZX_BLOCKED\",\"message\":\"" + message + "\"}";
  }

  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

const std::string kOK = "{\"action\":\"QZX_OK\",\"message\":\"\"}";

TEST_F(ModuleTest, BruteForceLocksUserAddressAndPair) {
  EXPECT_EQ(Check("alice", "192.0.2.10"), kOK);
  Failed("alice", "192.0.2.10", {"h1", "h2"});
  Failed("alice", "192.0.2.10", {"h2"});  // the same password again counts once
  // Still allowed: h1, h2 and the repeated h2 make two distinct attempts, one short of the limit.
  // The h3 that follows is the third.
  EXPECT_EQ(Check("alice", "192.0.2.10"), kOK);
  Failed("alice", "192.0.2.10", {"h3"});

  // This request meets all three locks and the pair's message is the one reported. The next two
  // checks each change one half of the pair, so that only the address lock or only the user lock
  // applies.
  EXPECT_EQ(Check("alice", "192.0.2.10"),
            Blocked("[QVN_IPUL] The account alice has been locked for the attacker IP 192.0.2.10"));
  EXPECT_EQ(Check("bob", "192.0.2.10"),
            Blocked("[QVN_IPL] The IP 192.0.2.10 has been locked by Zentrok PAM"));
  EXPECT_EQ(Check("alice", "198.51.100.7"),
            Blocked("[QVN_UL] The account alice has been temporarily locked by Zentrok "
                    "PAM(198.51.100.7)"));
  EXPECT_EQ(Check("root", "198.51.100.7"), kOK);
  // The IP-list daemon is not running: one error line per check, the decision goes on.
  EXPECT_NE(Log().find("level=error msg=\"failed to query vexd: "), std::string::npos);
}

TEST_F(ModuleTest, SuccessAutowhitelistsThePair) {
  EXPECT_EQ(Exchange(Signed(Make("success", "carol", "203.0.113.5"))), std::nullopt);
  // Three hashes reach every limit at once, but the earlier success exempts this pair, and only
  // this pair.
  Failed("carol", "203.0.113.5", {"a", "b", "c"});
  EXPECT_EQ(Check("carol", "203.0.113.5"), kOK);
  EXPECT_EQ(Check("carol", "203.0.113.9"),
            Blocked("[QVN_UL] The account carol has been temporarily locked by Zentrok "
                    "PAM(203.0.113.9)"));
  // The address lock still holds for other users.
  EXPECT_EQ(Check("dave", "203.0.113.5"),
            Blocked("[QVN_IPL] The IP 203.0.113.5 has been locked by Zentrok PAM"));
}

TEST_F(ModuleTest, RequestSizeAndFraming) {
  // A request of exactly 2048 bytes is decided; one byte more is cut and dropped.
  std::string base = Signed(Make("check", "erin", "192.0.2.20"));
  // Grows a signed request to an exact size with an extra field. Dropping the closing brace takes
  // 1 byte, the field's opening adds 8 and its end 2, hence the 9: a base of 300 needs 1739
  // fillers, and 299 + 8 + 1739 + 2 = 2048. The size must be at least 9 more than the base, or the
  // subtraction wraps.
  auto padded = [&](size_t size) {
    std::string pad = ",\"pad\":\"" + std::string(size - base.size() - 9, 'x') + "\"}";
    return base.substr(0, base.size() - 1) + pad;
  };
  ASSERT_EQ(padded(2048).size(), 2048u);
  EXPECT_EQ(Exchange(padded(2048)), kOK);
  // The byte cut off is the closing brace, so what remains is not valid JSON.
  EXPECT_EQ(Exchange(padded(2049)), std::nullopt);
  EXPECT_NE(Log().find("level=error msg=\"parse request: "), std::string::npos);

  // Two requests in one write make one read that does not decode.
  EXPECT_EQ(Exchange(base + base), std::nullopt);

  // A bad signature is dropped and changes nothing.
  Request forged = Make("failed", "erin", "192.0.2.20", std::vector<std::string>{"x", "y", "z"});
  // The three hashes would lock erin if they were counted, so the check that still passes below
  // shows they were not.
  forged.Sign = std::string(64, 'a');
  EXPECT_EQ(Exchange(forged.MarshalJSON()), std::nullopt);
  EXPECT_NE(Log().find("level=error msg=\"Incorrect signature\""), std::string::npos);
  EXPECT_EQ(Check("erin", "192.0.2.20"), kOK);

  // Several checks on one kept-open connection, then an unknown type gets no reply.
  auto c = net::DialUnix(dir_ / "mod.sock", 2s);
  ASSERT_TRUE(c.has_value());
  char buf[512];
  // Each reply is read before the next request is written, which keeps two requests from merging
  // into a single read.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*c)->Write(Signed(Make("check", "erin", "192.0.2.20"))).has_value());
    auto n = (*c)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), kOK);
  }
  // Types are matched case-sensitively, so the capital letter makes this one unknown. The
  // connection is closed, not just left silent.
  ASSERT_TRUE((*c)->Write(Signed(Make("Check", "erin", "192.0.2.20"))).has_value());
  auto n = (*c)->Read(buf, sizeof buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(IsEof(n.error()));
}

TEST_F(ModuleTest, ClientGoneBeforeReplyIsDebugOnly) {
  // The daemon's write meets a closed peer; retry a few times in case the reply won the race.
  bool seen = false;
  // Up to 20 tries of 300 ms each, about 6 seconds before giving up.
  for (int i = 0; i < 20 && !seen; ++i) {
    auto c = net::DialUnix(dir_ / "mod.sock", 2s);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->Write(Signed(Make("check", "fay", "192.0.2.30"))).has_value());
    // Resets the shared pointer inside the result, dropping the only reference held here before
    // any reply is read.
    c->reset();
    seen = WaitUntil(
        [&] { return Log().find("level=debug msg=\"connection serve: ") != std::string::npos; },
        300ms);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(Log().find("level=error msg=\"connection serve"), std::string::npos);
}

TEST_F(ModuleTest, ReloadKeepsRecordedAttempts) {
  // Two of the three attempts allowed, so one more after the reload decides the test.
  Failed("gus", "192.0.2.40", {"1", "2"});
  std::vector<std::shared_ptr<net::Conn>> idle;
  for (int i = 0; i < 5; ++i) {
    auto c = net::DialUnix(dir_ / "mod.sock", 2s);
    ASSERT_TRUE(c.has_value());
    // One answered check makes sure the connection is being served, not waiting in the backlog.
    ASSERT_TRUE((*c)->Write(Signed(Make("check", "gus", "192.0.2.40"))).has_value());
    char buf[256];
    ASSERT_TRUE((*c)->Read(buf, sizeof buf).has_value());
    // The copy keeps the connection open after c leaves scope at the end of the iteration.
    idle.push_back(*c);
  }
  daemon_->Signal(SIGHUP);
  // Stop closes every open connection.
  for (auto& c : idle) {
    c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    char b;
    auto n = c->Read(&b, 1);
    ASSERT_FALSE(n.has_value());
    // An expired deadline would also be an error, so the end of stream is checked explicitly.
    EXPECT_TRUE(IsEof(n.error())) << n.error().message();
  }
  // The log carries on across the reload, so a second start line marks the new run. Reporting the
  // next failure earlier could reach the daemon while it is still stopping.
  ASSERT_TRUE(WaitUntil([&] {
    std::string log = Log();
    size_t first = log.find("Starting quorvane-pam");
    return first != std::string::npos &&
           log.find("Starting quorvane-pam", first + 1) != std::string::npos;
  }));
  Failed("gus", "192.0.2.40", {"3"});
  // The lock appears only if the count is 2 + 1 = 3; had the reload dropped the earlier attempts,
  // it would be 1 and this check would pass.
  EXPECT_EQ(Check("gus", "198.51.100.1"),
            Blocked("[QVN_UL] The account gus has been temporarily locked by Zentrok "
                    "PAM(198.51.100.1)"));
}

}  // namespace
}  // namespace qv
