// FTP log-ins relayed through the daemon, end to end: Debian's pure-ftpd authenticates through
// the daemon's FTP authentication socket, and the daemon relays to pure-authd, whose auth
// program accepts one account. Plus the upstream's failure modes, driven directly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "platform/net/unix.h"
#include "tests/support/daemon.h"
#include "tests/support/panel_stub.h"
#include "tests/support/ports.h"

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

// Makes a real connection to loopback and closes it at once, so each successful probe is also a
// short session on the server. A refused connection returns false, which lets WaitUntil poll this
// while a server starts.
bool TcpUp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return up;
}

// A datagram socket standing in for the system log.
class SyslogSink {
 public:
  // Binding happens in the constructor, so the path is ready to receive before a daemon is pointed
  // at it. The zeroed address and the size less one keep the copied path null-terminated.
  explicit SyslogSink(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~SyslogSink() { ::close(fd_); }
  // The next line, or empty after `timeout`.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    // SO_RCVTIMEO takes seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A timeout of
    // zero would mean waiting without limit.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[2048];
    // A datagram socket hands over one message per recv, so each call yields one log line, cut at
    // 2048 bytes. A timeout returns -1 and so gives the empty string.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : "";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

class FtpTest : public ::testing::Test {
 protected:
  // Can be called several times in one test. The old log is removed first, so that the wait for
  // the start line below cannot be satisfied by an earlier daemon's output.
  void StartDaemon(const std::string& upstream, int out_timeout = 15) {
    ::unlink((dir_ / "daemon.log").c_str());
    // pure-ftpd serves as the unprivileged user the auth program names: it must reach root/.
    ::chmod(dir_.path().c_str(), 0755);
    WriteKeyFile(dir_ / "key", "ftp-test-shared-key\n");
    // With both limits at 2, two wrong passwords are enough to lock. The 15 used by default for
    // the upstream timeout stays below the 20-second read deadline in Ask.
    WriteFile(dir_ / "qzx.ini",
              testsupport::LocalConfig(
                  dir_, "cpanel_ftp_auth_out_socket = " + upstream + "\n" +
                            "cpanel_ftp_auth_out_timeout = " + std::to_string(out_timeout) + "\n" +
                            "USER_LOCK_ATTEMPTS = 2\nUSER_IP_LOCK_ATTEMPTS = 2\n"
                            // Every client is 127.0.0.1 here: without this, the first good
                            // log-in would exempt the pair from every lock.
                            "USER_IP_LOCK_AUTOWHITELIST_TIMEOUT = 0\n"));
    DaemonOptions o = testsupport::LocalOptions(dir_);
    // Sends the daemon's system log to the sink, which is a fixture member and therefore already
    // bound here.
    o.endpoints["syslog-socket"] = syslog_.path();
    daemon_ = std::make_unique<Daemon>(o);
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Starting quorvane-pam") != std::string::npos; }))
        << daemon_->Stderr();
  }
  void TearDown() override {
    // UpstreamFailures stops its daemons itself and leaves this pointer null. The pointer is also
    // null when a fixture's SetUp fails before StartDaemon.
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->WaitExit(), 0);
    }
  }
  std::string Log() { return ReadFile(dir_ / "daemon.log"); }

