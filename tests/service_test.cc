// The daemon as a process: sockets, generations on SIGHUP, stop by signal, fatal start errors,
// systemd socket activation and the idle exit.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/net/unix.h"
#include "tests/support/daemon.h"
#include "tests/support/module_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

class ServiceTest : public ::testing::Test {
 protected:
  std::string Config(const std::string& extra = "") {
    return testsupport::LocalConfig(dir_, extra);
  }
  DaemonOptions Options() {
    WriteKeyFile(dir_ / "key", "0123456789abcdef\n");
    return testsupport::LocalOptions(dir_);
  }
  std::string Log() { return ReadFile(dir_ / "daemon.log"); }
  bool LogHas(const std::string& text, int times = 1) {
    return WaitUntil([&] {
      std::string log = Log();
      int n = 0;
      for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
      return n >= times;
    });
  }
  bool CanConnect(const std::string& path) { return net::DialUnix(path, 1s).has_value(); }

  TempDir dir_;
};

TEST_F(ServiceTest, ServesBothSocketsReloadsOnHupAndStopsOnTerm) {
  WriteFile(dir_ / "qzx.ini", Config());
  Daemon d(Options());
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"")) << d.Stderr();
  EXPECT_TRUE(CanConnect(dir_ / "mod.sock"));
  EXPECT_TRUE(Exists(dir_ / "ftp.sock"));

  // A changed socket path takes effect in the next generation; the old file is gone.
  WriteFile(dir_ / "qzx.ini", Config("socket = " + dir_ / "mod2.sock"));
  d.Signal(SIGHUP);
  ASSERT_TRUE(LogHas("msg=\"Received SIGHUP, rereading config file\""));
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"", 2));
  EXPECT_TRUE(CanConnect(dir_ / "mod2.sock"));
  EXPECT_FALSE(Exists(dir_ / "mod.sock"));

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_TRUE(LogHas("msg=\"Stopping quorvane-pam due to signal terminated\""));
  EXPECT_FALSE(Exists(dir_ / "mod2.sock"));
  EXPECT_FALSE(Exists(dir_ / "ftp.sock"));
}

TEST_F(ServiceTest, WarnsAtEveryStartWhileOnTheFallbackKey) {
  const std::string warning = "Running on the built-in fallback shared key";
  WriteFile(dir_ / "qzx.ini", Config());
  DaemonOptions o = Options();
  WriteKeyFile(dir_ / "key", "");  // empty: the fallback key is used
  Daemon d(o);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"")) << d.Stderr();
  EXPECT_TRUE(LogHas("level=warning msg=\"" + warning));
  d.Signal(SIGHUP);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"", 2));
  EXPECT_TRUE(LogHas(warning, 2));

  // With a key of its own the next start is quiet.
  WriteKeyFile(dir_ / "key", "a-key-of-its-own\n");
  d.Signal(SIGHUP);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"", 3));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  std::string log = Log();
  size_t third = log.rfind("msg=\"Received SIGHUP");
  ASSERT_NE(third, std::string::npos);
  EXPECT_EQ(log.find(warning, third), std::string::npos) << log;
}

TEST_F(ServiceTest, StaleSocketFileIsReplaced) {
  WriteFile(dir_ / "mod.sock", "stale");
  WriteFile(dir_ / "qzx.ini", Config());
  Daemon d(Options());
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(dir_ / "mod.sock"); })) << d.Stderr();
  d.Signal(SIGINT);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_TRUE(LogHas("due to signal interrupt"));
}

TEST_F(ServiceTest, UnreadableConfigurationIsFatal) {
  {
    Daemon d(Options());  // no configuration file at all
    EXPECT_EQ(d.WaitExit(), 1);
    EXPECT_NE(d.Stderr().find("level=fatal msg=\"start: fail to read config: open " +
                              dir_ / "qzx.ini" + ": No such file or directory\""),
              std::string::npos)
        << d.Stderr();
  }
  WriteFile(dir_ / "qzx.ini", Config());
  Daemon d(Options());
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"")) << d.Stderr();
  WriteFile(dir_ / "qzx.ini", "broken line\n");
  d.Signal(SIGHUP);
  EXPECT_EQ(d.WaitExit(), 1);
  EXPECT_NE(d.Stderr().find("start: fail to read config: key-value delimiter not found: broken "
                            "line"),
            std::string::npos)
      << d.Stderr();
}

