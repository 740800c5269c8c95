// The failure watchdog across daemon restarts: failed starts are counted in the watchdog file
// and the suite agent command runs once more than the limit fall within the period.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/watchdog/watchdog_record.h"
#include "tests/support/daemon.h"

namespace qv {
namespace {

using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

class FailureWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A stand-in for the suite agent command that records its arguments.
    WriteFile(dir_ / "agent.sh", "#!/bin/sh\nprintf '%s|' \"$@\" >> " + dir_ / "calls" +
                                     "\necho >> " + dir_ / "calls" + "\n");
    ::chmod((dir_ / "agent.sh").c_str(), 0755);
  }
  // Starts a daemon whose start fails (its socket directory does not exist).
  int FailedStart(const std::string& extra) {
    WriteFile(dir_ / "qzx.ini", "socket = " + dir_ / "missing/mod.sock\n" + "mod_db_path = " +
                                    dir_ / "db\nadmin_socket = " + dir_ / "admin.sock" +
                                    "\nsend_stats = off\nRBL_timeout = 0\nsentry = off\n" + extra);
    DaemonOptions o;
    o.args = {"-f", dir_ / "qzx.ini"};
    o.stderrPath = dir_ / "stderr.txt";
    o.endpoints["watchdog-file"] = dir_ / "pam_zentrok.watch";
    o.endpoints["agent-command"] = dir_ / "agent.sh";
    o.endpoints["systemd-dir"] = dir_ / "no-systemd";
    Daemon d(o);
    return d.WaitExit().value_or(-1);
  }
  size_t Stamps() {
    agent::FailureWatchdogRecord r;
    EXPECT_TRUE(r.ReadFromFile(dir_ / "pam_zentrok.watch").has_value());
    return r.Timestamps.size();
  }
  TempDir dir_;
};

TEST_F(FailureWatchdogTest, EleventhFailedStartRunsTheAgentCommandOnce) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(FailedStart(""), 1);
  EXPECT_EQ(Stamps(), 10u);
  EXPECT_EQ(ReadFile(dir_ / "calls"), "");
  ASSERT_EQ(FailedStart(""), 1);
  EXPECT_EQ(ReadFile(dir_ / "calls"), "config|update|{\"PAM\": {\"ftp_protection\": false}}|\n");
  EXPECT_EQ(Stamps(), 10u) << "the ten newest stamps remain";
  EXPECT_NE(ReadFile(dir_ / "stderr.txt").find("level=fatal msg=\"start: failed to listen"),
            std::string::npos);
}

TEST_F(FailureWatchdogTest, DisabledWatchdogRecordsNothing) {
  ASSERT_EQ(FailedStart("failure_watchdog_enabled = false\nfailure_watchdog_limit = 0\n"), 1);
  EXPECT_FALSE(testsupport::Exists(dir_ / "pam_zentrok.watch"));
  ASSERT_EQ(FailedStart("failure_watchdog_limit = 0\n"), 1);
  EXPECT_EQ(Stamps(), 0u) << "limit 0 keeps an empty list";
  EXPECT_EQ(ReadFile(dir_ / "calls"), "config|update|{\"PAM\": {\"ftp_protection\": false}}|\n");
}

}  // namespace
}  // namespace qv
