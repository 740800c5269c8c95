// The serving engine seen from its sockets: framing, replies held for peers that do not read,
// requests in flight at a reload or a stop, and outside parties that are slow or hang while
// other clients are served.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/wire/request.h"
#include "platform/net/unix.h"
#include "tests/support/daemon.h"
#include "tests/support/iplist_stub.h"
#include "tests/support/module_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::IpListStub;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kKey = "engine-test-key-0123";
const std::string kOK = "{\"action\":\"QZX_OK\",\"message\":\"\"}";

std::string Check(const std::string& user, const std::string& host) {
  return testsupport::SignedRequest(testsupport::MakeRequest("check", user, host), kKey);
}

// An IP-list daemon that answers "not white" (an empty reply) after `delay(ip)`; a negative
// delay holds the query unanswered until the stub goes.
testsupport::IpListStub::Handler NotWhiteAfter(
    std::function<std::chrono::milliseconds(std::string)> delay) {
  return [delay = std::move(delay)](const std::string& frame) {
    std::string ip = frame.size() < 4 ? "" : frame.substr(4, static_cast<unsigned char>(frame[3]));
    auto d = delay(ip);
    return testsupport::IpListStub::Answer{std::string("\0\0", 2), d, d.count() < 0};
  };
}

// The two ways a generation ends while connections are open.
struct Ending {
  int sig;
  const char* name;
};
constexpr Ending kEndings[] = {{SIGHUP, "reload"}, {SIGTERM, "stop"}};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteKeyFile(dir_ / "key", std::string(kKey) + "\n"); }
  DaemonOptions Options(const std::string& extra = "", const std::string& iplistTimeoutMs = "") {
    WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(dir_, extra));
    DaemonOptions o = testsupport::LocalOptions(dir_);
    o.endpoints["vexd-socket"] = Vexd();
    if (!iplistTimeoutMs.empty()) o.endpoints["vexd-timeout-ms"] = iplistTimeoutMs;
    return o;
  }
  std::string Log() { return ReadFile(dir_ / "daemon.log"); }
  int Count(const std::string& text) {
    std::string log = Log();
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }
  bool Started(int times = 1) {
    return WaitUntil([&] { return Count("msg=\"Starting quorvane-pam\"") >= times; });
  }
  std::string Sock() { return dir_ / "mod.sock"; }
  std::string Vexd() { return dir_ / "vexd.sock"; }

  // Connections that have each written one check; their replies are read by Replies.
  std::vector<std::shared_ptr<net::Conn>> Send(int n, const std::string& host = "192.0.2.1") {
    std::vector<std::shared_ptr<net::Conn>> out;
    for (int i = 0; i < n; ++i) {
      auto c = net::DialUnix(Sock(), 2s);
      EXPECT_TRUE(c.has_value()) << i;
      if (!c) break;
      EXPECT_TRUE((*c)->Write(Check("u" + std::to_string(i), host)).has_value());
      out.push_back(*c);
    }
    return out;
  }
  // How many of the connections got the expected reply.
  int Replies(std::vector<std::shared_ptr<net::Conn>>& conns, const std::string& want = kOK) {
    int ok = 0;
    for (auto& c : conns) {
      c->SetReadDeadline(Clock::now() + 10s);
      char buf[512];
      auto n = c->Read(buf, sizeof buf);
      if (n && std::string(buf, *n) == want) ++ok;
    }
    return ok;
  }

  TempDir dir_;
};