// Files that are not what they seem never hold the start: a configuration or drop-in that is
// a FIFO ends it at once with the reason; a key file that is a FIFO or a device that never ends
// is the fallback key after a warning, and one that others can read is used with a warning.
TEST_F(ServiceTest, FilesThatAreNotWhatTheySeemAtStart) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<int> exit;  // nullopt: serves
    std::string text;         // in the log (serving) or on standard error (ended)
  };
  const Case cases[] = {
      {"configuration is a FIFO",
       [&] {
         std::filesystem::remove(dir_ / "qzx.ini");
         ASSERT_EQ(::mkfifo((dir_ / "qzx.ini").c_str(), 0600), 0);
       },
       1, "start: fail to read config: " + dir_ / "qzx.ini" + " is not a regular file"},
      {"drop-in is a FIFO",
       [&] {
         std::filesystem::create_directory(dir_ / "qzx.ini.d");
         ASSERT_EQ(::mkfifo((dir_ / "qzx.ini.d/10.ini").c_str(), 0600), 0);
       },
       1, "start: fail to read config: " + dir_ / "qzx.ini.d/10.ini" + " is not a regular file"},
      {"key file is a FIFO",
       [&] {
         std::filesystem::remove(dir_ / "key");
         ASSERT_EQ(::mkfifo((dir_ / "key").c_str(), 0600), 0);
       },
       std::nullopt, dir_ / "key" + " is not a regular file"},
      {"key file never ends",
       [&] { WriteFile(dir_ / "qzx.ini", Config("shared_key_file = /dev/zero")); }, std::nullopt,
       "/dev/zero is not a regular file"},
      {"key file readable by others", [&] { ::chmod((dir_ / "key").c_str(), 0644); }, std::nullopt,
       "level=warning msg=\"Key file " + dir_ / "key" + " is readable by others (mode 0644)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew: writing into a FIFO left by the case before would wait for a reader.
    for (const char* f : {"qzx.ini", "qzx.ini.d", "daemon.log", "key"}) {
      std::filesystem::remove_all(dir_ / f);
    }
    WriteFile(dir_ / "qzx.ini", Config());
    DaemonOptions o = Options();
    c.arrange();
    Daemon d(o);
    if (c.exit) {
      EXPECT_EQ(d.WaitExit(), c.exit);
      EXPECT_NE(d.Stderr().find(c.text), std::string::npos) << d.Stderr();
      continue;
    }
    ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"")) << d.Stderr();
    // Read before the log file opens: on standard error.
    EXPECT_NE(d.Stderr().find(c.text), std::string::npos) << d.Stderr();
    EXPECT_TRUE(CanConnect(dir_ / "mod.sock"));
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
}

// At a reload too: a key file turned into a FIFO gives the fallback key and the daemon serves
// on and stops at SIGTERM; a drop-in turned into one is a configuration that cannot be read,
// which ends the daemon with the reason as any unreadable configuration does.
TEST_F(ServiceTest, FilesThatAreNotWhatTheySeemAtAReload) {
  WriteFile(dir_ / "qzx.ini", Config());
  Daemon d(Options());
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"")) << d.Stderr();
  std::filesystem::remove(dir_ / "key");
  ASSERT_EQ(::mkfifo((dir_ / "key").c_str(), 0600), 0);
  d.Signal(SIGHUP);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"", 2)) << d.Stderr();
  EXPECT_NE(d.Stderr().find(dir_ / "key" + " is not a regular file"), std::string::npos)
      << d.Stderr();
  EXPECT_TRUE(CanConnect(dir_ / "mod.sock"));

  std::filesystem::create_directory(dir_ / "qzx.ini.d");
  ASSERT_EQ(::mkfifo((dir_ / "qzx.ini.d/10.ini").c_str(), 0600), 0);
  d.Signal(SIGHUP);
  EXPECT_EQ(d.WaitExit(), 1);
  EXPECT_NE(d.Stderr().find("level=fatal msg=\"start: fail to read config: " +
                            dir_ / "qzx.ini.d/10.ini" + " is not a regular file\""),
            std::string::npos)
      << d.Stderr();
}

TEST_F(ServiceTest, StartFailureIsFatal) {
  WriteFile(dir_ / "qzx.ini", Config("socket = " + dir_ / "missing-dir/mod.sock"));
  Daemon d(Options());
  EXPECT_EQ(d.WaitExit(), 1);
  // The log file was already open, so the fatal line went there.
  EXPECT_NE(Log().find("start: failed to listen on sockets: failed to listen on unix domain "
                       "socket: listen unix " +
                       dir_ / "missing-dir/mod.sock" + ": No such file or directory"),
            std::string::npos)
      << Log();
}

TEST_F(ServiceTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-f"}, 2, "flag needs an argument: -f"},
  };
  // (The usage of -h goes to standard output: command_line_test.)
  for (const Case& c : cases) {
    DaemonOptions o = Options();
    o.args = c.args;
    WriteFile(o.stderrPath, "");
    Daemon d(o);
    EXPECT_EQ(d.WaitExit(), c.status);
    EXPECT_NE(d.Stderr().find(c.err), std::string::npos) << d.Stderr();
  }
}

using ActivationTest = ServiceTest;

