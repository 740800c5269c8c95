// The fleet end to end: three built daemons on a real three-node NATS JetStream cluster, asked
// over their module sockets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/module_client.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/needs.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::Env;
using testsupport::NatsCluster;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kKey = "fleet-test-key-01234";
constexpr const char* kFleetKey = "fleet-key-0123456789abcdef0123456789abcdef";
const std::string kOK = "{\"action\":\"QZX_OK\",\"message\":\"\"}";

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string FleetRefusal(const std::string& ip) {
  return "{\"action\":\"QZX_BLOCKED\",\"message\":\"[QVN_FIL] The IP " + ip +
         " has been locked across the fleet by Zentrok PAM\"}";
}

// One server: its folder, configuration and daemon.
class Server {
 public:
  Server(std::string id, const std::vector<std::string>& urls, const std::string& extra = "")
      : id_(std::move(id)) {
    WriteKeyFile(dir_ / "key", std::string(kKey) + "\n");
    WriteKeyFile(dir_ / "fleet.key", std::string(kFleetKey) + "\n");
    std::string list;
    for (const std::string& u : urls) list += (list.empty() ? "" : ",") + u;
    WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(
                                    dir_,
                                    "USER_LOCK_ATTEMPTS = 50\n"
                                    "USER_IP_LOCK_ATTEMPTS = 50\n"
                                    "IP_LOCK_ATTEMPTS = 5\n"
                                    "FLEET_IP_LOCK_ATTEMPTS = 6\n"
                                    "fleet_nats_url = " +
                                        list + "\nfleet_server_id = " + id_ +
                                        "\nfleet_key_file = " + dir_ / "fleet.key" + "\n" + extra));
    Start();
  }
  ~Server() {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->WaitExit(), 0) << id_;
    }
  }

  void Start() {
    const size_t before = Log().size();
    daemon_ = std::make_unique<Daemon>(testsupport::LocalOptions(dir_));
    ASSERT_TRUE(WaitUntil([&] {
      return Log().find("Starting quorvane-pam", before) != std::string::npos;
    })) << daemon_->Stderr();
  }
  void Signal(int sig) { daemon_->Signal(sig); }
  void Kill() {
    daemon_->Signal(SIGKILL);
    daemon_->WaitExit();
    daemon_.reset();
  }
  std::string Log() const { return ReadFile(dir_ / "daemon.log"); }
  // quorvane-pam-cli on this server's configuration.
  std::pair<int, std::string> Cli(const std::string& args) const {
    return Shell("'" + Env("QV_CLI") + "' -f '" + dir_ / "qzx.ini" + "' " + args);
  }

  std::string Check(const std::string& ip, const std::string& user = "carol") {
    return testsupport::Exchange(
               dir_ / "mod.sock",
               testsupport::SignedRequest(testsupport::MakeRequest("check", user, ip), kKey))
        .value_or("<no reply>");
  }
  // Distinct failed passwords of one user (named after the server, so that no user lock
  // starts) from `ip`.
  void Fail(const std::string& ip, std::vector<std::string> digests) {
    for (std::string& d : digests) d = id_ + "-" + d;
    EXPECT_EQ(testsupport::Exchange(
                  dir_ / "mod.sock",
                  testsupport::SignedRequest(
                      testsupport::MakeRequest("failed", "u-" + id_, ip, digests), kKey)),
              std::nullopt);
  }

 private:
  std::string id_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEEDS(testsupport::HaveNatsServer(), "nats-server");
    cluster_ = NatsCluster::Start(3);
    ASSERT_NE(cluster_, nullptr);
    // The fleet's admin key: its private half where administrators run the CLI (a), the
    // public half on the others.
    ASSERT_EQ(Shell("openssl genpkey -algorithm ed25519 -out '" + keys_ / "admin.pem" +
                    "' && openssl pkey -in '" + keys_ / "admin.pem" + "' -pubout -out '" +
                    keys_ / "admin.pub" + "' && chmod 600 '" + keys_ / "admin.pem" + "'")
                  .first,
              0);
    for (const char* id : {"a", "b", "c"}) {
      const std::string key = keys_ / (id == std::string("a") ? "admin.pem" : "admin.pub");
      servers_.push_back(
          std::make_unique<Server>(id, cluster_->Urls(), "fleet_admin_key_file = " + key + "\n"));
    }
  }
  void TearDown() override { servers_.clear(); }

  Server& S(int i) { return *servers_[static_cast<size_t>(i)]; }
  // Until every server refuses `ip` with the fleet's message.
  bool RefusedEverywhere(const std::string& ip, std::chrono::milliseconds limit = 30s) {
    return WaitUntil(
        [&] {
          for (auto& s : servers_) {
            if (s->Check(ip) != FleetRefusal(ip)) return false;
          }
          return true;
        },
        limit);
  }

  TempDir keys_;
  std::unique_ptr<NatsCluster> cluster_;
  std::vector<std::unique_ptr<Server>> servers_;
};