TEST_F(EngineTest, OneReadIsOneRequest) {
  Daemon d(Options());
  ASSERT_TRUE(Started()) << d.Stderr();
  const std::string req = Check("alice", "192.0.2.1");
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each written once the daemon has read the one before
    size_t firstReadLen;
  };
  const Case cases[] = {
      {"split request", {req.substr(0, 40), req.substr(40)}, 40},
      {"two requests in one write", {req + req}, 2 * req.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = Count("level=error msg=\"parse request: ");
    auto conn = net::DialUnix(Sock(), 2s);
    ASSERT_TRUE(conn.has_value());
    // Past the first read the daemon has closed the connection: a further write may fail.
    for (const std::string& w : c.writes) {
      (void)(*conn)->Write(w);
      ASSERT_TRUE(WaitUntil([&] { return Count("level=error msg=\"parse request: ") > before; }));
    }
    (*conn)->SetReadDeadline(Clock::now() + 5s);
    char buf[512];
    auto n = (*conn)->Read(buf, sizeof buf);
    ASSERT_FALSE(n.has_value()) << "no reply: " << std::string(buf, n.value_or(0));
    EXPECT_TRUE(IsEof(n.error()) || ErrnoOf(n.error()) == ECONNRESET) << n.error().message();
    ASSERT_TRUE(
        WaitUntil([&] { return Count("level=error msg=\"parse request: ") == before + 1; }));
    EXPECT_EQ(Count(" len=" + std::to_string(c.firstReadLen) + "\n"), 1) << Log();
  }
  // Neither dropped connection changed what a whole request gets.
  EXPECT_EQ(testsupport::Exchange(Sock(), req), kOK);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, ASlowRequestDelaysNoOtherConnection) {
  // The IP-list daemon holds its answer about one address until the test releases it, and
  // answers every other at once; the daemon would wait a minute for it.
  IpListStub vexd(
      Vexd(), NotWhiteAfter([](const std::string& ip) { return ip == "192.0.2.99" ? -1ms : 0ms; }));
  Daemon d(Options("", "60000"));
  ASSERT_TRUE(Started()) << d.Stderr();
  auto slow = Send(1, "192.0.2.99");
  ASSERT_TRUE(WaitUntil([&] { return vexd.holding() == 1; }));
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(testsupport::Exchange(Sock(), Check("bob", "192.0.2.1")), kOK) << i;
  }
  pollfd p{slow[0]->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the slow check was answered before the others";
  EXPECT_EQ(vexd.holding(), 1) << "the other checks waited for the slow one";
  vexd.Release();
  EXPECT_EQ(Replies(slow), 1);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, RequestsInFlightAtAReloadAndAtTheStopAreAnswered) {
  IpListStub vexd(Vexd(), NotWhiteAfter([](const std::string&) { return 400ms; }));
  Daemon d(Options("", "5000"));
  ASSERT_TRUE(Started()) << d.Stderr();
  for (Ending step : kEndings) {
    SCOPED_TRACE(step.name);
    const int asked = vexd.queries();
    auto conns = Send(16);
    ASSERT_EQ(conns.size(), 16u);
    // Every check is being decided (its IP-list query is out) when the signal comes.
    ASSERT_TRUE(WaitUntil([&] { return vexd.queries() == asked + 16; }));
    d.Signal(step.sig);
    EXPECT_EQ(Replies(conns), 16);
  }
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, AClientThatNeverReadsHoldsNothingButItsConnection) {
  Daemon d(Options("module_in_timeout = 1\n"));
  ASSERT_TRUE(Started()) << d.Stderr();
  // Checks written one at a time (each once the previous reply has arrived, unread), until a
  // reply no longer comes: the client's buffer is full, and the daemon holds the reply.
  auto deaf = net::DialUnix(Sock(), 2s);
  ASSERT_TRUE(deaf.has_value());
  const int fd = (*deaf)->fd();
  const std::string req = Check("deaf", "192.0.2.1");
  int written = 0;
  int queued = 0;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    ASSERT_TRUE((*deaf)->Write(req).has_value()) << written;
    ++written;
    bool arrived = WaitUntil(
        [&] {
          int avail = 0;
          return ::ioctl(fd, FIONREAD, &avail) == 0 && avail > queued && (queued = avail);
        },
        300ms);
    if (!arrived) break;
  }
  EXPECT_GT(written, 10);
  // Others are served meanwhile.
  EXPECT_EQ(testsupport::Exchange(Sock(), Check("bob", "192.0.2.1")), kOK);
  // The reply waits at most module_in_timeout, then the connection goes.
  EXPECT_TRUE(WaitUntil(
      [&] { return Count("level=error msg=\"connection serve: write unix: i/o timeout\"") == 1; },
      5s))
      << Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, AtTheCapTheConnectionIdleTheLongestMakesRoom) {
  Daemon d(Options("max_connections = 2\n"));
  ASSERT_TRUE(Started()) << d.Stderr();
  // Kept-open connections, each answered once; they wait for a further request in this order.
  auto open = [&] {
    auto c = net::DialUnix(Sock(), 2s);
    EXPECT_TRUE(c.has_value());
    return *c;
  };
  auto ask = [&](net::Conn& c) -> std::string {
    if (!c.Write(Check("carol", "192.0.2.1"))) return "write failed";
    c.SetReadDeadline(Clock::now() + 5s);
    char buf[512];
    auto n = c.Read(buf, sizeof buf);
    return n ? std::string(buf, *n) : n.error().message();
  };
  auto closed = [&](net::Conn& c) {
    c.SetReadDeadline(Clock::now() + 5s);
    char buf[16];
    auto n = c.Read(buf, sizeof buf);
    return !n && IsEof(n.error());
  };
  // A connection counts as idle from before its reply goes out, so the order in which the
  // replies came is the order of the idle list.
  auto a = open(), b = open();
  ASSERT_EQ(ask(*a), kOK);
  ASSERT_EQ(ask(*b), kOK);
  auto c = open();
  EXPECT_TRUE(closed(*a)) << "the oldest idle connection goes";
  EXPECT_EQ(ask(*c), kOK);
  EXPECT_EQ(ask(*b), kOK) << "the other one stays";
  // Now c has waited longest.
  auto e = open();
  EXPECT_TRUE(closed(*c));
  EXPECT_EQ(ask(*e), kOK);
  EXPECT_EQ(ask(*b), kOK);
  EXPECT_TRUE(WaitUntil([&] { return Count("max_connections reached") >= 1; })) << Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, AnFtpSocketAtTheCapLetsNewConnectionsWait) {
  auto upstream = net::Listener::Listen(dir_ / "up.sock");
  ASSERT_TRUE(upstream.has_value());
  Daemon d(Options("max_connections = 2\ncpanel_ftp_auth_out_socket = " + dir_ / "up.sock" + "\n"));
  ASSERT_TRUE(Started()) << d.Stderr();
  std::vector<std::shared_ptr<net::Conn>> ftp;
  for (int i = 0; i < 3; ++i) {
    auto c = net::DialUnix(dir_ / "ftp.sock", 2s);
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(
        (*c)->Write("account:u" + std::to_string(i) + "\npassword:pw\npeer:192.0.2.7\nend\n")
            .has_value());
    ftp.push_back(*c);
  }
  // Two relays reach the control panel; the third log-in waits in the daemon's queue.
  std::vector<std::shared_ptr<net::Conn>> relays;
  for (int i = 0; i < 2; ++i) {
    auto r = (*upstream)->Accept();
    ASSERT_TRUE(r.has_value());
    relays.push_back(*r);
  }
  char buf[512];
  auto pending = [&] {
    pollfd p{(*upstream)->fd(), POLLIN, 0};
    return ::poll(&p, 1, 500) > 0;
  };
  EXPECT_FALSE(pending()) << "a third relay while two log-ins are open";
  // One verdict ends its log-in, and the waiting one is taken.
  ASSERT_TRUE(relays[0]->Read(buf, sizeof buf).has_value());
  ASSERT_TRUE(relays[0]->Write("auth_ok:1\nend\n").has_value());
  EXPECT_TRUE(pending());
  relays.clear();
  (*upstream)->Close();
  upstream->reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// What the daemon's process holds: threads (/proc/PID/task), descriptors and VmRSS in kB.
struct Footprint {
  size_t threads = 0;
  size_t fds = 0;
  long rssKb = 0;
};

Footprint FootprintOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Footprint f{testsupport::CountEntries(proc + "/task"), testsupport::CountEntries(proc + "/fd"),
              0};
  const std::string status = ReadFile(proc + "/status");
  if (size_t at = status.find("VmRSS:"); at != std::string::npos) {
    f.rssKb = std::strtol(status.c_str() + at + 6, nullptr, 10);
  }
  return f;
}