TEST_F(ActivationTest, HandedOverSocketsOutliveReloadsAndTheDaemon) {
  ::mkdir((dir_ / "systemd").c_str(), 0755);
  // The test keeps its descriptors, as the socket unit would.
  int mod = testsupport::ListenUnixAt(dir_ / "act-mod.sock");
  int ftp = testsupport::ListenUnixAt(dir_ / "act-ftp.sock");
  WriteFile(dir_ / "qzx.ini", Config());
  DaemonOptions o = Options();
  o.endpoints["systemd-dir"] = dir_ / "systemd";
  o.passFds = {mod, ftp};
  // The module socket's group goes to the file the handed-over socket is bound to: the
  // configured path has no file.
  struct group* g = ::getgrgid(::getgid());
  ASSERT_NE(g, nullptr);
  o.endpoints["dovecot-group"] = g->gr_name;
  Daemon d(o);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"")) << d.Stderr() << Log();
  EXPECT_TRUE(CanConnect(dir_ / "act-mod.sock"));
  EXPECT_FALSE(Exists(dir_ / "mod.sock")) << "handed-over sockets stand for the configured paths";
  struct stat st = {};
  ASSERT_EQ(::stat((dir_ / "act-mod.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, g->gr_gid);
  EXPECT_EQ(st.st_mode & 060, 060u);

  // A reload with the same paths serves the same sockets.
  d.Signal(SIGHUP);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"", 2));
  EXPECT_TRUE(CanConnect(dir_ / "act-mod.sock"));
  EXPECT_FALSE(Exists(dir_ / "mod.sock"));

  // Changed paths: the generation creates its own sockets there.
  WriteFile(dir_ / "qzx.ini", Config("socket = " + dir_ / "mod2.sock"));
  d.Signal(SIGHUP);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"", 3));
  EXPECT_TRUE(CanConnect(dir_ / "mod2.sock"));

  // Changed back: the handed-over socket is served again.
  WriteFile(dir_ / "qzx.ini", Config());
  d.Signal(SIGHUP);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"", 4)) << d.Stderr();
  EXPECT_FALSE(Exists(dir_ / "mod2.sock"));
  EXPECT_EQ(testsupport::Exchange(
                dir_ / "act-mod.sock",
                testsupport::SignedRequest(testsupport::MakeRequest("check", "alice", "192.0.2.1"),
                                           "0123456789abcdef")),
            "{\"action\":\"QZX_OK\",\"message\":\"\"}");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_TRUE(CanConnect(dir_ / "act-mod.sock")) << "the socket unit's socket stays reachable";
  ::close(mod);
  ::close(ftp);
}

TEST_F(ActivationTest, OneHandedOverSocketIsAMismatch) {
  ::mkdir((dir_ / "systemd").c_str(), 0755);
  // At the configured path, and still held by the socket unit: handed to the daemon, it is the
  // daemon's to replace.
  int mod = testsupport::ListenUnixAt(dir_ / "mod.sock");
  WriteFile(dir_ / "qzx.ini", Config());
  DaemonOptions o = Options();
  o.endpoints["systemd-dir"] = dir_ / "systemd";
  o.passFds = {mod};
  Daemon d(o);
  ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\"")) << d.Stderr();
  ::close(mod);
  EXPECT_NE(Log().find("level=debug msg=\"activation sockets and paths mismatch. paths [" +
                       dir_ / "mod.sock" + " " + dir_ / "ftp.sock" +
                       "]: listeners: [unix:" + dir_ / "mod.sock" + "]\""),
            std::string::npos)
      << Log();
  EXPECT_TRUE(CanConnect(dir_ / "mod.sock"));
  EXPECT_TRUE(Exists(dir_ / "ftp.sock"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(ServiceTest, IdleExitOnlyUnderSystemd) {
  WriteFile(dir_ / "qzx.ini", Config("idle_timeout = 1"));
  {
    // Without systemd there is no tracker: the daemon keeps running.
    Daemon d(Options());
    ASSERT_TRUE(LogHas("msg=\"Starting quorvane-pam\""));
    EXPECT_EQ(d.WaitExit(1500ms), std::nullopt);
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
  ::mkdir((dir_ / "systemd").c_str(), 0755);
  DaemonOptions o = Options();
  o.endpoints["systemd-dir"] = dir_ / "systemd";
  Daemon d(o);
  ASSERT_TRUE(WaitUntil([&] { return CanConnect(dir_ / "mod.sock"); }));
  {
    // An open connection keeps the process alive past the idle time.
    auto c = net::DialUnix(dir_ / "mod.sock", 1s);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(d.WaitExit(1500ms), std::nullopt);
  }
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_TRUE(LogHas("msg=\"Stopping quorvane-pam due to idleness\""));
}

}  // namespace
}  // namespace qv