// 2 distinct failures on each of three servers, each below its own limit of 5: the fleet's 6
// lock the address on all three.
TEST_F(FleetTest, FailuresSpreadOverTheFleetLockTheAddressEverywhere) {
  const std::string ip = "203.0.113.9";
  S(0).Fail(ip, {"p1", "p2"});
  S(1).Fail(ip, {"p1", "p2"});
  // Four so far: the fleet has not reached its limit and no server its own.
  EXPECT_FALSE(RefusedEverywhere(ip, 3s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(S(i).Check(ip), kOK) << i;
  S(2).Fail(ip, {"p1", "p2"});
  EXPECT_TRUE(RefusedEverywhere(ip));
  EXPECT_EQ(S(0).Check("203.0.113.10"), kOK);
}

// One NATS node killed (the one every daemon is connected to) changes nothing, and neither does
// a reload that keeps the fleet's settings (the connection stays).
TEST_F(FleetTest, ANodeLostOrAReloadChangesNothing) {
  cluster_->Kill(0);
  const std::string ip = "203.0.113.70";
  for (int i = 0; i < 3; ++i) S(i).Fail(ip, {"p1", "p2"});
  EXPECT_TRUE(RefusedEverywhere(ip, 60s));

  S(0).Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return Count(S(0).Log(), "Starting quorvane-pam") == 2; }));
  EXPECT_EQ(Count(S(0).Log(), "fleet started"), 1u);
  const std::string next = "203.0.113.71";
  for (int i = 0; i < 3; ++i) S(i).Fail(next, {"p1", "p2"});
  EXPECT_TRUE(RefusedEverywhere(next, 60s));
}

// A node frozen (SIGSTOP) under every daemon: they answer on local data meanwhile, find another
// node once it misses their pings, and the fleet goes on.
TEST_F(FleetTest, AFrozenNodeChangesNothing) {
  cluster_->Freeze(0);
  const std::string ip = "203.0.113.80";
  // Fewer than the fleet's 6 before each check: answered OK, from the store alone.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(S(i).Check(ip), kOK) << i;
    S(i).Fail(ip, {"p1", "p2"});
  }
  EXPECT_TRUE(RefusedEverywhere(ip, 90s));
  cluster_->Thaw(0);
}

// A server's own IP lock refuses the address on the others with the fleet's message.
TEST_F(FleetTest, ALocalIPLockRefusesTheAddressOnTheOthers) {
  const std::string ip = "198.51.100.20";
  S(0).Fail(ip, {"p1", "p2", "p3", "p4", "p5"});
  EXPECT_EQ(S(0).Check(ip), "{\"action\":\"QZX_BLOCKED\",\"message\":\"[QVN_IPL] The IP " + ip +
                                " has been locked by Zentrok PAM\"}");
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(WaitUntil([&] { return S(i).Check(ip) == FleetRefusal(ip); }, 30s)) << i;
  }
}

