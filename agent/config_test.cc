/*
 * Runs ConfigLoad on INI files written into a temporary directory and compares the whole Config,
 * the log text or the error message with what is expected. The expected Config is mostly built
 * from the one an empty file gives, with a change applied per case, so a key that moves by
 * accident fails the comparison too. Bad values and unusable key files must leave the load
 * successful with a default and a warning, while an INI file that cannot be read or parsed must
 * fail it. Files on disk are the only input, so a test has to finish writing, linking or changing
 * modes before it loads.
 */
#include "agent/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/log/log.h"
#include "qv/build_config.h"
#include "tests/support/log_file_capture.h"

namespace qv::agent {
namespace {

// Gives each test its own directory holding a key file, so that a successful load has nothing to
// warn about unless the test's own input causes it. Tests that expect an empty log depend on this.
class ConfigLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/qv-cfg-XXXXXX";
    dir_ = mkdtemp(tmpl);
    key_ = dir_ + "/key";
    // The trailing newline is deliberate: the tests expect the key without it. The mode set next
    // keeps the file from being readable by others, which would add a warning to every load
    // whatever the umask is.
    Write(key_, "k3y-from-file\n");
    ::chmod(key_.c_str(), 0600);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Replaces any earlier content. The temporary stream is closed at the end of the statement, so
  // the text is in the file before the caller goes on to load it. The parent directory must
  // already exist.
  void Write(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
  }
  // The key file line goes before `body` because a body may open a section, and a key inside a
  // section is not read. Each call rewrites the same qzx.ini, but drop-ins in qzx.ini.d stay and
  // apply to later loads in the same test.
  Result<Config> Load(const std::string& body) {
    std::string path = dir_ + "/qzx.ini";
    Write(path, "shared_key_file = " + key_ + "\n" + body);
    return ConfigLoad(path);
  }
  // The configuration an empty file gives, with this fixture's key file.
  Config Defaults() {
    auto c = Load("");
    // EXPECT is used because gtest's fatal ASSERT macros only work in functions that return void.
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  std::string dir_, key_;
};

TEST_F(ConfigLoadTest, EmptyFileGivesEveryDefault) {
  Config c = Defaults();
  EXPECT_EQ(c.LogFilename, "");
  // Defaults that are build settings are compared with the build constants, so the test holds for
  // any configured build.
  EXPECT_EQ(c.Sentry, build::kSentryDsn);
  EXPECT_EQ(c.Database, "/opt/qzx_pam_zentrok/db");
  EXPECT_EQ(c.Socket, "/opt/qzx_pam_zentrok/pam_quorvane.sock");
  EXPECT_EQ(c.ResolvConf, build::kRblNameserver);
  EXPECT_EQ(c.SharedKey, "k3y-from-file");
  EXPECT_TRUE(c.SendStats);
  EXPECT_EQ(c.SendStatsSuccessfulAggTime, 1800);
  EXPECT_EQ(c.SendStatsUnsuccessfulAggTime, 60);
  EXPECT_EQ(c.RBL, std::vector<std::string>{std::string(build::kRblZone)});
  EXPECT_EQ(c.RBLTimeout, 1);
  EXPECT_EQ(c.RBLCacheTTL, 600);
  EXPECT_EQ(c.RBLCacheSize, 65535);
  // The three lock kinds share their threshold defaults. The cast is needed because the elements
  // of the braced list must all have one pointer type.
  for (const LockConfig* l : {&c.UserLock, &c.IPLock, static_cast<LockConfig*>(&c.UserIPLock)}) {
    EXPECT_EQ(l->Timeout, 300);
    EXPECT_EQ(l->Attempts, 10);
    EXPECT_EQ(l->Period, 300);
  }
  EXPECT_EQ(c.UserLock.WhitelistFileName, "/var/qzx_pam_zentrok/users/users.txt");
  EXPECT_EQ(c.UserIPLock.WhitelistFileName, "");
  // Seconds: 14 days * 24 * 3600 = 1209600.
  EXPECT_EQ(c.UserIPLock.AutowhitelistTimeout, 1209600);
  EXPECT_EQ(c.ModuleInTimeout, 5);
  EXPECT_EQ(c.CPanelFtpAuthInSocket, "/var/run/ftpd.quorvane.sock");
  EXPECT_EQ(c.CPanelFtpAuthInTimeout, 5);
  EXPECT_EQ(c.CPanelFtpAuthOutSocket, "/var/run/ftpd.sock");
  EXPECT_EQ(c.CPanelFtpAuthOutTimeout, 15);
  EXPECT_EQ(c.IdleTimeout, 600);
  EXPECT_EQ(c.MaxConnections, 4096);
  EXPECT_TRUE(c.FailureWatchdogEnabled);
  EXPECT_EQ(c.FailureWatchdogLimit, 10);
  EXPECT_EQ(c.FailureWatchdogPeriod, 3600);
  EXPECT_EQ(c.IPLockIPv6Prefix, 0);
  EXPECT_FALSE(c.RBLRefusalIsListing);
  EXPECT_EQ(c.MaxConnections, 4096);
  EXPECT_EQ(c.AdminSocket, "/run/quorvane-pam/admin.sock");
  EXPECT_EQ(c.MetricsListen, "");
  EXPECT_EQ(c.DovecotPolicyListen, "");
  EXPECT_EQ(c.DovecotPolicyKeyFile, "/etc/pam_zentrok/dovecot-policy.key");
  // Comment lines of both styles and blank lines must count as nothing, giving the same Config as
  // a file without them.
  auto comments = Load("# only\n; comments\n\n");
  ASSERT_TRUE(comments.has_value());
  EXPECT_EQ(*comments, c);
}

TEST_F(ConfigLoadTest, Values) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(Config&)> change;  // applied to the defaults to give the expected config
    // Searched for right after "level=warning ", so it has to start with the msg field.
    std::string warning;                  // expected log text, empty when none
  };
  // A number out of bounds gives the default and is not clamped: 101 attempts yields 10, while the
  // bound itself, 100, is accepted. Number prefixes count, so 010 is 8. The two minute keys are
  // multiplied by 60: 2 becomes 120 and 1 becomes 60. An empty value takes the default without a
  // warning. In the last row # starts a comment even between quotes, and the opening quote stays
  // in the value.
  const Case cases[] = {
      {"attempts 101 out of range", "USER_LOCK_ATTEMPTS = 101", [](Config&) {},
       "msg=\"Value in config file is out of range 101\" key=USER_LOCK_ATTEMPTS"},
      {"attempts 100", "USER_LOCK_ATTEMPTS = 100", [](Config& c) { c.UserLock.Attempts = 100; },
       ""},
      {"dovecot policy", "dovecot_policy_listen = 127.0.0.1:5010\ndovecot_policy_key_file = /k",
       [](Config& c) {
         c.DovecotPolicyListen = "127.0.0.1:5010";
         c.DovecotPolicyKeyFile = "/k";
       },
       ""},
      {"timeout -1", "USER_LOCK_TIMEOUT = -1", [](Config&) {},
       "msg=\"Value in config file is out of range -1\" key=USER_LOCK_TIMEOUT"},
      {"timeout word", "USER_LOCK_TIMEOUT = soon", [](Config&) {},
       "msg=\"Value in config file is not a number\" key=USER_LOCK_TIMEOUT value=soon"},
      {"timeout 0 switches off", "USER_LOCK_TIMEOUT = 0", [](Config& c) { c.UserLock.Timeout = 0; },
       ""},
      {"octal", "USER_LOCK_ATTEMPTS = 010", [](Config& c) { c.UserLock.Attempts = 8; }, ""},
      {"hex", "IP_LOCK_ATTEMPTS = 0x0a", [](Config& c) { c.IPLock.Attempts = 10; }, ""},
      {"minutes held as seconds",
       "USER_IP_LOCK_MINUTES = 2\nUSER_IP_LOCK_AUTOWHITELIST_TIMEOUT = 1",
       [](Config& c) {
         c.UserIPLock.Period = 120;
         c.UserIPLock.AutowhitelistTimeout = 60;
       },
       ""},
      {"empty socket keeps default", "socket =", [](Config&) {}, ""},
      {"socket under a section", "[main]\nsocket = /tmp/x.sock", [](Config&) {},
       "msg=\"Key outside the default section of config file is not read\" key=socket "
       "section=main"},
      {"two zones", "rbl = a.example, b.example",
       [](Config& c) {
         c.RBL = {"a.example", "b.example"};
       },
       ""},
      {"empty rbl gives default", "rbl =", [](Config&) {}, ""},
      {"sentry off", "sentry = off", [](Config& c) { c.Sentry = "off"; }, ""},
      {"sentry Off", "sentry = Off", [](Config& c) { c.Sentry = "Off"; }, ""},
      {"send_stats word keeps true", "send_stats = maybe", [](Config&) {},
       "msg=\"Value in config file is not a switch word\" key=send_stats value=maybe"},
      {"send_stats off", "send_stats = off", [](Config& c) { c.SendStats = false; }, ""},
      {"nameserver without port", "RBL_nameserver = 192.0.2.53",
       [](Config& c) { c.ResolvConf = "192.0.2.53:53"; }, ""},
      {"nameserver with port", "RBL_nameserver = ns.example:5353",
       [](Config& c) { c.ResolvConf = "ns.example:5353"; }, ""},
      {"bare ipv6 nameserver unchanged", "RBL_nameserver = ::1",
       [](Config& c) { c.ResolvConf = "::1"; }, ""},
      {"negative watchdog limit", "failure_watchdog_limit = -3", [](Config&) {},
       "msg=\"Value in config file is out of range -3\" key=failure_watchdog_limit"},
      {"ipv6 prefix", "IP_LOCK_IPV6_PREFIX = 64", [](Config& c) { c.IPLockIPv6Prefix = 64; }, ""},
      {"ipv6 prefix 129", "IP_LOCK_IPV6_PREFIX = 129", [](Config&) {},
       "msg=\"Value in config file is out of range 129\" key=IP_LOCK_IPV6_PREFIX"},
      {"max connections 0", "max_connections = 0", [](Config&) {},
       "msg=\"Value in config file is out of range 0\" key=max_connections"},
      {"unknown key", "USER_LOCK_ATTEMPT = 3", [](Config&) {},
       "msg=\"Unknown key in config file\" key=USER_LOCK_ATTEMPT nearest=USER_LOCK_ATTEMPTS"},
      {"quoted value with comment", "log = \"/tmp/a#b\"",
       [](Config& c) { c.LogFilename = "\"/tmp/a"; }, ""},
  };
  const Config defaults = Defaults();
  for (const Case& tc : cases) {
    // Created anew for each case and before the load, so that a warning from one case cannot
    // satisfy or spoil the next.
    testsupport::LogFileCapture capture;
    auto got = Load(std::string(tc.body) + "\n");
    ASSERT_TRUE(got.has_value()) << tc.name;
    // Starting from a copy of the defaults makes the comparison cover every field, including those
    // the case does not name.
    Config want = defaults;
    tc.change(want);
    EXPECT_EQ(*got, want) << tc.name;
    std::string logged = capture.Text();
    if (tc.warning.empty()) {
      // A case without a warning must log nothing at all; the others only need their text to
      // appear somewhere in the log.
      EXPECT_EQ(logged, "") << tc.name;
    } else {
      EXPECT_NE(logged.find("level=warning " + tc.warning), std::string::npos)
          << tc.name << ": " << logged;
    }
  }
}

