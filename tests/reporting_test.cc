// Logging and reporting through the real daemon: an error-reporting service or statistics API
// that accepts connections and never answers holds up no log-in, no reload and no stop beyond
// its bound; repeated errors become one line with a count; no log line shows a password digest.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "agent/wire/request.h"
#include "platform/net/unix.h"
#include "platform/sync/event.h"
#include "tests/support/daemon.h"
#include "tests/support/https_test_server.h"
#include "tests/support/module_client.h"
#include "tests/support/panel_stub.h"
#include "tests/support/ports.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::BlackHole;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::Exchange;
using testsupport::MakeRequest;
using testsupport::ReadFile;
using testsupport::SignedRequest;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kKey = "reporting-test-key-0123";

std::string AskFtp(const std::string& socket, const std::string& msg) {
  auto c = net::DialUnix(socket, 2s);
  EXPECT_TRUE(c.has_value());
  if (!c) return "";
  EXPECT_TRUE((*c)->Write(msg).has_value());
  (*c)->SetReadDeadline(Clock::now() + 20s);
  std::string out;
  char buf[512];
  while (auto n = (*c)->Read(buf, sizeof buf)) out.append(buf, *n);
  return out;
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class ReportingTest : public ::testing::Test {
 protected:
  // Error reporting (and, when `stats` is given, statistics) go to black holes; the IP-list
  // daemon is absent, so every check logs an error.
  void Start(const std::string& extra, BlackHole* reports, BlackHole* stats = nullptr,
             const std::map<std::string, std::string>& endpoints = {}) {
    WriteKeyFile(dir_ / "key", kKey);
    WriteFile(dir_ / "qzx.ini",
              testsupport::LocalConfig(dir_, "cpanel_ftp_auth_out_socket = " + dir_ / "up.sock" +
                                                 "\ncpanel_ftp_auth_out_timeout = 5\n" + extra));
    DaemonOptions o = testsupport::LocalOptions(dir_);
    o.endpoints["vexd-socket"] = dir_ / "no-vexd.sock";
    o.endpoints["own-ip-url"] = "https://127.0.0.1:1/ip";
    o.endpoints["identity-file"] = dir_ / "no-identity.json";
    if (reports) o.endpoints["sentry-dsn"] = "https://pubkey@127.0.0.1:" + Port(*reports) + "/1";
    if (stats) o.endpoints["stats-url"] = stats->Origin();
    for (const auto& [k, v] : endpoints) o.endpoints[k] = v;
    daemon_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(Started(1)) << daemon_->Stderr();
  }
  static std::string Port(BlackHole& h) { return h.Origin().substr(h.Origin().rfind(':') + 1); }

  std::string Log() { return ReadFile(dir_ / "daemon.log"); }
  bool Started(size_t generations, std::chrono::milliseconds within = 10s) {
    return WaitUntil([&] { return Count(Log(), "Starting quorvane-pam") >= generations; }, within);
  }
  std::optional<std::string> Check(const std::string& user = "alice") {
    return Exchange(dir_ / "mod.sock",
                    SignedRequest(MakeRequest("check", user, "192.0.2.7"), kKey));
  }
  // Stops the daemon and gives how long it took, or nullopt when it did not end in 30 s.
  std::optional<Clock::duration> Stop() {
    auto t0 = Clock::now();
    daemon_->Signal(SIGTERM);
    std::optional<int> status = daemon_->WaitExit(30s);
    EXPECT_EQ(status, 0);
    if (!status) return std::nullopt;
    return Clock::now() - t0;
  }

  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

const std::string kOk = R"({"action":"QZX_OK","message":""})";
const std::string kFtpLogin =
    "account:bob\npassword:hunter2\npeer:192.0.2.8\nlocalhost:127.0.0.1\nlocalport:21\nend\n";
const std::string kFtpOk = "auth_ok:1\nuid:1000\ngid:1000\ndir:/home/bob\nend\n";

// A delivery to the service waits 30 s before it gives up, which every check cost when reports
// were sent inside the logging call: checks answered while the service still holds every
// delivery waited for none. The stop's bounds are the daemon's own, of real time.
TEST_F(ReportingTest, ABlackHoledErrorServiceStallsNoCheckAndNoFtpRelay) {
  BlackHole reports;
  testsupport::PanelStub up(dir_ / "up.sock", kFtpOk);
  Start("sentry = on\n", &reports);
  ASSERT_NE(Log().find("sentry error reporting is enabled."), std::string::npos);

  EXPECT_EQ(Check("user0"), kOk);  // its error line is reported
  EXPECT_TRUE(WaitUntil([&] { return reports.Taken() > 0; })) << "the reports went out";
  for (int i = 1; i < 5; ++i) EXPECT_EQ(Check("user" + std::to_string(i)), kOk);
  EXPECT_EQ(AskFtp(dir_ / "ftp.sock", kFtpLogin), kFtpOk);
  EXPECT_EQ(reports.Open(), reports.Taken()) << "a delivery was given up on before the answers";

  std::optional<Clock::duration> stopped = Stop();
  ASSERT_TRUE(stopped);
  EXPECT_LT(*stopped, 15s) << "the process end waits for the service with a bound";
}

TEST_F(ReportingTest, AReloadWaitsForNeitherAHangingStatisticsApiNorTheErrorService) {
  BlackHole reports, stats;
  Start("sentry = on\nsend_stats = on\n", &reports, &stats);
  // Pending statistics for the reload to hand over, and an error report in the queue.
  auto failed = MakeRequest("failed", "alice", "192.0.2.9", std::vector<std::string>{"d1", "d2"});
  EXPECT_EQ(Exchange(dir_ / "mod.sock", SignedRequest(failed, kKey)), std::nullopt);
  EXPECT_EQ(Check(), kOk);

  // Each generation's reports and batches wait on the services; the next generation answers
  // while they all still wait, so the reload waited for none of them.
  EXPECT_TRUE(WaitUntil([&] { return reports.Taken() > 0; })) << "the reports went out";
  for (size_t generation = 2; generation <= 3; ++generation) {
    SCOPED_TRACE(generation);
    daemon_->Signal(SIGHUP);
    ASSERT_TRUE(Started(generation, 20s));
    ASSERT_TRUE(WaitUntil([&] { return Check() == kOk; }, 20s));
    EXPECT_EQ(reports.Open(), reports.Taken()) << "the reload waited for a report";
    EXPECT_EQ(stats.Open(), stats.Taken()) << "the reload waited for a batch";
    EXPECT_EQ(Exchange(dir_ / "mod.sock", SignedRequest(failed, kKey)), std::nullopt);
  }
  EXPECT_TRUE(WaitUntil([&] { return stats.Taken() > 0; })) << "the batches went out";
  EXPECT_EQ(stats.Open(), stats.Taken()) << "a batch was given up on";

  std::optional<Clock::duration> stopped = Stop();
  ASSERT_TRUE(stopped);
  EXPECT_LT(*stopped, 20s) << "the process end waits for both services with a bound";
}

TEST_F(ReportingTest, ARepeatedErrorIsOneLineAndThenOneWithTheCount) {
  Start("", nullptr);
  constexpr int kChecks = 40;
  const auto before = Clock::now();
  for (int i = 0; i < kChecks; ++i) ASSERT_EQ(Check(), kOk);
  const std::string line = "msg=\"failed to query vexd: ";
  EXPECT_EQ(Count(Log(), line), 1u) << Log();
  // The logger's interval is 10 s of the daemon's own clock: checks go on until the first
  // repeat after it, which carries the count of those dropped.
  int checks = kChecks;
  ASSERT_TRUE(WaitUntil(
      [&] {
        EXPECT_EQ(Check(), kOk);
        ++checks;
        return Count(Log(), line) == 2;
      },
      60s));
  EXPECT_GE(Clock::now() - before, 10s) << "a repeat went out within the interval";
  std::string log = Log();
  EXPECT_NE(log.find("suppressed=" + std::to_string(checks - 2)), std::string::npos) << log;
  Stop();
}

TEST_F(ReportingTest, NoLogLineShowsADigest) {
  auto started = testsupport::HttpsTestServer::Start();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& api = *started;
  Start("send_stats = on\n", nullptr, nullptr,
        {{"stats-url", api->url()}, {"ca-file", api->caFile()}});
  const std::vector<std::string> digests = {
      "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",
      "65e84be33532fb784c48129675f9eff3a682b27168c0ea744b2cf58ee02337c5",
      "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92",
  };
  auto check = MakeRequest("check", "alice", "192.0.2.7", digests);
  EXPECT_EQ(Exchange(dir_ / "mod.sock", SignedRequest(check, kKey)), kOk);
  auto failed = MakeRequest("failed", "alice", "192.0.2.7", digests);
  EXPECT_EQ(Exchange(dir_ / "mod.sock", SignedRequest(failed, kKey)), std::nullopt);
  EXPECT_EQ(Exchange(dir_ / "mod.sock", SignedRequest(failed, "a wrong key")), std::nullopt);
  std::string cut = failed.MarshalJSON();
  cut.resize(cut.find(digests[2]) + 10);
  EXPECT_EQ(Exchange(dir_ / "mod.sock", cut), std::nullopt);
  Stop();

  const std::string log = Log();
  for (const char* line : {"msg=\"Incorrect signature\"", "msg=\"parse request: ", "[3 digests]",
                           "[3 digests, cut", "msg=\"Send stats records\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  for (const std::string& text : {log, daemon_->Stderr()}) {
    for (const std::string& d : digests) {
      EXPECT_EQ(text.find(d.substr(0, 16)), std::string::npos) << d << " in\n" << text;
    }
  }
}

}  // namespace
}  // namespace qv