// A connection made with a blocking connect, which waits (up to 5 s) while the daemon's backlog
// is full; null when it fails.
std::shared_ptr<net::Conn> DialWaiting(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto conn = std::make_shared<net::Conn>(fd);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto addr = net::UnixAddr(path);
  if (!addr || ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return nullptr;
  }
  return conn;
}

TEST_F(EngineTest, AnFtpFloodHoldsDescriptorsNotThreadsAndGivesItsMemoryBack) {
  // More than the allocator's trim threshold (1,024 open at once); the test and the daemon
  // each need a descriptor per connection.
  constexpr size_t kFlood = 1500;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kFlood + 500) GTEST_SKIP() << "needs more descriptors: " << own.rlim_max;
  rlimit raised{own.rlim_max, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  auto upstream = net::Listener::Listen(dir_ / "up.sock");
  ASSERT_TRUE(upstream.has_value());
  // No time limit for the message: a slow sender is kept for ever.
  DaemonOptions o = Options(
      "cpanel_ftp_auth_in_timeout = 0\ncpanel_ftp_auth_out_socket = " + dir_ / "up.sock" + "\n");
  o.openFiles = rlimit{kFlood + 500, kFlood + 500};
  Daemon d(o);
  ASSERT_TRUE(Started()) << d.Stderr();
  // One log-in first, so that what it sets up once is there before the footprint is taken.
  std::shared_ptr<net::Conn> relayed;  // the last log-in's, on the control panel's side
  auto login = [&](net::Conn& ftp, const std::string& rest) -> std::string {
    if (!ftp.Write(rest)) return "write failed";
    auto accepted = (*upstream)->Accept();
    if (!accepted) return "not relayed";
    relayed = *accepted;
    char buf[512];
    relayed->SetReadDeadline(Clock::now() + 5s);
    if (!relayed->Read(buf, sizeof buf) || !relayed->Write("auth_ok:1\nend\n")) {
      return "relay failed";
    }
    ftp.SetReadDeadline(Clock::now() + 5s);
    auto n = ftp.Read(buf, sizeof buf);
    return n ? std::string(buf, *n) : n.error().message();
  };
  {
    auto warm = net::DialUnix(dir_ / "ftp.sock", 2s);
    ASSERT_TRUE(warm.has_value());
    ASSERT_EQ(login(**warm, "account:w\npassword:pw\npeer:192.0.2.7\nend\n"), "auth_ok:1\nend\n");
    // The daemon is done with it once it has closed both its ends.
    for (net::Conn* c : {warm->get(), relayed.get()}) {
      c->SetReadDeadline(Clock::now() + 5s);
      char byte;
      auto n = c->Read(&byte, 1);
      ASSERT_TRUE(!n && IsEof(n.error())) << (n ? "a byte" : n.error().message());
    }
    relayed.reset();
  }
  const Footprint before = FootprintOf(d.pid());

  // Idle connections, and as many that send a message but never its end line.
  std::vector<std::shared_ptr<net::Conn>> flood;
  for (size_t i = 0; i < kFlood; ++i) {
    auto c = DialWaiting(dir_ / "ftp.sock");
    ASSERT_TRUE(c) << i << ": " << std::strerror(errno);
    if (i % 2 == 1) {
      auto w = c->Write("account:slow\npassword:pw\n");
      ASSERT_TRUE(w.has_value()) << i << ": " << w.error().message();
    }
    flood.push_back(c);
  }
  ASSERT_TRUE(WaitUntil([&] { return FootprintOf(d.pid()).fds >= before.fds + kFlood; }))
      << FootprintOf(d.pid()).fds << " descriptors, " << before.fds << " before";
  const Footprint with = FootprintOf(d.pid());
  EXPECT_LE(with.threads, before.threads + 2) << "threads for " << kFlood << " connections";
  // None was given up on, and a slow one is still served when its message ends.
  for (auto& c : flood) {
    pollfd p{c->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 0) << "a connection was closed";
  }
  EXPECT_EQ(login(*flood[1], "peer:192.0.2.7\nend\n"), "auth_ok:1\nend\n");

  flood.clear();
  relayed.reset();
  ASSERT_TRUE(WaitUntil([&] { return FootprintOf(d.pid()).fds <= before.fds; }));
  // What the connections held goes as they close; the figures below are those of the first
  // reading that shows it, or of the last one after a generous wait.
  Footprint after;
  WaitUntil([&] {
    after = FootprintOf(d.pid());
    bool given_back = after.threads <= before.threads + 2;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    given_back = given_back && after.rssKb - before.rssKb <= 2048;
#endif
    return given_back;
  });
  EXPECT_LE(after.threads, before.threads + 2);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep what is freed; the plain one gives it back.
  EXPECT_LE(with.rssKb - before.rssKb, static_cast<long>(kFlood) * 4)
      << "kB for " << kFlood << " connections: more than 4 kB each";
  EXPECT_LE(after.rssKb - before.rssKb, 2048) << "kB kept after the flood";
#endif
  ::setrlimit(RLIMIT_NOFILE, &own);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, FtpLogInsAtAReloadAndAtTheStop) {
  auto upstream = net::Listener::Listen(dir_ / "up.sock");
  ASSERT_TRUE(upstream.has_value());
  Daemon d(Options(
      "cpanel_ftp_auth_in_timeout = 0\ncpanel_ftp_auth_out_socket = " + dir_ / "up.sock" + "\n"));
  ASSERT_TRUE(Started()) << d.Stderr();
  for (Ending step : kEndings) {
    SCOPED_TRACE(step.name);
    // One log-in still sending its message, one being relayed.
    auto slow = net::DialUnix(dir_ / "ftp.sock", 2s);
    ASSERT_TRUE(slow.has_value());
    ASSERT_TRUE((*slow)->Write("account:slow\n").has_value());
    auto relaying = net::DialUnix(dir_ / "ftp.sock", 2s);
    ASSERT_TRUE(relaying.has_value());
    ASSERT_TRUE((*relaying)->Write("account:bob\npassword:pw\npeer:192.0.2.1\nend\n").has_value());
    auto relayed = (*upstream)->Accept();
    ASSERT_TRUE(relayed.has_value());
    char buf[512];
    ASSERT_TRUE((*relayed)->Read(buf, sizeof buf).has_value());

    d.Signal(step.sig);
    // The slow one ends without a verdict; the relayed one gets its verdict.
    (*slow)->SetReadDeadline(Clock::now() + 5s);
    auto ended = (*slow)->Read(buf, sizeof buf);
    ASSERT_FALSE(ended.has_value());
    EXPECT_TRUE(IsEof(ended.error())) << ended.error().message();
    ASSERT_TRUE((*relayed)->Write("auth_ok:0\nend\n").has_value());
    (*relaying)->SetReadDeadline(Clock::now() + 5s);
    auto verdict = (*relaying)->Read(buf, sizeof buf);
    ASSERT_TRUE(verdict.has_value()) << verdict.error().message();
    EXPECT_EQ(std::string(buf, *verdict), "auth_ok:0\nend\n");
    if (step.sig == SIGHUP) {
      ASSERT_TRUE(Started(2));
    }
  }
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, AHungIplistDaemonCostsEveryCheckItsBoundInParallel) {
  // The daemon takes every query and answers none.
  IpListStub vexd(Vexd(), NotWhiteAfter([](const std::string&) { return -1ms; }));
  Daemon d(Options("", "1000"));
  ASSERT_TRUE(Started()) << d.Stderr();
  auto conns = Send(256);
  ASSERT_EQ(conns.size(), 256u);
  EXPECT_EQ(Replies(conns), 256) << "each decided as not white once its query ran out";
  EXPECT_EQ(vexd.queries(), 256);
  // One after another, each query would have been given up before the next was asked.
  EXPECT_EQ(vexd.mostHolding(), 256) << "the checks waited one after another";
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, AMissingIplistDaemonIsNotAskedAgainForASecond) {
  Daemon d(Options("", "1000"));
  ASSERT_TRUE(Started()) << d.Stderr();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(testsupport::Exchange(Sock(), Check("bob", "192.0.2.1")), kOK) << i;
  }
  // The error line goes through the logger's repeat limit.
  EXPECT_EQ(Count("level=error msg=\"failed to query vexd: dial unix " + Vexd() +
                  ": No such file or directory\""),
            1)
      << Log();
  // Started now, the daemon is not asked while the window lasts, and is asked after it.
  IpListStub vexd(Vexd(), NotWhiteAfter([](const std::string&) { return 0ms; }));
  ASSERT_EQ(testsupport::Exchange(Sock(), Check("bob", "192.0.2.1")), kOK);
  EXPECT_EQ(vexd.queries(), 0);
  // The daemon's own clock closes the window: checks until one asks again.
  EXPECT_TRUE(WaitUntil([&] {
    EXPECT_EQ(testsupport::Exchange(Sock(), Check("bob", "192.0.2.1")), kOK);
    return vexd.queries() > 0;
  }));
  EXPECT_EQ(vexd.queries(), 1);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