// unlock --fleet frees the address everywhere; only one signed with the admin key also ends
// another server's own IP lock. status and explain show the fleet.
TEST_F(FleetTest, UnlockAcrossTheFleetAndWhatAnAdministratorSees) {
  QV_NEEDS(!Env("QV_CLI").empty(), "quorvane-pam-cli, built with the daemon");
  const std::string ip = "198.51.100.30";
  S(1).Fail(ip, {"p1", "p2", "p3", "p4", "p5"});
  ASSERT_TRUE(WaitUntil([&] { return S(2).Check(ip) == FleetRefusal(ip); }, 30s));
  ASSERT_TRUE(WaitUntil([&] { return S(0).Check(ip) == FleetRefusal(ip); }, 30s));

  auto explain = S(0).Cli("explain carol " + ip);
  EXPECT_EQ(explain.first, 1);
  EXPECT_NE(explain.second.find("fleet IP lock  locked until"), std::string::npos)
      << explain.second;
  EXPECT_NE(explain.second.find("started by server b"), std::string::npos) << explain.second;
  auto locks = S(0).Cli("locks --ip " + ip);
  EXPECT_EQ(locks.first, 0);
  EXPECT_NE(locks.second.find("fleet from b"), std::string::npos) << locks.second;
  EXPECT_NE(locks.second.find("[QVN_FIL] The IP " + ip), std::string::npos) << locks.second;
  auto status = S(0).Cli("--json status");
  ASSERT_EQ(status.first, 0);
  const auto fleet = nlohmann::json::parse(status.second)["fleet"];
  EXPECT_EQ(fleet["state"], "on") << status.second;
  EXPECT_EQ(fleet["server_id"], "a");
  EXPECT_EQ(fleet["stream"], "QV_FLEET");
  EXPECT_EQ(fleet["outbox_depth"], 0);
  EXPECT_TRUE(fleet["skew_seconds"].contains("b")) << status.second;

  // Unsigned (c holds the public key only): the fleet's lock ends, b's own lock stays.
  auto unsignedUnlock = S(2).Cli("unlock --ip " + ip + " --fleet");
  EXPECT_EQ(unsignedUnlock.first, 0) << unsignedUnlock.second;
  EXPECT_NE(unsignedUnlock.second.find("not signed"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return S(0).Check(ip) == kOK && S(2).Check(ip) == kOK; }, 30s));
  EXPECT_NE(S(1).Check(ip), kOK);
  // Signed by a: b ends its own IP lock too.
  auto signedUnlock = S(0).Cli("unlock --ip " + ip + " --fleet");
  EXPECT_EQ(signedUnlock.first, 0) << signedUnlock.second;
  EXPECT_NE(signedUnlock.second.find("sent to the fleet, signed"), std::string::npos);
  EXPECT_TRUE(WaitUntil([&] { return S(1).Check(ip) == kOK; }, 30s));
  EXPECT_EQ(S(1).Cli("unlock --user carol --fleet").first, 2);
}

// kill -9 of a sender and of a receiver in the middle of a stream of failures: what the sender
// recorded reaches every other server, once each.
TEST_F(FleetTest, KillingDaemonsMidStreamLosesNothing) {
  constexpr int kAddresses = 12;
  auto ip = [](int k) { return "192.0.2." + std::to_string(k + 1); };
  for (int k = 0; k < kAddresses; ++k) {
    S(0).Fail(ip(k), {"p1", "p2"});
    if (k == kAddresses / 2) S(1).Kill();
  }
  S(0).Kill();
  S(0).Start();
  S(1).Start();
  for (int k = 0; k < kAddresses; ++k) {
    S(1).Fail(ip(k), {"p1", "p2"});
    S(2).Fail(ip(k), {"p1", "p2"});
  }
  for (int k = 0; k < kAddresses; ++k) EXPECT_TRUE(RefusedEverywhere(ip(k))) << ip(k);
}

// With every NATS node stopped log-ins are decided as usual on local data; the outboxes keep
// what the servers record, and once NATS is back every attempt counts on every server.
TEST_F(FleetTest, WithNatsDownLogInsAreDecidedLocallyAndTheOutboxDrainsAfter) {
  const std::string ip = "203.0.113.50";
  cluster_->StopAll();
  for (int i = 0; i < 3; ++i) S(i).Fail(ip, {"p1", "p2"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(S(i).Check(ip), kOK) << i;
  S(0).Fail("203.0.113.51", {"p1", "p2", "p3", "p4", "p5"});
  EXPECT_NE(S(0).Check("203.0.113.51"), kOK);  // its own lock, without the fleet
  ASSERT_TRUE(cluster_->RestartAll());
  ASSERT_TRUE(cluster_->WaitReady());
  EXPECT_TRUE(RefusedEverywhere(ip, 60s));
  EXPECT_TRUE(
      WaitUntil([&] { return S(1).Check("203.0.113.51") == FleetRefusal("203.0.113.51"); }, 30s));
}

}  // namespace
}  // namespace qv
