// The daemon's command line as an administrator uses it: `-t` on broken configurations,
// `--help` and `--version`, and nothing reaching outside while error reporting is off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qv/build_config.h"
#include "tests/support/daemon.h"

namespace qv {
namespace {

using testsupport::Daemon;
using testsupport::DaemonPath;
using testsupport::Exists;
using testsupport::LocalConfig;
using testsupport::LocalOptions;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

// As long as the daemon has not exited normally, for instance when a signal ended it, status stays
// -1, which no real exit status equals.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the daemon to its end with these arguments, standard output and error kept apart.
Outcome RunDaemon(const TempDir& dir, const std::vector<std::string>& args) {
  // Bounded: a check that waited on a file would otherwise hold the test.
  std::string cmd = "timeout 30 '" + DaemonPath() + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " >'" + dir / "out.txt" + "' 2>'" + dir / "err.txt" + "'";
  Outcome r;
  int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadFile(dir / "out.txt");
  r.err = ReadFile(dir / "err.txt");
  return r;
}

TEST(ConfigCheckTest, PrintsEveryProblemAndTouchesNothing) {
  struct Case {
    std::string name;
    std::string body;    // after the local configuration
    std::string dropIn;  // qzx.ini.d/10-local.ini, when not empty
    int want;            // exit status: 0 clean, 3 warnings only, 1 the daemon would not start
    // Each printed, with the file and line where there is one; "@N" is the Nth line of the body.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"clean", "", "", 0, {"qzx.ini: configuration OK"}},
      // The local configuration sets the other three keys the switch changes.
      {"standalone",
       "standalone = on\n",
       "",
       0,
       {"qzx.ini:@1: standalone = on switched off: the own-address look-up (own_ip_lookup)\n",
        "qzx.ini: configuration OK"}},
      {"unknown key",
       "user_lock_attempts = 3\n",
       "",
       3,
       {"qzx.ini:@1: warning: unknown key \"user_lock_attempts\" (the nearest known key is "
        "\"USER_LOCK_ATTEMPTS\")",
        "qzx.ini: 1 warning: the daemon starts"}},
      {"key under a section",
       "[main]\nidle_timeout = 5\n",
       "",
       3,
       {"qzx.ini:@2: warning: key \"idle_timeout\" under section [main] is not read"}},
      {"not a number, not a switch word, out of range",
       "RBL_cache_ttl = 10m\nfailure_watchdog_enabled = sometimes\nUSER_LOCK_ATTEMPTS = 101\n",
       "",
       3,
       {"qzx.ini:@1: warning: RBL_cache_ttl: \"10m\" is not a number; the default 600 is used",
        "qzx.ini:@2: warning: failure_watchdog_enabled: \"sometimes\" is not a switch word (on or "
        "off); the "
        "default on is used",
        "qzx.ini:@3: warning: USER_LOCK_ATTEMPTS: 101 is out of range (0 to 100); the default 10 "
        "is used",
        "qzx.ini: 3 warnings: the daemon starts"}},
      {"problem in a drop-in",
       "",
       "\nIP_LOCK_IPV6_PREFIX = 129\n",
       3,
       {"qzx.ini.d/10-local.ini:2: warning: IP_LOCK_IPV6_PREFIX: 129 is out of range (0 to 128)"}},
      {"drop-in that fixes the file",
       "USER_LOCK_ATTEMPTS = 101\n",
       "USER_LOCK_ATTEMPTS = 7\n",
       0,
       {"configuration OK"}},
      {"key file missing",
       "shared_key_file = /nonexistent/qv-test/key\n",
       "",
       3,
       {"qzx.ini:@1: warning: shared_key_file: Key file /nonexistent/qv-test/key read error "
        "(default value "
        "used): open /nonexistent/qv-test/key: No such file or directory"}},
      {"not valid INI",
       "no pair here\n",
       "",
       1,
       {"qzx.ini: fatal: fail to read config: key-value delimiter not found: no pair here"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteKeyFile(dir / "key", "k3y\n");
    WriteFile(dir / "qzx.ini", LocalConfig(dir) + c.body);
    if (!c.dropIn.empty()) {
      std::filesystem::create_directory(dir / "qzx.ini.d");
      WriteFile(dir / "qzx.ini.d/10-local.ini", c.dropIn);
    }
    Outcome r = RunDaemon(dir, {"-watchdog-file", dir / "watch", "-t", "-f", dir / "qzx.ini"});
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.out << r.err;
    const std::string local = LocalConfig(dir);
    const auto base = std::count(local.begin(), local.end(), '\n');
    for (std::string line : c.lines) {
      if (size_t at = line.find('@'); at != std::string::npos) {
        line.replace(at, 2, std::to_string(base + (line[at + 1] - '0')));
      }
      EXPECT_NE(r.out.find(line), std::string::npos) << c.name << ": " << r.out;
    }
    EXPECT_EQ(r.err, "") << c.name;
    for (const char* made : {"mod.sock", "ftp.sock", "db", "daemon.log", "watch"}) {
      EXPECT_FALSE(Exists(dir / made)) << c.name << ": " << made;
    }
  }
  TempDir dir;
  Outcome missing = RunDaemon(dir, {"-t", "-f", dir / "none.ini"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find("fail to read config: open " + dir / "none.ini"), std::string::npos)
      << missing.out;
  // A bad command line keeps its own status, so a reload script never takes it for a verdict.
  Outcome bad = RunDaemon(dir, {"-t", "-no-such-option", "-f", dir / "none.ini"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("no-such-option"), std::string::npos) << bad.err;
}

// `-t` runs what a start runs: what would stop the start is fatal, what the daemon would start
// without (or with a default for) is a warning. Files that are not what they seem are named at
// once, never waited on or read without end. "%D" stands for the test's directory.
TEST(ConfigCheckTest, ChecksWhatAStartWouldRefuseOrLeaveOff) {
  struct Case {
    std::string name;
    std::string body;  // after the local configuration
    int want;
    std::vector<std::string> lines;
  };
  const std::string tooLong = "socket = %D/" + std::string(110, 's') + ".sock\n";
  const Case cases[] = {
      {"policy address off the machine",
       "dovecot_policy_listen = 0.0.0.0:5010\n",
       3,
       {"warning: dovecot_policy_listen: address \"0.0.0.0:5010\" is not a loopback address",
        "the Dovecot policy listener would not start", "1 warning: the daemon starts"}},
      {"policy key file that cannot be used",
       "dovecot_policy_listen = 127.0.0.1:5010\ndovecot_policy_key_file = %D/open-key\n",
       3,
       {"warning: dovecot_policy_key_file: key file %D/open-key is readable by others"}},
      {"metrics address off the machine",
       "metrics_listen = 192.0.2.1:9464\n",
       3,
       {"warning: metrics_listen: address \"192.0.2.1:9464\" is not a loopback address"}},
      {"log in a folder that is not there",
       "log = %D/missing/quorvane-pam.log\n",
       1,
       {"fatal: log: %D/missing cannot be written: No such file or directory; the daemon would "
        "not start"}},
      {"socket in a folder that is not there",
       "cpanel_ftp_auth_in_socket = %D/missing/ftp.sock\n",
       1,
       {"fatal: cpanel_ftp_auth_in_socket: folder %D/missing of %D/missing/ftp.sock is not "
        "there; the daemon would not start"}},
      {"socket path too long",
       tooLong,
       1,
       {"fatal: socket: socket path too long: %D/sss",
        "1 problem, 1 fatal: the daemon would not start"}},
      {"key file readable by others",
       "shared_key_file = %D/open-key\n",
       3,
       {"warning: shared_key_file: Key file %D/open-key is readable by others (mode 0644)"}},
      {"key file that is a FIFO",
       "shared_key_file = %D/fifo\n",
       3,
       {"warning: shared_key_file: Key file %D/fifo read error (default value used): %D/fifo is "
        "not a regular file"}},
      {"key file that never ends",
       "shared_key_file = /dev/zero\n",
       3,
       {"Key file /dev/zero read error (default value used): /dev/zero is not a regular file"}},
      {"whitelist that is a FIFO",
       "whitelisted_users_path = %D/fifo\n",
       3,
       {"warning: whitelisted_users_path: %D/fifo is not a regular file; the list would be empty"}},
      {"drop-in that is a FIFO",
       "",
       1,
       {"qzx.ini: fatal: fail to read config: %D/qzx.ini.d/10-fifo.ini is not a regular file"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("%D")) != std::string::npos;) text.replace(at, 2, dir.path());
      return text;
    };
    WriteKeyFile(dir / "key", "k3y\n");
    WriteFile(dir / "open-key", "k3y\n");
    ::chmod((dir / "open-key").c_str(), 0644);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    if (c.body.empty()) {
      std::filesystem::create_directory(dir / "qzx.ini.d");
      ASSERT_EQ(::mkfifo((dir / "qzx.ini.d/10-fifo.ini").c_str(), 0600), 0);
    }
    WriteFile(dir / "qzx.ini", LocalConfig(dir) + fill(c.body));
    Outcome r = RunDaemon(dir, {"-t", "-f", dir / "qzx.ini"});
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.out << r.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.out.find(fill(line)), std::string::npos) << c.name << ": " << r.out;
    }
  }
}

TEST(CommandLineTest, HelpAndVersionOnStandardOutput) {
  TempDir dir;
  Outcome help = RunDaemon(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  -t\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  -f string\n    \tini file path"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  Outcome version = RunDaemon(dir, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.substr(0, version.out.find('\n')),
            "quorvane-pam " + std::string(build::kPackageVersion));
  EXPECT_NE(version.out.find(std::string(build::kConfigFile)), std::string::npos);
  EXPECT_EQ(version.out.find(std::string(build::kFallbackSharedKey)), std::string::npos);
  EXPECT_EQ(version.err, "");

  // The client tells the same build.
  if (const char* cli = std::getenv("QV_CLI")) {
    std::string cmd = std::string("'") + cli + "' --version >'" + dir / "cli.txt" + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string text = ReadFile(dir / "cli.txt");
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "quorvane-pam-cli " + std::string(build::kPackageVersion));
    // Only the first line names the program; from the first line break on, both texts must be
    // identical.
    EXPECT_EQ(text.substr(text.find('\n')), version.out.substr(version.out.find('\n')));
  }

  Outcome bad = RunDaemon(dir, {"--versions"});
  // Wrong usage exits with 2, apart from the 1 of a broken configuration. The message shows the
  // flag with one dash although two were given.
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -versions"), std::string::npos);
}

// With `sentry = off` error reporting is never set up: no request for the server's own
// address, no set-up errors. Switched on, the same daemon asks at once (the test's check).
// The own-address service is asked only when error reporting is set up and the look-up is on.
TEST(CommandLineTest, NothingLeavesWhileErrorReportingIsOff) {
  struct Case {
    const char* name;
    const char* extra;
    bool reporting;
    bool lookup;
  };
  const Case cases[] = {
      {"error reporting off", "", false, false},
      {"error reporting on", "sentry = on\n", true, true},
      {"on, standalone", "standalone = on\nsentry = on\n", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    TempDir dir;
    WriteKeyFile(dir / "key", "k3y\n");
    WriteFile(dir / "qzx.ini", LocalConfig(dir, c.extra));
    auto opts = LocalOptions(dir);
    opts.endpoints["own-ip-url"] = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    Daemon d(opts);
    pollfd p{listener, POLLIN, 0};
    if (c.lookup) {
      ASSERT_EQ(::poll(&p, 1, 10000), 1) << d.Stderr();
      ::close(::accept(listener, nullptr, nullptr));  // no answer: the set-up goes on at once
    }
    ASSERT_TRUE(WaitUntil([&] {
      return ReadFile(dir / "daemon.log").find("Starting quorvane-pam") != std::string::npos;
    })) << d.Stderr();
    std::string text = d.Stderr() + ReadFile(dir / "daemon.log");
    if (!c.lookup) {
      EXPECT_EQ(::poll(&p, 1, 200), 0) << "a connection to the own-address service";
      EXPECT_EQ(text.find("failed to retrieve server IP"), std::string::npos) << text;
    }
    if (!c.reporting) {
      EXPECT_EQ(text.find("failed to retrieve"), std::string::npos) << text;
      EXPECT_EQ(text.find("sentry reporting will be disabled"), std::string::npos) << text;
      EXPECT_NE(text.find("sentry error reporting is disabled."), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("sentry error reporting is enabled."), std::string::npos) << text;
    }
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
    ::close(listener);
  }
}

}  // namespace
}  // namespace qv
