#include "agent/fleet/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "agent/store/fleet_keys.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace qv::agent::fleet {
namespace {

using namespace std::chrono_literals;
using testsupport::NatsCluster;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

void WriteSecret(const std::string& path, std::string_view text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0600);
}

// Polls `done` until it holds; false after `limit` (NATS sets the pace here).
bool Eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The real clock with its wall reading two hours ahead: a server whose clock is wrong.
class AheadClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return RealClock().Now() + 2h; }
  MonoTime Monotonic() const override { return RealClock().Monotonic(); }
  bool WaitUntil(MonoTime deadline, Wakeup& wake) const override {
    return RealClock().WaitUntil(deadline, wake);
  }
  int Park(MonoTime deadline, Alarm& alarm) const override {
    return RealClock().Park(deadline, alarm);
  }
  void Unpark(Alarm& alarm) const override { RealClock().Unpark(alarm); }
};

// One server of the fleet: its store and its service.
struct Server {
  testsupport::TempDir dir;
  Config cfg;
  const Clock& clock;
  std::unique_ptr<Database> db;
  std::unique_ptr<FleetService> svc;

  // `cluster` may be null for a server that is not to connect.
  Server(const NatsCluster* cluster, std::string id, const Clock& clock = RealClock())
      : clock(clock) {
    cfg.Database = dir.path();
    cfg.UserLock = {300, 5, 300, ""};
    cfg.IPLock = {300, 5, 300, ""};
    cfg.UserIPLock = {};
    cfg.FleetIPLock = {600, 6, 3600, ""};
    cfg.FleetNatsUrls = cluster ? cluster->Urls() : std::vector<std::string>{"127.0.0.1:1"};
    cfg.FleetServerId = std::move(id);
    cfg.FleetKeyFile = dir.path() + "/fleet.key";
    cfg.FleetStream = "QV_FLEET";
    cfg.FleetSubject = "qvfleet";
    cfg.FleetReplicas = 1;
    cfg.FleetDuplicateWindow = 120;
    cfg.FleetOutboxLimit = 1000;
    WriteSecret(cfg.FleetKeyFile, kKey);
    auto opened = Database::Open(cfg, clock);
    EXPECT_TRUE(opened) << opened.error().message();
    if (opened) db = std::move(*opened);
  }
  void Start() {
    auto s = FleetService::Start(cfg, *db, clock);
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  int64_t Count(std::string_view ip) {
    auto r = db->FleetRecordOf(ip);
    if (!r || !*r) return 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return (*r)->Count(now, FleetLimitsOf(cfg));
  }
  bool FleetLocked(std::string_view ip) {
    auto l = db->FleetLock(ip);
    return l && *l;
  }
};

class FleetServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEEDS(testsupport::HaveNatsServer(), "nats-server");
    cluster = NatsCluster::Start(1);
    ASSERT_NE(cluster, nullptr);
  }
  std::unique_ptr<NatsCluster> cluster;
};

// Two servers: what one records reaches the other's fleet record, the outbox drains, a local IP
// lock of one is a fleet lock on the other, and the stream is made as the settings say.
TEST_F(FleetServiceTest, AttemptsAndLocksOfOneServerReachTheOther) {
  Server a(cluster.get(), "a"), b(cluster.get(), "b");
  a.Start();
  b.Start();
  for (const char* d : {"d1", "d2"}) ASSERT_TRUE(a.db->WriteAttempts("192.0.2.1", "alice", d));
  ASSERT_TRUE(Eventually([&] { return b.Count("192.0.2.1") == 2; })) << b.Count("192.0.2.1");
  ASSERT_TRUE(Eventually([&] { return a.db->OutboxDepth() == 0; }));
  EXPECT_FALSE(b.FleetLocked("192.0.2.1"));

  for (const char* d : {"d1", "d2", "d3", "d4", "d5"}) {
    ASSERT_TRUE(a.db->WriteAttempts("198.51.100.1", "", d));
  }
  ASSERT_TRUE(Eventually([&] { return b.FleetLocked("198.51.100.1"); }));
  EXPECT_EQ((*b.db->FleetLock("198.51.100.1"))->server, "a");
  EXPECT_FALSE(a.FleetLocked("198.51.100.1"));  // its own lock is the local one
  ASSERT_TRUE(Eventually([&] { return b.svc->stats().applied >= 4 + 2; }));
  EXPECT_EQ(a.svc->stats().published, a.svc->stats().acknowledged);
  EXPECT_EQ(a.svc->status().connectedUrl, cluster->Url(0));
  EXPECT_EQ(b.svc->stats().dropped, (std::array<uint64_t, kDropReasons>{}));
}

