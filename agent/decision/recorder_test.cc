#include "agent/decision/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/admin/metrics.h"
#include "agent/reporting/api.h"
#include "agent/reporting/stats.h"
#include "agent/store/database.h"
#include "platform/clock/clock.h"
#include "tests/support/log_file_capture.h"
#include "tests/support/temp_dir.h"

namespace qv::agent {
namespace {

// Keeps the messages of every record the statistics hand over.
class KeptSender : public StatsSender {
 public:
  explicit KeptSender(std::vector<std::string>& out) : out_(out) {}
  Status SendStats(const std::vector<StatRecord>& records) override {
    std::lock_guard lock(mu_);
    for (const StatRecord& r : records) out_.push_back(r.Message);
    return Ok();
  }

 private:
  std::mutex mu_;
  std::vector<std::string>& out_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each front end's outcome when the store takes no write: the error line always; the module's
// (and Dovecot's) success is then the caller's error, counted and sent nowhere, while the FTP
// proxy's verdicts, and every failure, are counted and sent all the same.
TEST(RecorderTest, FailedWriteFollowsEachPathsRules) {
  struct Case {
    std::string name;
    const OutcomePath& path;
    std::string service, peer;
    bool success;
    bool callerFails;
    std::string requestsMetric;  // empty: not counted as a request
    std::string recordedMetric;  // empty: not counted
    std::string event;           // empty: none
  };
  const Case cases[] = {
      {"module failed", kModuleOutcomes, "sshd", "sshd", false, false,
       "quorvane_pam_requests_total{outcome=\"recorded\",type=\"failed\"} 1",
       "quorvane_pam_recorded_total{result=\"failure\"} 2",
       "sshd[sshd] s_ip 192.0.2.7 - alice:h1 res:false"},
      {"module success", kModuleOutcomes, "sshd", "sshd", true, true,
       "quorvane_pam_requests_total{outcome=\"recorded\",type=\"success\"} 1", "", ""},
      {"dovecot failed", kModuleOutcomes, "imap", "dovecot", false, false,
       "quorvane_pam_requests_total{outcome=\"recorded\",type=\"failed\"} 1",
       "quorvane_pam_recorded_total{result=\"failure\"} 2",
       "imap[dovecot] s_ip 192.0.2.7 - alice:h1 res:false"},
      {"dovecot success", kModuleOutcomes, "imap", "dovecot", true, true,
       "quorvane_pam_requests_total{outcome=\"recorded\",type=\"success\"} 1", "", ""},
      {"ftp failed", kFtpOutcomes, "cpanel_ftp_auth", "pure-ftpd", false, false, "",
       "quorvane_pam_recorded_total{result=\"failure\"} 2",
       "cpanel_ftp_auth[pure-ftpd] s_ip 192.0.2.7 - alice:h1 res:false"},
      {"ftp success", kFtpOutcomes, "cpanel_ftp_auth", "pure-ftpd", true, false, "",
       "quorvane_pam_recorded_total{result=\"success\"} 1",
       "cpanel_ftp_auth[pure-ftpd] s_ip 192.0.2.7 - alice:e res:true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    Config cfg;
    cfg.Database = dir.path();
    cfg.SendStats = true;
    ManualClock clock;
    auto db = Database::Open(cfg, clock, [](const std::function<void()>&) {});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Close());  // the real store, past taking writes
    Metrics metrics;
    std::vector<std::string> events;
    Stats stats(cfg, std::make_unique<KeptSender>(events), clock);
    Recorder recorder(**db, &metrics, &stats);

    const std::string peer = c.peer;
    const PeerName name = [&peer]() -> const std::string& { return peer; };
    const LogIn login{"192.0.2.7", "alice", c.service, name};
    testsupport::LogFileCapture capture;
    if (c.success) {
      EXPECT_EQ(!recorder.Succeeded(c.path, login), c.callerFails);
    } else {
      const std::string_view attempts[] = {"h1", "h2"};
      recorder.Failed(c.path, login, attempts);
    }
    stats.Stop();

    EXPECT_EQ(Count(capture.Text(), "level=error msg=\"write filed attempt: "), 1u)
        << capture.Text();
    const std::string exposed = metrics.Expose();
    EXPECT_EQ(Count(exposed, "type=\"failed\"} 1") + Count(exposed, "type=\"success\"} 1"),
              c.requestsMetric.empty() ? 0u : 1u)
        << exposed;
    if (!c.requestsMetric.empty()) {
      EXPECT_EQ(Count(exposed, c.requestsMetric), 1u) << exposed;
    }
    if (c.recordedMetric.empty()) {
      EXPECT_EQ(Count(exposed, "quorvane_pam_recorded_total{result=\"success\"} 0"), 1u);
    } else {
      EXPECT_EQ(Count(exposed, c.recordedMetric), 1u) << exposed;
    }
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), c.success ? 1u : 2u);
      EXPECT_EQ(std::count(events.begin(), events.end(), c.event), 1) << events[0];
    }
  }
}

}  // namespace
}  // namespace qv::agent
