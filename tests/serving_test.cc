// The daemon keeps serving whatever happens around it: reloads under load, a second instance
// started on its sockets, descriptors running out, and any file-creation mask.
#include <grp.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/wire/request.h"
#include "platform/net/unix.h"
#include "tests/support/daemon.h"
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

constexpr const char* kKey = "serving-test-key-0123";
const std::string kOK = "{\"action\":\"QZX_OK\",\"message\":\"\"}";

std::string Signed(agent::Request r) { return testsupport::SignedRequest(std::move(r), kKey); }

std::string Check(const std::string& user, const std::string& host) {
  return Signed(testsupport::MakeRequest("check", user, host));
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteKeyFile(dir_ / "key", std::string(kKey) + "\n"); }
  DaemonOptions Options(const std::string& extra = "") {
    WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(dir_, extra));
    return testsupport::LocalOptions(dir_);
  }
  int Count(const std::string& text) {
    std::string log = ReadFile(dir_ / "daemon.log");
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  bool Started(int times = 1) {
    return WaitUntil([&] { return Count("msg=\"Starting quorvane-pam\"") >= times; });
  }
  std::string Sock() { return dir_ / "mod.sock"; }

  TempDir dir_;
};

// What a client saw of its requests during a storm.
struct Tally {
  std::mutex mu;
  int answered = 0;    // check: the expected reply
  int reconnects = 0;  // a kept-open connection closed between requests, before the write
  std::vector<std::string> lost;                // refused, unreplied, or closed mid-request
  std::vector<std::string> acknowledged_users;  // failed: written and the connection closed
  void Lost(std::string what) {
    std::lock_guard lock(mu);
    lost.push_back(std::move(what));
  }
};

// One client of the storm: checks on a kept-open connection (as Dovecot's hook keeps one) and
// failed attempts on fresh connections (as the PAM module makes), each for a user of its own.
void StormClient(const std::string& sock, int id, const std::atomic<bool>& stop, Tally& tally) {
  std::shared_ptr<net::Conn> kept;
  bool kept_answered = false;
  int failed = 0;
  for (int i = 0; !stop.load() && i < 20000; ++i) {
    if (i % 2 == 0) {
      if (!kept) {
        auto c = net::DialUnix(sock, 2s);
        if (!c) {
          tally.Lost("check connect: " + c.error().message());
          continue;
        }
        kept = *c;
        kept_answered = false;
      }
      if (auto w = kept->Write(Check("c" + std::to_string(id), "192.0.2.1")); !w) {
        int e = ErrnoOf(w.error());
        // Only a connection that has been answered before may be closed between requests.
        if (kept_answered && (e == EPIPE || e == ECONNRESET)) {
          std::lock_guard lock(tally.mu);
          ++tally.reconnects;
        } else {
          tally.Lost("check write: " + w.error().message());
        }
        kept.reset();
        continue;
      }
      kept->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      char buf[512];
      auto n = kept->Read(buf, sizeof buf);
      if (!n || std::string(buf, *n) != kOK) {
        tally.Lost("check reply: " + (n ? std::string(buf, *n) : n.error().message()));
        kept.reset();
        continue;
      }
      kept_answered = true;
      std::lock_guard lock(tally.mu);
      ++tally.answered;
    } else if (failed < 300) {
      std::string user = "f" + std::to_string(id) + "-" + std::to_string(failed++);
      auto c = net::DialUnix(sock, 2s);
      if (!c) {
        tally.Lost("failed connect: " + c.error().message());
        continue;
      }
      auto req = testsupport::MakeRequest("failed", user, "192.0.2.2",
                                          std::vector<std::string>{"hash-" + user});
      if (auto w = (*c)->Write(Signed(req)); !w) {
        tally.Lost("failed write: " + w.error().message());
        continue;
      }
      (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      char buf[64];
      auto n = (*c)->Read(buf, sizeof buf);
      if (n || !IsEof(n.error())) {
        tally.Lost("failed close: " + (n ? std::string(buf, *n) : n.error().message()));
        continue;
      }
      std::lock_guard lock(tally.mu);
      tally.acknowledged_users.push_back(user);
    }
  }
}

TEST_F(ServingTest, ReloadStormUnderLoadLosesNoRequest) {
  // One failure locks its user, so every acknowledged "failed" can be checked for afterwards.
  Daemon d(Options("USER_LOCK_ATTEMPTS = 1\nIP_LOCK_ATTEMPTS = 0\nUSER_IP_LOCK_ATTEMPTS = 0\n"));
  ASSERT_TRUE(Started()) << d.Stderr();
  const ino_t inode = Inode(Sock());

  Tally tally;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int id = 0; id < 4; ++id) {
    clients.emplace_back([&, id] { StormClient(Sock(), id, stop, tally); });
  }
  // Each reload once the one before has taken effect: a new generation under the load.
  for (int i = 0; i < 30; ++i) {
    d.Signal(SIGHUP);
    EXPECT_TRUE(Started(i + 2)) << "reload " << i;
  }
  stop = true;
  for (auto& t : clients) t.join();

  EXPECT_TRUE(tally.lost.empty()) << tally.lost.size() << " lost, the first: " << tally.lost[0];
  EXPECT_GT(tally.answered, 0);
  ASSERT_FALSE(tally.acknowledged_users.empty());
  // Every acknowledged failure was recorded: its user is locked now.
  int unrecorded = 0;
  for (const std::string& user : tally.acknowledged_users) {
    auto reply = testsupport::Exchange(Sock(), Check(user, "192.0.2.3"));
    if (!reply || reply->find("QZX_BLOCKED") == std::string::npos) ++unrecorded;
  }
  EXPECT_EQ(unrecorded, 0) << "of " << tally.acknowledged_users.size();
  EXPECT_EQ(Inode(Sock()), inode) << "the socket file was never replaced";
  // The store was opened once: LevelDB keeps the log of an earlier opening as LOG.old.
  EXPECT_TRUE(testsupport::Exists(dir_ / "db/leveldb/LOG"));
  EXPECT_FALSE(testsupport::Exists(dir_ / "db/leveldb/LOG.old"));
  std::cout << "storm: " << tally.answered << " checks answered, "
            << tally.acknowledged_users.size() << " failures recorded, " << tally.reconnects
            << " kept-open connections closed between requests, " << tally.lost.size() << " lost\n";

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
  EXPECT_FALSE(testsupport::Exists(Sock()));
}