  // One message on the daemon's FTP socket; the reply (read until the daemon closes).
  std::string Ask(const std::string& msg) {
    auto c = net::DialUnix(dir_ / "ftp.sock", 2s);
    // A function that returns a value cannot use ASSERT, so the failure is recorded here and the
    // next line leaves with an empty reply.
    EXPECT_TRUE(c.has_value());
    if (!c) return "";
    EXPECT_TRUE((*c)->Write(msg).has_value());
    (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
    std::string out;
    char buf[512];
    // Any read error ends the loop, the end of the stream as well as the deadline. An empty result
    // therefore says only that no bytes arrived.
    for (;;) {
      auto n = (*c)->Read(buf, sizeof buf);
      if (!n) break;
      out.append(buf, *n);
    }
    return out;
  }

  // Declaration order matters: syslog_ builds its path from dir_, and destruction runs in reverse,
  // so the daemon goes before the sink and the directory it uses.
  TempDir dir_;
  SyslogSink syslog_{dir_ / "log.sock"};
  std::unique_ptr<Daemon> daemon_;
};

// pure-authd with an auth program that accepts alice/s3cret and records every call, and
// pure-ftpd authenticating through the daemon.
class PureFtpdTest : public FtpTest {
 protected:
  // Starts the chain from its far end: pure-authd, the daemon, then pure-ftpd. Each is waited for
  // before the next, so the first log-in finds the whole path ready.
  void SetUp() override {
    ::mkdir((dir_ / "root").c_str(), 0777);
    // The account is recorded before the verdict is chosen, so refused log-ins count too. The
    // doubled backslashes leave \n in the script for the shell's printf to expand, while single
    // ones are line breaks of the script itself.
    WriteFile(dir_ / "auth.sh",
              "#!/bin/sh\necho \"$AUTHD_ACCOUNT\" >> " + dir_ / "calls" +
                  "\nif [ \"$AUTHD_ACCOUNT\" = alice ] && [ \"$AUTHD_PASSWORD\" = s3cret ]; then\n"
                  "  printf 'auth_ok:1\\nuid:65534\\ngid:65534\\ndir:" +
                  dir_ / "root" + "\\nend\\n'\nelse\n  printf 'auth_ok:-1\\nend\\n'\nfi\n");
    ::chmod((dir_ / "auth.sh").c_str(), 0755);
    authd_ = Spawn({"/usr/sbin/pure-authd", "-s", dir_ / "upstream.sock", "-r", dir_ / "auth.sh"});
    ASSERT_TRUE(WaitUntil([&] { return Exists(dir_ / "upstream.sock"); }));
    StartDaemon(dir_ / "upstream.sock");
    port_ = testsupport::FreePort();
    // The extauth socket is the daemon's ftp.sock, not pure-authd's upstream.sock, which is what
    // puts the daemon between the two servers.
    ftpd_ = Spawn({"/usr/sbin/pure-ftpd", "-S", "127.0.0.1," + std::to_string(port_), "-l",
                   "extauth:" + dir_ / "ftp.sock", "-E", "-p", "30000:30999"});
    ASSERT_TRUE(WaitUntil([&] { return TcpUp(port_); }));
  }
  void TearDown() override {
    for (pid_t p : {ftpd_, authd_}) {
      // A pid of -1 means the process was never started or fork failed. Passing it to kill would
      // signal every process this user may signal, so the check must stay.
      if (p > 0) {
        ::kill(p, SIGTERM);
        int st;
        ::waitpid(p, &st, 0);
      }
    }
    // The override replaces the base version, so it has to be called explicitly. Without it the
    // daemon's exit status would not be checked.
    FtpTest::TearDown();
  }
  // Returns the child's pid without knowing whether exec worked; a missing program shows up later,
  // when the caller's wait for its socket or port fails. The child ends in _exit, so it never
  // returns into the test runner or flushes the output buffers copied from the parent.
  static pid_t Spawn(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      // execv wants writable pointers. The arguments are taken by value so that these point into
      // strings which live until the exec.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  // curl's exit status for a log-in (0 accepted, 67 refused); -1 when the server is not up.
  int Login(const std::string& user, const std::string& password, int max_time = 30) {
    // User and password are placed inside single quotes of a shell command, so neither may contain
    // a single quote.
    std::string cmd = "curl -s -o /dev/null --max-time " + std::to_string(max_time) + " --user '" +
                      user + ":" + password + "' ftp://127.0.0.1:" + std::to_string(port_) + "/";
    int rc = std::system(cmd.c_str());
    // system returns a wait status, not the exit code: a curl exit of 67 arrives as 17152, which
    // is 67 times 256. A shell killed by a signal gives -1.
    int status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return status == 7 ? -1 : status;  // 7: could not connect
  }
  // The auth script appends one line per run, so the newline count shows how often the upstream
  // was really asked.
  int Calls() {
    std::string c = ReadFile(dir_ / "calls");
    return static_cast<int>(std::count(c.begin(), c.end(), '\n'));
  }

  pid_t authd_ = -1, ftpd_ = -1;
  int port_ = 0;
};

TEST_F(PureFtpdTest, RelaysCountsLocksAndNeverLogsThePassword) {
  EXPECT_EQ(Login("alice", "s3cret"), 0);
  EXPECT_EQ(Calls(), 1);

  // Two different wrong passwords at once (pure-ftpd delays every refusal by seconds).
  auto a = std::async(std::launch::async, [&] { return Login("alice", "wrong-one"); });
  // The passwords differ so that they make two separate attempts against the limit of 2. Running
  // both together overlaps the delays.
  auto b = std::async(std::launch::async, [&] { return Login("alice", "wrong-two"); });
  EXPECT_EQ(a.get(), 67);
  EXPECT_EQ(b.get(), 67);
  EXPECT_EQ(Calls(), 3) << "refused passwords are still relayed";

  // Past the threshold the account is refused without asking the control panel.
  EXPECT_EQ(Login("alice", "s3cret"), 67);
  // The count stays at 3 although the password was right, which shows that the lock is decided
  // before anything is relayed.
  EXPECT_EQ(Calls(), 3);
  std::string line = syslog_.Next();
  // A syslog priority is facility times 8 plus severity: 10 * 8 + 3 = 83.
  EXPECT_EQ(line.substr(0, 4), "<83>") << "facility authpriv, severity err";
  EXPECT_NE(line.find(" pam_zentrok[" + std::to_string(daemon_->pid()) +
                      "]: pam_zentrok(cpanel_ftp_auth:auth): [QVN_UL] The account alice has been "
                      "temporarily locked by Zentrok PAM(127.0.0.1)"),
            std::string::npos)
      << line;

  for (const char* secret : {"s3cret", "wrong-one", "wrong-two"}) {
    EXPECT_EQ(Log().find(secret), std::string::npos) << secret;
    EXPECT_EQ(daemon_->Stderr().find(secret), std::string::npos) << secret;
  }
  // Keeps the loop above meaningful: the absence of passwords proves something only if the
  // messages carrying them were traced at all.
  EXPECT_NE(Log().find("level=debug msg=\"--[svc:"), std::string::npos) << "traffic is traced";
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

using testsupport::PanelStub;

// The password contains colons and the peer is a host name, so a relay that split at the wrong
// colon or rewrote the peer would produce a different text.
const std::string kLogin =
    "account:bob\npassword:pw:with:colons\npeer:localhost\nlocalhost:127.0.0.1\n"
    "localport:21\nsni_name:\nencrypted:0\nend\n";

TEST_F(FtpTest, RelaysUnchangedAndPassesTheVerdictBack) {
  PanelStub up(dir_ / "up.sock", "auth_ok:1\nuid:1000\ngid:1000\ndir:/home/bob\nend\n");
  StartDaemon(dir_ / "up.sock");
  // Comparing the whole reply checks that uid, gid and dir reach the client along with the
  // verdict.
  EXPECT_EQ(Ask(kLogin), "auth_ok:1\nuid:1000\ngid:1000\ndir:/home/bob\nend\n");
  EXPECT_EQ(up.Received(), kLogin) << "the host name stays in the relayed message";
}

TEST_F(FtpTest, UpstreamFailures) {
  struct Case {
    const char* name;
    std::string reply;
    std::string log;
  };
  // The log texts include the logger's own escaping: the quotes around the bad verdict appear in
  // the file with a backslash before each.
  const Case cases[] = {
      {"garbage then close", "garbage without an end line", "msg=\"CPanel auth ftpd read: EOF\""},
      {"bad verdict", "auth_ok:2\nend\n", "msg=\"CPanel auth ftpd: bad auth response \\\"2\\\"\""},
      {"hangs", "", "msg=\"CPanel auth ftpd read: read unix: i/o timeout\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "up.sock").c_str());
    // Each case has its own stub and daemon on the same paths. The daemon is stopped within the
    // loop body, before the stub goes out of scope.
    PanelStub up(dir_ / "up.sock", c.reply);
    StartDaemon(dir_ / "up.sock", 1);
    std::string got = Ask(kLogin);
    // Building a std::string compares the text rather than the pointers. A bad verdict is logged
    // but still passed on unchanged; the other two cases give the client nothing.
    EXPECT_EQ(got, c.name == std::string("bad verdict") ? c.reply : "");
    EXPECT_TRUE(WaitUntil([&] { return Log().find(c.log) != std::string::npos; })) << Log();
    daemon_->Signal(SIGTERM);
    EXPECT_EQ(daemon_->WaitExit(), 0);
    daemon_.reset();
  }
}

TEST_F(FtpTest, MissingCredentialsAndOversizedMessages) {
  // Nothing listens upstream, so the first two messages must be rejected by the daemon itself, and
  // only the complete one at the end gets as far as connecting.
  StartDaemon(dir_ / "nobody-listens.sock");
  EXPECT_EQ(Ask("account:bob\npeer:192.0.2.1\nend\n"), "");
  EXPECT_NE(Log().find("level=warning msg=\"parse request: No user credentials\" "
                       "account_present=true password_present=false"),
            std::string::npos)
      << Log();
  // One byte over the limit of 4096.
  EXPECT_EQ(Ask(std::string(4097, 'x')), "");
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("msg=\"read: cpanel ftp auth message exceeds 4096 bytes\"") !=
           std::string::npos;
  }));
  EXPECT_EQ(Ask(kLogin), "");
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find("level=error msg=\"CPanel auth ftpd connect: ") != std::string::npos;
  }));
}