// Every key file that cannot give a key takes the fallback after a warning naming the file and
// why; a file that opens but fails to read is no empty key file.
TEST_F(ConfigLoadTest, KeyFileThatCannotBeReadTakesTheFallback) {
  std::filesystem::create_directory(dir_ + "/keydir");
  struct Case {
    std::string name;
    std::string keyPath;
    std::string wantWarning;
  };
  // The table only names the paths; the FIFO, the oversized file and the blank content are put in
  // place below, before the loop loads any of them.
  const Case cases[] = {
      {"blank", key_, "Key file " + key_ + " read error (default value used): empty"},
      {"missing", dir_ + "/missing",
       "Key file " + dir_ + "/missing read error (default value used): open " + dir_ +
           "/missing: No such file or directory"},
      {"directory", dir_ + "/keydir",
       "Key file " + dir_ + "/keydir read error (default value used): " + dir_ +
           "/keydir is not a regular file"},
      // Neither would end: a FIFO holds the reader, a device grows it without bound.
      {"fifo", dir_ + "/keyfifo",
       "Key file " + dir_ + "/keyfifo read error (default value used): " + dir_ +
           "/keyfifo is not a regular file"},
      {"device", "/dev/zero",
       "Key file /dev/zero read error (default value used): /dev/zero is not a regular file"},
      {"huge", dir_ + "/keyhuge",
       "Key file " + dir_ + "/keyhuge read error (default value used): " + dir_ +
           "/keyhuge is larger than 65536 bytes"},
  };
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a loader
  // that did not check the file type would hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/keyfifo").c_str(), 0600), 0);
  // One byte over the limit of 65536, the smallest size that must be refused.
  Write(dir_ + "/keyhuge", std::string(65537, 'k'));
  // Overwrites the fixture's key with whitespace only, which must count as empty and not as a key
  // made of blanks.
  Write(key_, " \t\n");
  for (const Case& tc : cases) {
    testsupport::LogFileCapture capture;
    std::string path = dir_ + "/qzx.ini";
    // Written directly and not through Load, which would put the fixture's own shared_key_file
    // line in front of this one.
    Write(path, "shared_key_file = " + tc.keyPath + "\n");
    auto c = ConfigLoad(path);
    // A key file that gives no key does not fail the load; only the key itself falls back.
    ASSERT_TRUE(c.has_value()) << tc.name << ": " << c.error().message();
    EXPECT_EQ(c->SharedKey, build::kFallbackSharedKey) << tc.name;
    std::string text = capture.Text();
    EXPECT_NE(text.find(tc.wantWarning), std::string::npos) << tc.name << ": " << text;
    // The path must also be logged as a field of its own, besides being part of the message.
    EXPECT_NE(text.find("filename=" + tc.keyPath), std::string::npos) << tc.name << ": " << text;
  }
}