TEST_F(ServingTest, ReloadServesAtOnceAnswersTheRequestInProgressAndClosesIdleConnections) {
  // The control panel's side, held by the test: it answers only when told to.
  auto upstream = net::Listener::Listen(dir_ / "up.sock");
  ASSERT_TRUE(upstream.has_value());
  Daemon d(Options("cpanel_ftp_auth_out_socket = " + dir_ / "up.sock" + "\n"));
  ASSERT_TRUE(Started()) << d.Stderr();

  // A kept-open module connection, idle after its first answer.
  auto idle = net::DialUnix(Sock(), 2s);
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE((*idle)->Write(Check("alice", "192.0.2.1")).has_value());
  char buf[512];
  ASSERT_TRUE((*idle)->Read(buf, sizeof buf).has_value());

  // An FTP log-in that the daemon is relaying when the reload comes.
  auto ftp = net::DialUnix(dir_ / "ftp.sock", 2s);
  ASSERT_TRUE(ftp.has_value());
  ASSERT_TRUE((*ftp)->Write("account:bob\npassword:pw\npeer:192.0.2.1\nend\n").has_value());
  auto relayed = (*upstream)->Accept();
  ASSERT_TRUE(relayed.has_value());
  ASSERT_TRUE((*relayed)->Read(buf, sizeof buf).has_value());

  d.Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil([&] { return Count("Received SIGHUP") == 1; }));
  // The idle connection is closed at once, without waiting for its read deadline.
  (*idle)->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
  auto closed = (*idle)->Read(buf, sizeof buf);
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(IsEof(closed.error())) << closed.error().message();

  // The new generation serves while the relay still waits on the control panel: a reload
  // waits for no outside party.
  ASSERT_TRUE(Started(2));
  EXPECT_EQ(testsupport::Exchange(Sock(), Check("alice", "192.0.2.1")), kOK);

  ASSERT_TRUE((*relayed)->Write("auth_ok:1\nend\n").has_value());
  (*ftp)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  auto verdict = (*ftp)->Read(buf, sizeof buf);
  ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
  EXPECT_EQ(std::string(buf, *verdict), "auth_ok:1\nend\n");

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(ServingTest, ReloadWithAnotherStorePathClosesTheOldStore) {
  Daemon d(Options());
  ASSERT_TRUE(Started()) << d.Stderr();
  WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(dir_, "mod_db_path = " + dir_ / "db2\n"));
  d.Signal(SIGHUP);
  ASSERT_TRUE(Started(2)) << d.Stderr();
  EXPECT_TRUE(testsupport::Exists(dir_ / "db2/leveldb/CURRENT"));
  // The old store's lock is free again.
  leveldb::DB* raw = nullptr;
  leveldb::Status st = leveldb::DB::Open(leveldb::Options(), dir_ / "db/leveldb", &raw);
  EXPECT_TRUE(st.ok()) << st.ToString();
  delete raw;
  EXPECT_EQ(testsupport::Exchange(Sock(), Check("alice", "192.0.2.1")), kOK);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(ServingTest, SecondInstanceLeavesTheFirstOnesSockets) {
  Daemon first(Options());
  ASSERT_TRUE(Started()) << first.Stderr();
  const ino_t mod = Inode(Sock()), ftp = Inode(dir_ / "ftp.sock");

  // The same sockets, its own store and log.
  WriteFile(dir_ / "second.ini",
            testsupport::LocalConfig(
                dir_, "mod_db_path = " + dir_ / "db2" + "\nlog = " + dir_ / "second.log" + "\n"));
  DaemonOptions o = testsupport::LocalOptions(dir_);
  o.args = {"-f", dir_ / "second.ini"};
  o.stderrPath = dir_ / "second-stderr.txt";
  Daemon second(o);
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_NE(ReadFile(dir_ / "second.log")
                .find("level=fatal msg=\"start: failed to listen on sockets: failed to listen on "
                      "unix domain socket: listen unix " +
                      Sock() + ": Address already in use\""),
            std::string::npos)
      << ReadFile(dir_ / "second.log");

  EXPECT_EQ(Inode(Sock()), mod);
  EXPECT_EQ(Inode(dir_ / "ftp.sock"), ftp);
  EXPECT_EQ(testsupport::Exchange(Sock(), Check("alice", "192.0.2.1")), kOK);
  EXPECT_TRUE(net::IsAccepting(dir_ / "ftp.sock"));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.WaitExit(), 0);
}