TEST_F(FtpTest, AControlPanelWithAFullBacklogIsWaitedForWithinTheConnectBound) {
  // The control panel does not accept; its backlog is full of other connections.
  auto panel = net::Listener::Listen(dir_ / "up.sock", 0);
  ASSERT_TRUE(panel.has_value());
  std::vector<int> queued;
  // Connects until the queue refuses, rather than assuming how many connections a given backlog
  // admits.
  for (int i = 0; i < 8; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto addr = net::UnixAddr(dir_ / "up.sock");
    ASSERT_TRUE(addr.has_value());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
      // A non-blocking connect to a Unix stream socket reports a full backlog as EAGAIN. A
      // blocking one would hang here.
      ASSERT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  StartDaemon(dir_ / "up.sock", 1);
  // Full for longer than the bound: the relay gives up at it.
  EXPECT_EQ(Ask(kLogin), "");
  EXPECT_NE(Log().find("level=error msg=\"CPanel auth ftpd connect: dial unix " + dir_ / "up.sock" +
                       ": i/o timeout\""),
            std::string::npos)
      << Log();
  // Room made within the bound, once the daemon has the message and its relay waits to connect:
  // the relay gets through.
  auto received = [&] {
    std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find("msg=\"--[svc:"); p != std::string::npos;
         p = log.find("msg=\"--[svc:", p + 1))
      ++n;
    return n;
  };
  // The first request has already left trace lines in the log, so only a rise above this count
  // shows that the second has arrived.
  const size_t before = received();
  // Ask blocks until the daemon closes the connection, so it needs its own thread while this one
  // plays the control panel.
  auto asked = std::async(std::launch::async, [&] { return Ask(kLogin); });
  ASSERT_TRUE(WaitUntil([&] { return received() > before; })) << Log();
  // Connections are accepted in the order they queued. Taking exactly the ones made above frees
  // the backlog and makes the next Accept return the daemon's: with one queued, the second Accept
  // is the relay.
  for (size_t i = 0; i < queued.size(); ++i) ASSERT_TRUE((*panel)->Accept().has_value());
  auto relayed = (*panel)->Accept();
  ASSERT_TRUE(relayed.has_value());
  char buf[512];
  (*relayed)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE((*relayed)->Read(buf, sizeof buf).has_value());
  ASSERT_TRUE((*relayed)->Write("auth_ok:1\nend\n").has_value());
  EXPECT_EQ(asked.get(), "auth_ok:1\nend\n");
  for (int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace qv
