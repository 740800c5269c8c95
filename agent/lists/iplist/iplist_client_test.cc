#include "agent/lists/iplist/iplist_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/lists/iplist/vexdmessage/vexd.pb.h"
#include "platform/log/log.h"
#include "platform/loop/event_loop.h"
#include "platform/net/unix.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "tests/support/iplist_stub.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unbound.h"

namespace qv::agent::iplist {
namespace {

using namespace std::chrono_literals;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The worked example: the request for 192.0.2.10 and a reply that finds it white.
const std::string kRequestFor192_0_2_10 = Bytes({0x00, 0x0E, 0x0A, 0x0A, 0x31, 0x39, 0x32, 0x2E,
                                                 0x30, 0x2E, 0x32, 0x2E, 0x31, 0x30, 0x10, 0x01});
const std::string kWhiteReply = Bytes({0x00, 0x10, 0x0A, 0x0E, 0x0A, 0x0A, 0x31, 0x39, 0x32, 0x2E,
                                       0x30, 0x2E, 0x32, 0x2E, 0x31, 0x30, 0x10, 0x02});

std::string Frame(const std::string& body) {
  return Bytes({static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xff)}) + body;
}

std::string Reply(std::vector<std::pair<std::string, vexdmessage::IpCategory>> ips,
                  std::string error = {}) {
  vexdmessage::SearchIPResponse resp;
  for (auto& [ip, category] : ips) {
    vexdmessage::SearchIPResponse::FoundIP* f = resp.add_ips();
    f->set_ip(ip);
    f->set_category(category);
  }
  if (!error.empty()) resp.set_error(error);
  return Frame(resp.SerializeAsString());
}

// The IP-list daemon in a directory of its own: answers the query with `reply` and closes, or
// (silent) holds it unanswered until it goes.
class StubDaemon {
 public:
  explicit StubDaemon(std::string reply, bool silent = false)
      : stub_(path(), [reply = std::move(reply), silent](const std::string&) {
          return testsupport::IpListStub::Answer{reply, {}, silent};
        }) {}
  std::string path() const { return dir_.path() + "/iplist.sock"; }
  // The bytes of the request frame, once the exchange is over.
  std::string request() const {
    std::vector<std::string> frames = stub_.frames();
    return frames.empty() ? "" : frames.front();
  }

 private:
  testsupport::TempDir dir_;
  testsupport::IpListStub stub_;
};

// Each exchange test runs against both clients: the blocking Query and QueryOnLoop on a loop.
class IplistClientTest : public ::testing::TestWithParam<bool> {
 protected:
  // On a loop, `meanwhile` runs while the exchange is under way (a test moving the loop's
  // clock, `clock`).
  Result<bool> Ask(std::string_view ip, const std::string& path,
                   std::chrono::milliseconds timeout = kQueryTimeout,
                   const Clock& clock = RealClock(), const std::function<void()>& meanwhile = {}) {
    if (!GetParam()) return Query(ip, path, timeout);
    loop::EventLoop loop(clock);
    loop.Start();
    std::promise<Result<bool>> answer;
    loop.Post([&] {
      QueryOnLoop(loop, std::string(ip), path, timeout,
                  [&](Result<bool> r) { answer.set_value(std::move(r)); });
    });
    if (meanwhile) meanwhile();
    return answer.get_future().get();
  }
};
INSTANTIATE_TEST_SUITE_P(Clients, IplistClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnLoop" : "Blocking"; });

TEST_P(IplistClientTest, SendsTheDocumentedRequestBytes) {
  StubDaemon daemon(kWhiteReply);
  Result<bool> white = Ask("192.0.2.10", daemon.path());
  ASSERT_TRUE(white.has_value()) << white.error().message();
  EXPECT_TRUE(*white);
  EXPECT_EQ(daemon.request(), kRequestFor192_0_2_10);
}

TEST_P(IplistClientTest, Replies) {
  using vexdmessage::CATEGORY_BLACK;
  using vexdmessage::CATEGORY_GRAY;
  using vexdmessage::CATEGORY_NOT_FOUND;
  using vexdmessage::CATEGORY_WHITE;
  struct Case {
    std::string name;
    std::string reply;
    bool white;
    std::string error;  // empty: no error expected
  };
  const Case cases[] = {
      {"white", kWhiteReply, true, ""},
      {"black then white", Reply({{"192.0.2.10", CATEGORY_BLACK}, {"192.0.2.10", CATEGORY_WHITE}}),
       true, ""},
      {"white under another address", Reply({{"198.51.100.1", CATEGORY_WHITE}}), true, ""},
      {"black", Reply({{"192.0.2.10", CATEGORY_BLACK}}), false, ""},
      {"gray and not found",
       Reply({{"192.0.2.10", CATEGORY_GRAY}, {"192.0.2.10", CATEGORY_NOT_FOUND}}), false, ""},
      {"error beside a white entry", Reply({{"192.0.2.10", CATEGORY_WHITE}}, "busy"), false,
       "busy"},
      {"zero length", Bytes({0, 0}), false, ""},
      {"cut after the length", Bytes({0x00, 0x10}), false, "EOF"},
      {"cut inside the message", kWhiteReply.substr(0, 9), false, "unexpected EOF"},
      {"cut inside the length", Bytes({0x00}), false, "unexpected EOF"},
      {"entry without category", Frame(Bytes({0x0A, 0x03, 0x0A, 0x01, 0x31})), false,
       "decode vexd reply: missing required fields: ips[0].category"},
      {"not a message", Frame(Bytes({0xff, 0xff})), false,
       "decode vexd reply: invalid wire format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubDaemon daemon(c.reply);
    Result<bool> got = Ask("192.0.2.10", daemon.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.white);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
    // The same bytes fed straight to the decoder give the same answer.
    Result<bool> decoded = DecodeReply(c.reply);
    EXPECT_EQ(decoded.has_value(), got.has_value());
    if (!decoded) {
      EXPECT_EQ(decoded.error().message(), c.error);
    }
  }
}

TEST_P(IplistClientTest, EndOfStreamIsAnEofError) {
  StubDaemon daemon(Bytes({0x00, 0x10}));
  Result<bool> got = Ask("2001:db8::1", daemon.path());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsEof(got.error())) << got.error().message();
}

TEST_P(IplistClientTest, SilentDaemonIsBoundedByTheTimeout) {
  StubDaemon daemon("", /*silent=*/true);
  Result<bool> got = Fail(Error("not asked"));
  if (GetParam()) {
    // The exchange ends at its timer and not before: the clock moves only when told.
    ManualClock clock;
    const auto due = clock.Monotonic() + 200ms;
    got = Ask("192.0.2.10", daemon.path(), 200ms, clock, [&] {
      ASSERT_TRUE(clock.AwaitParkedAt(due));
      for (auto give_up = std::chrono::steady_clock::now() + 60s;
           daemon.request().empty() && std::chrono::steady_clock::now() < give_up;) {
        std::this_thread::sleep_for(1ms);
      }
      clock.Advance(199ms);
      ASSERT_TRUE(clock.AwaitParkedAt(due)) << "short of the bound the exchange waits on";
      clock.Advance(1ms);
    });
  } else {
    // The blocking client waits in the kernel, on real time.
    auto start = std::chrono::steady_clock::now();
    got = Ask("192.0.2.10", daemon.path(), 200ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s);
  }
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().timeout()) << got.error().message();
  EXPECT_EQ(got.error().message(), "read unix " + daemon.path() + ": i/o timeout");
}

TEST_P(IplistClientTest, NoDaemon) {
  testsupport::TempDir dir;
  std::string missing = dir.path() + "/missing.sock";
  Result<bool> got = Ask("192.0.2.10", missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().errnum(), ENOENT) << got.error().message();

  // A socket file nobody listens on any more.
  std::string stale = dir.path() + "/stale.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, stale.c_str(), stale.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  got = Ask("192.0.2.10", stale);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().errnum(), ECONNREFUSED) << got.error().message();
}

TEST_P(IplistClientTest, ADaemonWithAFullBacklogIsWaitedForWithinTheBound) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/full.sock";
  auto listener = net::Listener::Listen(path, /*backlog=*/0);
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  auto queued = net::DialUnix(path, 1s);  // takes the backlog's only place
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  Result<bool> got = Ask("192.0.2.10", path, 100ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().timeout()) << got.error().message();
  EXPECT_EQ(got.error().message(), "dial unix " + path + ": i/o timeout");
}