TEST_F(ServingTest, StaleSocketFilesAreReplaced) {
  // A socket file left by a daemon that died, and a plain file.
  int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, (dir_ / "ftp.sock").c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(dead);
  ASSERT_FALSE(net::IsAccepting(dir_ / "ftp.sock"));
  WriteFile(Sock(), "stale");
  Daemon d(Options());
  ASSERT_TRUE(Started()) << d.Stderr();
  EXPECT_EQ(testsupport::Exchange(Sock(), Check("alice", "192.0.2.1")), kOK);
  EXPECT_TRUE(net::IsAccepting(dir_ / "ftp.sock"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(ServingTest, DescriptorsRunningOutPauseAcceptingOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks probe memory through a pipe and report false errors once the process
  // has no descriptor left.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Idle connections are kept (no read deadline) until they hold every descriptor.
  DaemonOptions o = Options("module_in_timeout = 0\n");
  o.openFiles = rlimit{1024, 1024};
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1300) GTEST_SKIP() << "needs 1300 descriptors, hard limit " << own.rlim_max;
  rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  Daemon d(o);
  ASSERT_TRUE(Started()) << d.Stderr();
  {
    std::vector<std::shared_ptr<net::Conn>> idle;
    for (int i = 0; i < 1100; ++i) {
      auto c = net::DialUnix(Sock(), 5s);
      ASSERT_TRUE(c.has_value()) << i << ": " << c.error().message();
      idle.push_back(*c);
    }
    ASSERT_TRUE(WaitUntil([&] { return Count("Too many open files") > 0; }))
        << ReadFile(dir_ / "daemon.log").substr(0, 2000);
  }
  // Once they are closed, a fresh check is answered.
  EXPECT_EQ(testsupport::Exchange(Sock(), Check("alice", "192.0.2.1")), kOK);
  EXPECT_EQ(Count("level=error msg=\"accept: accept unix: Too many open files\""), 1)
      << "one line, however often the accept was retried";
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  ::setrlimit(RLIMIT_NOFILE, &own);
}

TEST_F(ServingTest, RaisesItsSoftOpenFileLimitToTheHardOne) {
  DaemonOptions o = Options();
  o.openFiles = rlimit{256, 2048};
  Daemon d(o);
  ASSERT_TRUE(Started()) << d.Stderr();
  std::string limits = ReadFile("/proc/" + std::to_string(d.pid()) + "/limits");
  EXPECT_NE(limits.find("Max open files            2048                 2048"), std::string::npos)
      << limits;
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(ServingTest, SocketModesDoNotDependOnTheUmask) {
  struct group* g = ::getgrgid(::getgid());
  ASSERT_NE(g, nullptr);
  struct Case {
    std::string group;  // the module socket's group; one that does not exist stands for none
    mode_t module_mode;
  };
  const Case cases[] = {{"no-such-group-qv", 0600}, {g->gr_name, 0660}};
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.group);
    DaemonOptions o = Options();
    o.umask = 0;
    o.endpoints["dovecot-group"] = c.group;
    Daemon d(o);
    ASSERT_TRUE(Started(i + 1)) << d.Stderr();
    struct stat mod = {}, ftp = {};
    ASSERT_EQ(::stat(Sock().c_str(), &mod), 0);
    ASSERT_EQ(::stat((dir_ / "ftp.sock").c_str(), &ftp), 0);
    EXPECT_EQ(mod.st_mode & 0777, c.module_mode);
    EXPECT_EQ(ftp.st_mode & 0777, 0600u);
    EXPECT_EQ(ftp.st_uid, ::geteuid());
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
}

}  // namespace
}  // namespace qv
