// The fleet end to end: three built daemons on a real three-node NATS JetStream cluster, asked
// over their module sockets.
#include <gtest/gtest.h>
#include <signal.h>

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
using testsupport::NatsCluster;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kKey = "fleet-test-key-01234";
constexpr const char* kFleetKey = "fleet-key-0123456789abcdef0123456789abcdef";
const std::string kOK = "{\"action\":\"QZX_OK\",\"message\":\"\"}";

std::string FleetRefusal(const std::string& ip) {
  return "{\"action\":\"QZX_BLOCKED\",\"message\":\"[QVN_FIL] The IP " + ip +
         " has been locked across the fleet by Zentrok PAM\"}";
}

// One server: its folder, configuration and daemon.
class Server {
 public:
  Server(std::string id, const std::vector<std::string>& urls) : id_(std::move(id)) {
    WriteKeyFile(dir_ / "key", std::string(kKey) + "\n");
    WriteKeyFile(dir_ / "fleet.key", std::string(kFleetKey) + "\n");
    std::string list;
    for (const std::string& u : urls) list += (list.empty() ? "" : ",") + u;
    WriteFile(dir_ / "qzx.ini",
              testsupport::LocalConfig(dir_,
                                       "USER_LOCK_ATTEMPTS = 50\n"
                                       "USER_IP_LOCK_ATTEMPTS = 50\n"
                                       "IP_LOCK_ATTEMPTS = 5\n"
                                       "FLEET_IP_LOCK_ATTEMPTS = 6\n"
                                       "fleet_nats_url = " +
                                           list + "\nfleet_server_id = " + id_ +
                                           "\nfleet_key_file = " + dir_ / "fleet.key" + "\n"));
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
  void Kill() {
    daemon_->Signal(SIGKILL);
    daemon_->WaitExit();
    daemon_.reset();
  }
  std::string Log() const { return ReadFile(dir_ / "daemon.log"); }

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
    for (const char* id : {"a", "b", "c"}) {
      servers_.push_back(std::make_unique<Server>(id, cluster_->Urls()));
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