// A server whose clock runs two hours ahead lengthens no one's lock: its lock holds on the
// others from their receipt for no longer than its length, its attempts count from their
// receipt, and the others see and report its skew.
TEST_F(FleetServiceTest, AClockAheadLengthensNoLock) {
  AheadClock ahead;
  Server a(cluster.get(), "a", ahead), b(cluster.get(), "b");
  a.Start();
  b.Start();
  const auto before = std::chrono::system_clock::now();
  for (const char* d : {"d1", "d2", "d3", "d4", "d5"}) {
    ASSERT_TRUE(a.db->WriteAttempts("198.51.100.1", "", d));
  }
  ASSERT_TRUE(Eventually([&] { return b.FleetLocked("198.51.100.1"); }));
  const auto after = std::chrono::system_clock::now();
  auto ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  const int64_t end = (*b.db->FleetLock("198.51.100.1"))->endMs;
  EXPECT_GE(end, ms(before) + 300'000);
  EXPECT_LE(end, ms(after) + 300'000);    // IP_LOCK_TIMEOUT from the receipt, not from a's clock
  EXPECT_EQ(b.Count("198.51.100.1"), 4);  // counted at b's now, a's share of them
  const auto skew = b.svc->stats().skewMs;
  ASSERT_TRUE(skew.contains("a"));
  EXPECT_GT(skew.at("a"), 7'000'000);
}

// Messages published straight to the stream by someone with a NATS credential but not the
// fleet key, or re-addressed, are dropped and counted by reason; nothing is applied.
TEST_F(FleetServiceTest, ForgedMisaddressedAndMalformedMessagesChangeNothing) {
  Server b(cluster.get(), "b");
  b.Start();
  ASSERT_TRUE(Eventually([&] { return !b.svc->status().connectedUrl.empty(); }));
  nats::ConnectOptions co;
  co.urls = cluster->Urls();
  auto conn = nats::Connection::Connect(co);
  ASSERT_TRUE(conn);
  auto js = nats::JetStream::Open(**conn, {});
  ASSERT_TRUE(js);
  // The stream is there once b's consumer runs.
  ASSERT_TRUE(Eventually([&] { return (*js)->StreamInfo("QV_FLEET").has_value(); }));

  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  AttemptBody body{"192.0.2.9", {}};
  Message m{"a", 1, 1, now, body};
  auto good = Encode(m, Secret(kKey));
  ASSERT_TRUE(good);
  auto forged = Encode(m, Secret("another key, long enough for the fleet....."));
  ASSERT_TRUE(forged);
  m.originMs = now - 2 * 3600 * 1000;
  auto old = Encode(m, Secret(kKey));
  ASSERT_TRUE(old);
  struct Case {
    std::string subject;
    std::string data;
    DropReason reason;
  } cases[] = {
      {"qvfleet.a.attempt", *forged, DropReason::kForged},
      {"qvfleet.c.attempt", *good, DropReason::kMisaddressed},
      {"qvfleet.a.attempt", "QF\x01\x01garbage", DropReason::kMalformed},
      {"qvfleet.a.attempt", *old, DropReason::kTooOld},
  };
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE((*js)->PublishAsync(c.subject, c.data, "x-" + std::to_string(n++)));
  }
  ASSERT_TRUE((*js)->WaitPending(5000ms));
  ASSERT_TRUE(Eventually([&] {
    auto s = b.svc->stats();
    uint64_t total = 0;
    for (uint64_t d : s.dropped) total += d;
    return total == std::size(cases);
  }));
  const auto dropped = b.svc->stats().dropped;
  for (const Case& c : cases) {
    EXPECT_EQ(dropped[static_cast<size_t>(c.reason)], 1u) << ReasonName(c.reason);
  }
  EXPECT_EQ(b.Count("192.0.2.9"), 0);
  EXPECT_EQ(b.svc->stats().applied, 0u);
}

// A second store under a server id that another store published as within the window (a cloned
// machine) turns its fleet off; its log-ins are still recorded locally.
TEST_F(FleetServiceTest, AnotherStoreUnderTheSameIdTurnsTheFleetOff) {
  Server a(cluster.get(), "a");
  a.Start();
  ASSERT_TRUE(a.db->WriteAttempts("192.0.2.1", "", "d1"));
  ASSERT_TRUE(Eventually([&] { return a.svc->stats().acknowledged == 1; }));
  Server clone(cluster.get(), "a");
  clone.Start();
  ASSERT_TRUE(Eventually([&] { return clone.svc->status().off; }));
  ASSERT_TRUE(clone.db->WriteAttempts("192.0.2.2", "", "d1"));
  EXPECT_EQ(clone.db->OutboxDepth(), 0u);
  EXPECT_FALSE(a.svc->status().off);
  // The same store started again is no clone.
  a.svc.reset();
  a.Start();
  ASSERT_TRUE(a.db->WriteAttempts("192.0.2.3", "", "d1"));
  ASSERT_TRUE(Eventually([&] { return a.svc->stats().acknowledged == 1; }));
  EXPECT_FALSE(a.svc->status().off);
}

// With the least-privilege accounts (each server publishes under its own id, reads through its
// own durable consumer and reads stream messages; the administrator made the stream), the
// servers' credentials files carry them through.
TEST(FleetAccountsTest, ServersWithTheirOwnAccountsShareTheirAttempts) {
  QV_NEEDS(testsupport::HaveNatsServer(), "nats-server");
  auto cluster = NatsCluster::Start({.nodes = 1, .servers = {"a", "b"}});
  ASSERT_NE(cluster, nullptr);
  {
    nats::ConnectOptions co;
    co.urls = cluster->Urls();
    co.userPassword = nats::UserPassword{"admin", Secret(NatsCluster::Password("admin"))};
    auto conn = nats::Connection::Connect(co);
    ASSERT_TRUE(conn);
    auto js = nats::JetStream::Open(**conn, {});
    ASSERT_TRUE(js);
    ASSERT_TRUE(Eventually([&] {
      return (*js)->AddStream({"QV_FLEET", {"qvfleet.>"}, 1, 3600s, 120s}).has_value();
    }));
  }
  Server a(cluster.get(), "a"), b(cluster.get(), "b");
  for (Server* s : {&a, &b}) {
    s->cfg.FleetNatsCredsFile = s->dir.path() + "/creds";
    WriteSecret(s->cfg.FleetNatsCredsFile,
                s->cfg.FleetServerId + ":" + NatsCluster::Password(s->cfg.FleetServerId) + "\n");
    s->Start();
  }
  for (const char* d : {"d1", "d2"}) ASSERT_TRUE(a.db->WriteAttempts("192.0.2.1", "", d));
  ASSERT_TRUE(b.db->WriteAttempts("192.0.2.1", "", "d1"));
  EXPECT_TRUE(Eventually([&] { return b.Count("192.0.2.1") == 3 && a.Count("192.0.2.1") == 3; }))
      << a.Count("192.0.2.1") << " " << b.Count("192.0.2.1");
  EXPECT_TRUE(Eventually([&] { return a.db->OutboxDepth() == 0 && b.db->OutboxDepth() == 0; }));
  EXPECT_FALSE(a.svc->status().off);
}

// A fleet file that cannot be used leaves the fleet off: no connection is made and the store
// records nothing for the fleet, while it records the log-ins as ever.
TEST(FleetStartTest, BadFilesLeaveTheFleetOff) {
  struct Case {
    const char* what;
    std::function<void(Server&)> spoil;
  } cases[] = {
      {"key readable by others", [](Server& s) { ::chmod(s.cfg.FleetKeyFile.c_str(), 0644); }},
      {"key too short", [](Server& s) { WriteSecret(s.cfg.FleetKeyFile, "short"); }},
      {"missing credentials", [](Server& s) { s.cfg.FleetNatsCredsFile = s.dir.path() + "/none"; }},
      {"CA file writable by others",
       [](Server& s) {
         s.cfg.FleetNatsCaFile = s.dir.path() + "/ca.pem";
         std::ofstream(s.cfg.FleetNatsCaFile) << "-----BEGIN CERTIFICATE-----\n";
         ::chmod(s.cfg.FleetNatsCaFile.c_str(), 0666);
       }},
      {"admin key that is not one",
       [](Server& s) {
         s.cfg.FleetAdminKeyFile = s.dir.path() + "/admin.pub";
         std::ofstream(s.cfg.FleetAdminKeyFile) << "not a key\n";
       }},
  };
  for (const Case& c : cases) {
    Server s(nullptr, "a");
    c.spoil(s);
    auto started = FleetService::Start(s.cfg, *s.db, RealClock());
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().message().find(kKey), std::string::npos) << c.what;
    ASSERT_TRUE(s.db->WriteAttempts("192.0.2.1", "", "d1"));
    EXPECT_EQ(s.db->OutboxDepth(), 0u) << c.what;
    EXPECT_FALSE(*s.db->FleetRecordOf("192.0.2.1")) << c.what;
  }
}