TEST(IplistSkipWindowTest, OnlyAMissingOrRefusingSocketOpensTheWindowForItsLength) {
  ManualClock clock;
  SkipWindow skip(clock, 100ms);
  skip.Observe(Fail(Error("read unix x: i/o timeout", kind::kTimeout, 0, true)));
  EXPECT_FALSE(skip.Skipped().has_value()) << "a slow daemon is asked again";
  skip.Observe(Fail(SystemError(ENOENT, "dial unix x")));
  auto skipped = skip.Skipped();
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->message(), "dial unix x: No such file or directory");
  clock.Advance(99ms);
  EXPECT_TRUE(skip.Skipped().has_value()) << "the window still open";
  clock.Advance(1ms);
  EXPECT_FALSE(skip.Skipped().has_value());
  skip.Observe(Fail(SystemError(ECONNREFUSED, "dial unix x")));
  EXPECT_TRUE(skip.Skipped().has_value());
}

TEST(IplistQueryTest, AddressIsCheckedBeforeAnyConnection) {
  // The socket does not exist, so an attempt to connect would fail differently.
  const std::string nowhere = "/nonexistent/iplist.sock";
  Result<bool> empty = Query("", nowhere);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_FALSE(*empty);
  for (std::string_view bad : {"host.example", "192.0.2.300", "192.0.2.10 ", "fe80::1%eth0"}) {
    Result<bool> got = Query(bad, nowhere);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(),
              "parse IP address \"" + std::string(bad) + "\": not an IPv4 or IPv6 address");
  }
}

// Keeps the trace lines of the process-wide logger.
class TraceCapture : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override { return {log::Level::kTrace}; }
  void Fire(log::Entry& entry) override {
    MutexLock lock(mu_);
    lines.push_back(entry.message);
  }
  Mutex mu_;
  std::vector<std::string> lines GUARDED_BY(mu_);
};

TEST_P(IplistClientTest, TraceLines) {
  auto capture = std::make_shared<TraceCapture>();
  log::Default().AddHook(capture);
  log::Level before = log::Default().level();
  log::Default().SetLevel(log::Level::kTrace);
  {
    StubDaemon daemon(kWhiteReply);
    EXPECT_TRUE(Ask("192.0.2.10", daemon.path()).value_or(false));
  }
  log::Default().SetLevel(before);
  MutexLock lock(capture->mu_);
  EXPECT_EQ(capture->lines,
            (std::vector<std::string>{"---[vexd]->> 192.0.2.10",
                                      "<--[vexd]---ips { ip: \"192.0.2.10\" category: "
                                      "CATEGORY_WHITE }"}));
}

}  // namespace
}  // namespace qv::agent::iplist
