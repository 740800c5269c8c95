// Statistics through the real daemon: module log-ins become batches posted to a loopback HTTPS
// statistics API when a generation stops (reload or stop).
#include <gtest/gtest.h>
#include <signal.h>

#include "agent/wire/request.h"
#include "platform/net/unix.h"
#include "qv/build_config.h"
#include "tests/support/daemon.h"
#include "tests/support/https_test_server.h"
#include "tests/support/module_client.h"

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

// Drives one daemon through two generations and compares what the HTTPS server recorded with the
// log-ins sent. Send signs each request with the key the daemon reads from its key file and puts
// it on the module socket. SIGHUP must deliver the first four log-ins as two batches, and SIGTERM
// the fifth as a third batch. The order matters: each signal closes the set of log-ins that the
// checks after it expect.
constexpr const char* kKey = "stats-test-key-0123";

// Empty `hashes` leaves Hash as MakeRequest set it. The missing reply is the expected outcome
// here, so a reply fails the test.
void Send(const std::string& socket, const std::string& type, const std::string& user,
          const std::string& host, std::vector<std::string> hashes) {
  agent::Request r = testsupport::MakeRequest(type, user, host);
  r.Service = "dovecot";
  if (!hashes.empty()) r.Hash = std::move(hashes);
  EXPECT_EQ(testsupport::Exchange(socket, testsupport::SignedRequest(r, kKey)), std::nullopt)
      << "no reply, the daemon closes";
}

TEST(StatsEndToEndTest, BatchesAtReloadAndStop) {
  auto server = testsupport::HttpsTestServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto& api = *server;
  TempDir dir;
  WriteKeyFile(dir / "key", kKey);
  WriteFile(dir / "identity.json", "{\"id\": \"srv-42\"}");
  WriteFile(dir / "qzx.ini", testsupport::LocalConfig(dir, "send_stats = on\n"));
  DaemonOptions o = testsupport::LocalOptions(dir);
  o.endpoints["stats-url"] = api->url();
  o.endpoints["ca-file"] = api->caFile();
  o.endpoints["identity-file"] = dir / "identity.json";
  Daemon d(o);
  // Counts start lines over the whole log, so a reload is seen as the count going from 1 to 2 and
  // not as a new file.
  auto started = [&](int n) {
    return WaitUntil([&] {
      std::string log = ReadFile(dir / "daemon.log");
      int count = 0;
      for (size_t p = log.find("Starting quorvane-pam"); p != std::string::npos;
           p = log.find("Starting quorvane-pam", p + 1))
        ++count;
      return count >= n;
    });
  };
  ASSERT_TRUE(started(1)) << d.Stderr();

  // Three hashes for alice give two records: h1 comes in both requests and ends with retries 2,
  // h1-again comes once and ends with 1.
  Send(dir / "mod.sock", "failed", "alice", "192.0.2.7", {"h1", "h1-again"});
  Send(dir / "mod.sock", "failed", "alice", "192.0.2.7", {"h1"});
  Send(dir / "mod.sock", "failed", "local", "127.0.0.1", {"h9"});
  Send(dir / "mod.sock", "success", "bob", "198.51.100.3", {});
  d.Signal(SIGHUP);
  ASSERT_TRUE(started(2));
  // Successes first, then failures, each one batch.
  ASSERT_TRUE(WaitUntil([&] { return api->Requests().size() >= 2; }))
      << ReadFile(dir / "daemon.log");
  auto reqs = api->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The recorded body is itself JSON text, hence the second parse. `reqs` is captured by
  // reference, so after it is reassigned below body(2) reads the new list.
  auto body = [&](size_t i) { return nlohmann::json::parse(reqs[i]["body"].get<std::string>()); };
  nlohmann::json success = body(0), failure = body(1);
  EXPECT_EQ(reqs[0]["path"], "/api/send-message");
  EXPECT_EQ(success["server_id"], "srv-42");
  EXPECT_EQ(success["rpm_ver"], build::kPackageVersion);
  ASSERT_EQ(success["payload"].size(), 1u);
  EXPECT_EQ(success["payload"][0]["message"],
            "dovecot[stats_e2e_test] s_ip 198.51.100.3 - bob:e res:true");
  ASSERT_EQ(failure["payload"].size(), 2u) << failure.dump();
  // Keyed by message, so the order of records within the batch does not matter.
  std::map<std::string, int64_t> retries;
  for (const auto& rec : failure["payload"]) retries[rec["message"]] = rec["retries"];
  EXPECT_EQ(retries, (std::map<std::string, int64_t>{
                         {"dovecot[stats_e2e_test] s_ip 192.0.2.7 - alice:h1 res:false", 2},
                         {"dovecot[stats_e2e_test] s_ip 192.0.2.7 - alice:h1-again res:false", 1}}))
      << "127.0.0.1 leaves no record";

  // Sent after the second start line, so this failure belongs to the new generation and cannot
  // join the batches already counted.
  Send(dir / "mod.sock", "failed", "carol", "203.0.113.1", {"z"});
  d.Signal(SIGTERM);
  // Once the process has ended nothing more can be posted, so the requests are read without
  // polling.
  EXPECT_EQ(d.WaitExit(), 0);
  reqs = api->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(body(2)["payload"][0]["attackers_ip"], "203.0.113.1");
  EXPECT_NE(ReadFile(dir / "daemon.log").find("msg=\"Send stats for 1 records success\""),
            std::string::npos);
}

}  // namespace
}  // namespace qv