TEST(FleetCredentialsTest, NKeyFileOrUserPasswordOnOneLine) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/creds";
  struct Case {
    std::string text;
    bool ok;
    bool nkey;
  } cases[] = {
      {"-----BEGIN NATS USER JWT-----\neyJ\n------END NATS USER JWT------\n"
       "-----BEGIN USER NKEY SEED-----\nSUA\n------END USER NKEY SEED------\n",
       true, true},
      {"-----BEGIN NATS USER JWT-----\neyJ\n------END NATS USER JWT------\n", false, false},
      {"fleet-a:s3cret\n", true, false},
      {"fleet-a:s3cret", true, false},
      {"fleet-a\n", false, false},
      {":s3cret\n", false, false},
      {"fleet-a:\n", false, false},
      {"fleet-a:s3cret\nmore\n", false, false},
  };
  for (const Case& c : cases) {
    WriteSecret(path, c.text);
    auto creds = LoadFleetCredentials(path);
    ASSERT_EQ(creds.has_value(), c.ok) << c.text;
    if (!creds) {
      EXPECT_EQ(creds.error().message().find("s3cret"), std::string::npos) << "never the content";
      continue;
    }
    EXPECT_EQ(!creds->credsFile.empty(), c.nkey) << c.text;
    if (!c.nkey) {
      EXPECT_EQ(creds->userPassword->user, "fleet-a");
      EXPECT_EQ(std::string_view(creds->userPassword->password), "s3cret");
    }
  }
  ::chmod(path.c_str(), 0644);
  EXPECT_FALSE(LoadFleetCredentials(path)) << "others may read it";
}

}  // namespace
}  // namespace qv::agent::fleet
