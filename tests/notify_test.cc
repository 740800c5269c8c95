// Readiness notifications to the service manager: the daemon under test sends them to a
// datagram socket the test binds and names in NOTIFY_SOCKET, as systemd does for Type=notify.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "tests/support/daemon.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

// The receiving end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Binding happens here, before a test starts its daemon, so a message sent before the test calls
  // Next waits in the socket's queue.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address was zeroed above and at most size - 1 bytes are copied, so the path stays
    // null-terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next message, or nullopt when none arrives within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 20s) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out (0) and a poll error (-1) both come back as nullopt.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    // One recv takes exactly one datagram, so two messages never run together and tests can
    // compare whole strings.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class NotifyTest : public ::testing::Test {
 protected:
  // Writes the key and configuration files anew on each call. `extra` lands after the standard
  // settings, and each line in it needs its own newline.
  DaemonOptions Options(const std::string& extra = "") {
    WriteKeyFile(dir_ / "key", "0123456789abcdef\n");
    WriteFile(dir_ / "qzx.ini", "socket = " + dir_ / "mod.sock" + "\n" +
                                    "cpanel_ftp_auth_in_socket = " + dir_ / "ftp.sock" + "\n" +
                                    "mod_db_path = " + dir_ / "db" + "\n" +
                                    "shared_key_file = " + dir_ / "key" + "\n" +
                                    "admin_socket = " + dir_ / "admin.sock" + "\n" +
                                    "sentry = off\nsend_stats = off\nRBL_timeout = 0\n" + extra);
    DaemonOptions o;
    o.args = {"-f", dir_ / "qzx.ini"};
    o.stderrPath = dir_ / "stderr.txt";
    // Nothing creates this directory; IdleExitSaysStopping replaces the entry with one that
    // exists.
    o.endpoints["systemd-dir"] = dir_ / "no-systemd";
    o.endpoints["watchdog-file"] = dir_ / "watch";
    o.env["NOTIFY_SOCKET"] = notify_.path();
    // Every outside endpoint on loopback or in the temporary directory.
    o.endpoints["own-ip-url"] = "https://127.0.0.1:1/";
    o.endpoints["sentry-dsn"] = "http://key@127.0.0.1:1/1";
    o.endpoints["syslog-socket"] = dir_ / "no-syslog";
    o.endpoints["vexd-socket"] = dir_ / "no-vexd";
    o.endpoints["identity-file"] = dir_ / "no-identity";
    return o;
  }

  // Must stay declared before notify_, whose initialiser builds its path from it; destruction runs
  // in reverse, closing the socket first.
  TempDir dir_;
  NotifySocket notify_{dir_ / "notify.sock"};
};

TEST_F(NotifyTest, ReadyReloadingReadyStopping) {
  Daemon d(Options());
  EXPECT_EQ(notify_.Next(), "READY=1") << d.Stderr();

  d.Signal(SIGHUP);
  std::optional<std::string> reloading = notify_.Next();
  ASSERT_TRUE(reloading.has_value()) << d.Stderr();
  EXPECT_TRUE(reloading->starts_with("RELOADING=1\nMONOTONIC_USEC=")) << *reloading;
  // "RELOADING=1\n" is 12 characters, so the search starts at MONOTONIC_USEC, finds its '=' at
  // index 26 and parses the digits from 27.
  EXPECT_GT(std::stoull(reloading->substr(reloading->find('=', 12) + 1)), 0u) << *reloading;
  EXPECT_EQ(notify_.Next(), "READY=1") << d.Stderr();

  d.Signal(SIGTERM);
  EXPECT_EQ(notify_.Next(), "STOPPING=1") << d.Stderr();
  EXPECT_EQ(d.WaitExit(), 0);
  // The daemon has exited, so anything it sent is already queued and a short wait is enough to
  // show nothing followed STOPPING=1.
  EXPECT_EQ(notify_.Next(100ms), std::nullopt);
}

TEST_F(NotifyTest, IdleExitSaysStopping) {
  ::mkdir((dir_ / "systemd").c_str(), 0755);
  DaemonOptions o = Options("idle_timeout = 1\n");
  o.endpoints["systemd-dir"] = dir_ / "systemd";
  Daemon d(o);
  EXPECT_EQ(notify_.Next(), "READY=1") << d.Stderr();
  // No signal is sent: the stop must come from the idle time-out, well within Next's 20 seconds.
  EXPECT_EQ(notify_.Next(), "STOPPING=1") << d.Stderr();
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(NotifyTest, FailedStartIsNeverReady) {
  // This second socket line follows the standard one and must take precedence for the start to
  // fail: its parent directory does not exist.
  Daemon d(Options("socket = " + dir_ / "missing-dir/mod.sock\n"));
  EXPECT_EQ(d.WaitExit(), 1);
  EXPECT_EQ(notify_.Next(100ms), std::nullopt);
}

}  // namespace
}  // namespace qv