TEST_F(ConfigLoadTest, UnreadableOrMalformedFile) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The first body has a valid line before the bad one, showing that a file is refused as a whole
  // and not used up to the error. The message quotes the offending line.
  const Case cases[] = {
      {"socket = /x\nnot a pair\n",
       "fail to read config: key-value delimiter not found: not a pair"},
      {"[broken\n", "fail to read config: unclosed section: [broken"},
  };
  for (const Case& c : cases) {
    auto got = Load(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Read as an empty file, these would run the daemon on defaults.
  std::filesystem::create_directory(dir_ + "/qzx-dir.ini");
  struct Unreadable {
    std::string path;
    std::string want;
  };
  // These paths go to ConfigLoad directly, since Load would write a regular file of its own. The
  // messages separate a file that cannot be opened from one that exists but is of the wrong type.
  const Unreadable unreadable[] = {
      {dir_ + "/none.ini",
       "fail to read config: open " + dir_ + "/none.ini: No such file or directory"},
      {dir_ + "/qzx-dir.ini",
       "fail to read config: " + dir_ + "/qzx-dir.ini is not a regular file"},
      {dir_ + "/qzx-fifo.ini",
       "fail to read config: " + dir_ + "/qzx-fifo.ini is not a regular file"},
  };
  ASSERT_EQ(::mkfifo((dir_ + "/qzx-fifo.ini").c_str(), 0600), 0);
  for (const Unreadable& c : unreadable) {
    auto got = ConfigLoad(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// `standalone = on` changes four defaults and nothing else; each of the four set in the file,
// or in a drop-in over a standalone main file, wins; a value that does not parse takes the
// standalone default.
TEST_F(ConfigLoadTest, StandaloneChangesTheSuitesDefaultsAndEveryKeySetWins) {
  struct Case {
    const char* name;
    const char* body;
    // Loaded after the main file, so a key set here wins over the same key in `body`.
    const char* dropIn;                   // qzx.ini.d/10-local.ini when not empty
    std::function<void(Config&)> change;  // from the suite's defaults
  };
  // The changes that `standalone = on` makes by itself. Cases that also set one of these keys call
  // this first and then apply their own value, so it has to stand before the table whose lambdas
  // capture it by reference.
  auto standalone = [](Config& c) {
    c.Standalone = true;
    c.SendStats = false;
    c.Sentry = "off";
    c.OwnIpLookup = false;
    // Zero stands for blocklists switched off; the suite's default is 1.
    c.RBLTimeout = 0;
  };
  // The own-address row sets its key before the switch, so the order of lines in the file must not
  // matter. In the unparsable row `maybe` and `soon` give off and 0, the standalone defaults, and
  // not the suite's on and 1. The warnings are not checked here.
  const Case cases[] = {
      {"switch off", "standalone = off", "", [](Config&) {}},
      {"switch on", "standalone = on", "", standalone},
      {"in a drop-in", "", "standalone = on", standalone},
      {"statistics set", "standalone = on\nsend_stats = on", "",
       [&](Config& c) {
         standalone(c);
         c.SendStats = true;
       }},
      {"error reporting set", "standalone = on", "sentry = https://key@errors.example/1",
       [&](Config& c) {
         standalone(c);
         c.Sentry = "https://key@errors.example/1";
       }},
      {"own-address look-up set", "own_ip_lookup = yes\nstandalone = on", "",
       [&](Config& c) {
         standalone(c);
         c.OwnIpLookup = true;
       }},
      {"blocklists set", "standalone = on\nRBL_timeout = 2", "",
       [&](Config& c) {
         standalone(c);
         c.RBLTimeout = 2;
       }},
      {"unparsable value", "standalone = on\nsend_stats = maybe\nRBL_timeout = soon", "",
       standalone},
      {"another key", "standalone = on\nIP_LOCK_ATTEMPTS = 4", "",
       [&](Config& c) {
         standalone(c);
         c.IPLock.Attempts = 4;
       }},
  };
  // Taken before any drop-in exists, so these are the suite's plain defaults.
  const Config defaults = Defaults();
  EXPECT_FALSE(defaults.Standalone);
  // Must be on here, or the standalone rows could not show that the switch turns it off.
  EXPECT_TRUE(defaults.OwnIpLookup);
  for (const Case& tc : cases) {
    // Load rewrites the main file but leaves the drop-ins, so without this the one from an earlier
    // case would still apply.
    std::filesystem::remove_all(dir_ + "/qzx.ini.d");
    if (*tc.dropIn != '\0') {
      std::filesystem::create_directory(dir_ + "/qzx.ini.d");
      Write(dir_ + "/qzx.ini.d/10-local.ini", std::string(tc.dropIn) + "\n");
    }
    auto got = Load(std::string(tc.body) + "\n");
    ASSERT_TRUE(got.has_value()) << tc.name;
    Config want = defaults;
    tc.change(want);
    EXPECT_EQ(*got, want) << tc.name;
  }
}

// Drop-ins follow the same key rules as the main file: the key file, the bounds and the
// defaults apply to the value that wins.
TEST_F(ConfigLoadTest, DropInsOverrideTheFileInNameOrder) {
  const std::string d = dir_ + "/qzx.ini.d";
  std::filesystem::create_directories(d);
  Write(dir_ + "/key2", "k3y-from-drop-in\n");
  ::chmod((dir_ + "/key2").c_str(), 0600);
  // Sets four keys: the next drop-in overrides two of them, attempts and socket, while the key
  // file and send_stats must survive from this one.
  Write(d + "/10-local.ini", "USER_LOCK_ATTEMPTS = 20\nshared_key_file = " + dir_ +
                                 "/key2\nsocket = /run/a.sock\nsend_stats = off\n");
  // The later name wins before its value is checked. Attempts go 30, 20, 101, and because 101 is
  // out of bounds the result is the default 10, not a return to the earlier valid 20.
  Write(d + "/20-more.ini", "USER_LOCK_ATTEMPTS = 101\nsocket = /run/b.sock\n");
  testsupport::LogFileCapture capture;
  auto got = Load(
      "USER_LOCK_ATTEMPTS = 30\nsocket = /run/main.sock\nidle_timeout = 7\nmax_connections = 9\n");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->UserLock.Attempts, 10);  // 101 wins, is out of range, gives the default
  EXPECT_NE(capture.Text().find("out of range 101"), std::string::npos) << capture.Text();
  // Only the key file that wins counts, though the main file names the fixture's key.
  EXPECT_EQ(got->SharedKey, "k3y-from-drop-in");
  EXPECT_EQ(got->Socket, "/run/b.sock");
  EXPECT_FALSE(got->SendStats);
  // No drop-in mentions this key or max_connections, so the main file's values stay.
  EXPECT_EQ(got->IdleTimeout, 7);
  EXPECT_EQ(got->MaxConnections, 9);

  // A dangling link is listed in the directory but cannot be opened. That has to fail the load and
  // not be skipped, or settings meant to apply would be lost silently.
  std::filesystem::create_symlink(dir_ + "/gone.ini", d + "/30-gone.ini");
  auto broken = Load("");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(),
            "fail to read config: open " + d + "/30-gone.ini: No such file or directory");

  // A drop-in that is a FIFO fails the load at once instead of holding it.
  std::filesystem::remove(d + "/30-gone.ini");
  // The link was removed first, as it sorts after this name and would leave a second broken
  // drop-in in the directory.
  ASSERT_EQ(::mkfifo((d + "/30-fifo.ini").c_str(), 0600), 0);
  auto fifo = Load("");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(),
            "fail to read config: " + d + "/30-fifo.ini is not a regular file");
}

// A key file that every local user can read gives the key, with a warning naming the file.
TEST_F(ConfigLoadTest, KeyFileReadableByOthersIsUsedWithAWarning) {
  // One capture spans both loads: the log must be empty after the first, so the warning found at
  // the end can only come from the second.
  testsupport::LogFileCapture capture;
  Config quiet = Defaults();
  EXPECT_FALSE(quiet.SharedKeyReadableByOthers);
  EXPECT_EQ(capture.Text(), "");
  ::chmod(key_.c_str(), 0644);
  // Loading again rewrites only the INI file, so the key file keeps its new mode, and the mode is
  // the only difference from the first load. The key is still used, not replaced by the fallback.
  Config c = Defaults();
  EXPECT_EQ(c.SharedKey, "k3y-from-file");
  EXPECT_TRUE(c.SharedKeyReadableByOthers);
  EXPECT_NE(capture.Text().find("Key file " + key_ + " is readable by others (mode 0644)"),
            std::string::npos)
      << capture.Text();
}

}  // namespace
}  // namespace qv::agent