TEST_F(EngineTest, FtpLogInsHeldByAHungControlPanelLeaveModuleChecksAlone) {
  // The control panel takes each relayed log-in, reads it and never answers.
  auto upstream = net::Listener::Listen(dir_ / "up.sock", 4096);
  ASSERT_TRUE(upstream.has_value());
  std::mutex mu;
  std::vector<std::shared_ptr<net::Conn>> held;
  std::thread panel([&] {
    for (;;) {
      auto c = (*upstream)->Accept();
      if (!c) return;
      char buf[256];
      (*c)->SetReadDeadline(Clock::now() + 5s);
      if (!(*c)->Read(buf, sizeof buf)) continue;
      std::lock_guard lock(mu);
      held.push_back(*c);
    }
  });
  auto heldCount = [&] {
    std::lock_guard lock(mu);
    return held.size();
  };
  Daemon d(Options("cpanel_ftp_auth_out_socket = " + dir_ / "up.sock" + "\n"));
  ASSERT_TRUE(Started()) << d.Stderr();
  auto checks = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < 50; ++i) {
      EXPECT_EQ(testsupport::Exchange(Sock(), Check("bob", "192.0.2.1")), kOK) << i;
    }
    return Clock::now() - start;
  };
  const auto unloaded = checks();

  constexpr size_t kRelays = 300;
  std::vector<std::shared_ptr<net::Conn>> ftp;
  for (size_t i = 0; i < kRelays; ++i) {
    auto c = net::DialUnix(dir_ / "ftp.sock", 2s);
    ASSERT_TRUE(c.has_value()) << i;
    const std::string msg =
        "account:user" + std::to_string(i) + "\npassword:pw\npeer:192.0.2.7\nend\n";
    ASSERT_TRUE((*c)->Write(msg).has_value());
    ftp.push_back(*c);
  }
  // Every relay is under way, waiting on the control panel, before the checks are timed.
  EXPECT_TRUE(WaitUntil([&] { return heldCount() == kRelays; }, 20s)) << heldCount();
  const auto loaded = checks();
  EXPECT_LT(loaded, 3 * unloaded + 1s)
      << "unloaded " << std::chrono::duration<double>(unloaded).count() << " s, with " << kRelays
      << " relays held " << std::chrono::duration<double>(loaded).count() << " s";
  // The control panel goes away: every relay fails at once and the daemon stops promptly.
  (*upstream)->Close();
  panel.join();
  {
    std::lock_guard lock(mu);
    held.clear();
  }
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

}  // namespace
}  // namespace qv
