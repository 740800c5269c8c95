/*
 * Tests the blocklist check against an unbound name server started for the suite, whose query
 * counts tell a cached answer from one that was asked for. Log lines are caught by a hook on the
 * process-wide logger, shared by the tests here, so leftovers are drained before lines are
 * counted. One table of cases runs both on a plain thread and on an event loop to hold the two to
 * the same behaviour. Cache lifetimes and report periods are stepped with a manual clock, while
 * look-ups that meet silence use real, mostly short time-outs.
 */
#include "agent/decision/rbl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/loop/event_loop.h"
#include "platform/sync/mutex.h"
#include "tests/support/unbound.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

// Keeps the entries of the process-wide logger whose message starts with a given prefix.
class LogCapture : public log::Hook {
 public:
  // The hook is added on first use and stays for the life of the process. Entries remain until a
  // test takes them, hence the Take("") calls that clear what earlier tests left.
  static LogCapture& Get() {
    static std::shared_ptr<LogCapture> hook = [] {
      auto h = std::make_shared<LogCapture>();
      log::Default().AddHook(h);
      return h;
    }();
    return *hook;
  }

  std::vector<log::Level> Levels() const override {
    return {log::Level::kError, log::Level::kWarn, log::Level::kInfo};
  }
  void Fire(log::Entry& entry) override {
    // The statistics task logs from its own thread, so entries can arrive while a test reads them.
    MutexLock lock(mu_);
    entries_.push_back(entry);
  }

  // Takes the captured entries that start with `prefix`; the others stay.
  std::vector<log::Entry> Take(std::string_view prefix) {
    MutexLock lock(mu_);
    std::vector<log::Entry> out, rest;
    for (log::Entry& e : entries_) {
      (e.message.starts_with(prefix) ? out : rest).push_back(std::move(e));
    }
    entries_ = std::move(rest);
    return out;
  }

 private:
  Mutex mu_;
  std::vector<log::Entry> entries_ GUARDED_BY(mu_);
};

// The name prefix a zone holds the address under. It comes from the function under test, which
// ReverseIPTest checks against literal names.
std::string Addr(std::string_view text) {
  std::array<uint8_t, 16> b{};
  std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), b.data()) == 1) return ReverseIP(std::span(b.data(), 4));
  EXPECT_EQ(inet_pton(AF_INET6, s.c_str(), b.data()), 1) << text;
  return ReverseIP(b);
}

TEST(ReverseIPTest, Table) {
  struct Case {
    std::vector<uint8_t> ip;
    std::string want;
  };
  // The second row is the first in IPv4-mapped form and must give the same name. The fifth has its
  // ff bytes at positions 8 and 9, not 10 and 11, so it stays IPv6. Three bytes are no address
  // length and give an empty name.
  const Case cases[] = {
      {{192, 0, 2, 10}, "10.2.0.192"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 10}, "10.2.0.192"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0"},
      {{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0xff, 0xff, 0, 0, 0, 0, 0, 0xab},
       "b.a.0.0.0.0.0.0.0.0.0.0.f.f.f.f.0.1.2.3.4.5.6.7.8.9.a.b.c.d.e.f"},
      {{1, 2, 3}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReverseIP(c.ip), c.want);
  }
  // 32 digits and 31 dots.
  EXPECT_EQ(ReverseIP(std::vector<uint8_t>(16, 0xab)).size(), 63u);
}

TEST(AccountRBLOutcomeTest, Table) {
  enum Counter { kSuccess, kTimeout, kErrors };
  struct Case {
    std::optional<Error> error;
    Counter counted;
  };
  // Kind, time-out flag and message ending decide together. ETIMEDOUT from a read is no DNS error
  // and counts as an error; "no such host: retry" does too, as the phrase is not at the end. The
  // wrapped time-out must keep its kind and flag.
  const Case cases[] = {
      {std::nullopt, kSuccess},
      {Error("lookup 10.2.0.192.zone on 127.0.0.1:53: no such host", dns::kDnsError), kSuccess},
      {Error("no such host"), kSuccess},
      {Error("lookup x on y: Timeout while contacting DNS servers", dns::kDnsError, 0, true),
       kTimeout},
      {Wrap(Error("i/o timeout", dns::kDnsError, 0, true), "zone"), kTimeout},
      // A time-out that is no DNS look-up's, and DNS failures of other kinds.
      {SystemError(ETIMEDOUT, "read"), kErrors},
      {Error("lookup x on y: Server refused query", dns::kDnsError), kErrors},
      {Error("no such host: retry"), kErrors},
  };
  LogCapture::Get().Take("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error->message() : "no error");
    RBLCheckStats stats;
    // Every row passes a listed result; the error alone picks the counter.
    AccountRBLOutcome(stats, RBLResult{true, c.error});
    EXPECT_EQ(stats.Success.load(), c.counted == kSuccess ? 1 : 0);
    EXPECT_EQ(stats.Timeout.load(), c.counted == kTimeout ? 1 : 0);
    EXPECT_EQ(stats.Errors.load(), c.counted == kErrors ? 1 : 0);
    // Taken in each round, so a line logged for one row is not counted for the next.
    std::vector<log::Entry> lines = LogCapture::Get().Take("RBL check");
    if (c.counted != kErrors) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::kError);
    EXPECT_EQ(lines[0].message, "RBL check: " + c.error->message());
    const log::Value* field = lines[0].Find("error");
    ASSERT_NE(field, nullptr);
    // The field carries the Error itself, not just its text.
    ASSERT_NE(field->get<Error>(), nullptr);
    EXPECT_EQ(field->get<Error>()->message(), c.error->message());
  }
}

// Blocklist zones served by unbound: zone-a.test lists 192.0.2.10 and 2001:db8::1 and has only
// a TXT record for 192.0.2.30; zone-b.test lists 192.0.2.10 and 192.0.2.20; refused.test
// refuses every query and slow.test never answers; zone-c.test lists 192.0.2.10 and never
// answers for 192.0.2.77.
class BlocklistTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string v6 = Addr("2001:db8::1");
    server_ = testsupport::Unbound::Start(
        "  local-zone: \"zone-a.test.\" static\n"
        "  local-data: \"10.2.0.192.zone-a.test. A 127.0.0.2\"\n"
        "  local-data: '10.2.0.192.zone-a.test. TXT \"listed by a\"'\n"
        "  local-data: \"" +
        v6 +
        ".zone-a.test. A 127.0.0.2\"\n"
        "  local-data: '30.2.0.192.zone-a.test. TXT \"text only\"'\n"
        "  local-zone: \"zone-b.test.\" static\n"
        "  local-data: \"10.2.0.192.zone-b.test. A 127.0.0.2\"\n"
        "  local-data: \"20.2.0.192.zone-b.test. A 127.0.0.3\"\n"
        "  local-zone: \"refused.test.\" refuse\n"
        "  local-zone: \"slow.test.\" deny\n"
        "  local-zone: \"zone-c.test.\" static\n"
        "  local-data: \"10.2.0.192.zone-c.test. A 127.0.0.2\"\n"
        "  local-zone: \"77.2.0.192.zone-c.test.\" deny\n");
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // Skipping here keeps the test body from running, so the bodies use server_ without checking
    // it.
    if (!server_) GTEST_SKIP() << "no DNS server";
    LogCapture::Get().Take("");
  }

  // Counts since the server started, not since the test began. A test compares with an earlier
  // count or uses an address that no other test asks that zone about.
  static int Queries(std::string_view ip, std::string_view zone) {
    return server_->QueriesFor(Addr(ip) + "." + std::string(zone));
  }

  // Caching is on. Listed entries live 600 s and the others 60 s, so a test can step past one
  // lifetime without reaching the other.
  RBLConfig Config(std::vector<std::string> zones) const {
    return RBLConfig{.ResolverAddr = server_->addr(),
                     .RBLServers = std::move(zones),
                     .RequestTimeout = 5s,
                     .CacheInRBLTimeout = 600s,
                     .CacheNotInRBLTimeout = 60s,
                     .CacheErrorTimeout = 60s,
                     .CacheSize = 1000};
  }

  static inline std::unique_ptr<testsupport::Unbound> server_;
};

enum class Failure { kNone, kNotFound, kTimeout, kOther };

// Not-found is known by its message, a time-out by its flag; anything else is kOther.
Failure Classify(const RBLResult& r) {
  if (!r.error) return Failure::kNone;
  if (r.error->message().ends_with("no such host")) return Failure::kNotFound;
  if (r.error->timeout()) return Failure::kTimeout;
  return Failure::kOther;
}

TEST_F(BlocklistTest, CheckRBLAsksZonesInOrder) {
  // Two tries of 250 ms give up on a silent zone long before the 20 s deadline of the rows that
  // use them, which leaves time for the next zone.
  const dns::ResolverOptions quick_attempts{.attempt_timeout = 250ms, .attempts = 2};
  struct Case {
    std::vector<std::string> zones;
    std::string ip;
    bool listed;
    Failure failure;
    std::chrono::nanoseconds timeout = 5s;
    dns::ResolverOptions options = {};
  };
  // With two failing zones the last error is returned: refused.test then zone-a.test gives
  // not-found, and the reverse order gives the refusal.
  const Case cases[] = {
      {{"zone-a.test"}, "192.0.2.10", true, Failure::kNone},
      {{"zone-a.test"}, "2001:db8::1", true, Failure::kNone},
      {{"zone-a.test"}, "::ffff:192.0.2.10", true, Failure::kNone},
      {{"zone-a.test"}, "192.0.2.99", false, Failure::kNotFound},
      {{"zone-a.test"}, "192.0.2.30", false, Failure::kNotFound},  // TXT, no address
      {{"zone-a.test", "zone-b.test"}, "192.0.2.20", true, Failure::kNone},
      {{"zone-a.test"}, "::1", false, Failure::kNotFound},  // asked like any address
      {{"zone-a.test"}, "127.0.0.1", false, Failure::kNone},
      {{"zone-a.test"}, "", false, Failure::kNone},
      {{"zone-a.test"}, "host.example", false, Failure::kNone},
      {{}, "192.0.2.10", false, Failure::kNone},
      {{"refused.test"}, "192.0.2.10", false, Failure::kOther},
      {{"refused.test", "zone-a.test"}, "192.0.2.99", false, Failure::kNotFound},
      {{"zone-a.test", "refused.test"}, "192.0.2.99", false, Failure::kOther},
      {{"zone-a.test", "slow.test"}, "192.0.2.99", false, Failure::kTimeout, 300ms},
      // The silent zone takes the whole deadline, and the next zone fails at once.
      {{"slow.test", "zone-a.test"}, "192.0.2.99", false, Failure::kTimeout, 300ms},
      // The silent zone gives up after its tries, and the next zone still answers.
      {{"slow.test", "zone-a.test"}, "192.0.2.99", false, Failure::kNotFound, 20s, quick_attempts},
      {{"slow.test", "zone-a.test"}, "192.0.2.10", true, Failure::kNone, 20s, quick_attempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ip << " in " << testing::PrintToString(c.zones));
    RBLResult r = CheckRBL(server_->addr(), c.zones, c.ip, c.timeout, c.options);
    EXPECT_EQ(r.listed, c.listed);
    EXPECT_EQ(Classify(r), c.failure) << (r.error ? r.error->message() : "no error");
    if (c.failure == Failure::kNotFound) {
      EXPECT_EQ(r.error->kind(), dns::kDnsError);
      // The failure comes from the last zone, so its message must hold that zone's name under the
      // reversed address.
      EXPECT_NE(r.error->message().find(Addr(c.ip) + "." + c.zones.back()), std::string::npos)
          << r.error->message();
    }
    if (c.failure == Failure::kTimeout) {
      EXPECT_EQ(r.error->kind(), dns::kDnsError);
    }
  }
  EXPECT_EQ(Queries("127.0.0.1", "zone-a.test"), 0);
}

TEST_F(BlocklistTest, FirstListingZoneEndsTheCheck) {
  int a = Queries("192.0.2.10", "zone-a.test");
  RBLResult r = CheckRBL(server_->addr(), {"zone-a.test", "zone-b.test"}, "192.0.2.10", 5s);
  EXPECT_TRUE(r.listed);
  EXPECT_GT(Queries("192.0.2.10", "zone-a.test"), a);
  EXPECT_EQ(Queries("192.0.2.10", "zone-b.test"), 0);
}

TEST_F(BlocklistTest, SilentNameServerIsATimeout) {
  testsupport::SilentDnsServer silent;
  // Both zones share the 300 ms. The first uses them up, and the second then fails with a time-out
  // as well.
  RBLResult r = CheckRBL(silent.addr(), {"zone-a.test", "zone-b.test"}, "192.0.2.10", 300ms);
  EXPECT_FALSE(r.listed);
  ASSERT_EQ(Classify(r), Failure::kTimeout) << (r.error ? r.error->message() : "no error");
  RBLCheckStats stats;
  AccountRBLOutcome(stats, r);
  EXPECT_EQ(stats.Timeout.load(), 1);
  // A time-out is counted without a log line of its own.
  EXPECT_TRUE(LogCapture::Get().Take("RBL check").empty());
}

// The metrics' observer hears each zone a check asks, in order, and nothing for a cached answer.
TEST_F(BlocklistTest, EveryZoneLookUpIsObserved) {
  ManualClock clock;
  std::vector<std::pair<std::string, ZoneOutcome>> seen;
  Mutex mu;
  RBLConfig cfg = Config({"zone-a.test", "zone-b.test", "refused.test"});
  cfg.OnZone = [&](const std::string& zone, ZoneOutcome outcome) {
    MutexLock held(mu);
    seen.emplace_back(zone, outcome);
  };
  std::unique_ptr<RBL> rbl = NewRBL(std::move(cfg), clock);
  using Seen = std::vector<std::pair<std::string, ZoneOutcome>>;
  auto take = [&] {
    MutexLock held(mu);
    // Empties the list while reading it, so each expectation sees only the zones asked since the
    // last one.
    return std::exchange(seen, {});
  };
  // zone-a.test does not have the name and zone-b.test lists it, so refused.test is not reached.
  EXPECT_TRUE(rbl->Check("192.0.2.20").listed);
  EXPECT_EQ(take(), (Seen{{"zone-a.test", ZoneOutcome::kNotListed},
                          {"zone-b.test", ZoneOutcome::kListed}}));
  EXPECT_FALSE(rbl->Check("192.0.2.97").listed);
  EXPECT_EQ(take(), (Seen{{"zone-a.test", ZoneOutcome::kNotListed},
                          {"zone-b.test", ZoneOutcome::kNotListed},
                          {"refused.test", ZoneOutcome::kError}}));
  // The clock has not moved, so the listed entry of the first check still answers.
  rbl->Check("192.0.2.20");
  EXPECT_TRUE(take().empty());
}

TEST_F(BlocklistTest, CachedAnswersKeepTheirLifetimes) {
  ManualClock clock;
  std::unique_ptr<RBL> rbl = NewRBL(Config({"zone-a.test"}), clock);
  int not_listed = Queries("192.0.2.98", "zone-a.test");
  int listed = Queries("192.0.2.10", "zone-a.test");

  for (int i = 0; i < 3; ++i) {
    RBLResult r = rbl->Check("192.0.2.98");
    EXPECT_FALSE(r.listed);
    // The not-found error is dropped when the entry is made, so even the first check, which does
    // ask, returns none.
    EXPECT_FALSE(r.error.has_value());
    EXPECT_TRUE(rbl->Check("192.0.2.10").listed);
  }
  EXPECT_EQ(Queries("192.0.2.98", "zone-a.test"), not_listed + 2);  // A and AAAA once
  // Measured rather than fixed, because a listed name costs a TXT look-up on top of the address
  // queries.
  int listed_once = Queries("192.0.2.10", "zone-a.test") - listed;
  EXPECT_GE(listed_once, 1);

  // At exactly 60 s the not-listed entry has expired and costs two more queries, while the listed
  // one, good for 600 s, still answers.
  clock.Advance(60s);
  rbl->Check("192.0.2.98");
  rbl->Check("192.0.2.10");
  EXPECT_EQ(Queries("192.0.2.98", "zone-a.test"), not_listed + 4);
  EXPECT_EQ(Queries("192.0.2.10", "zone-a.test"), listed + listed_once);

  // 60 + 540 = 600 s, so the listed entry has now expired too.
  clock.Advance(540s);
  EXPECT_TRUE(rbl->Check("192.0.2.10").listed);
  EXPECT_EQ(Queries("192.0.2.10", "zone-a.test"), listed + 2 * listed_once);
}

TEST_F(BlocklistTest, CachedFailureIsReportedOncePerLifetime) {
  ManualClock clock;
  // The logger's repeat limit runs on the same clock, so the second report is not a repeat.
  struct LoggerClock {
    explicit LoggerClock(const Clock* c) { log::Default().SetClock(c); }
    // `loggerClock` is declared after `clock` and so destroyed before it, which gives the logger
    // the real clock back while the manual one still exists.
    ~LoggerClock() { log::Default().SetClock(&RealClock()); }
  } loggerClock(&clock);
  std::unique_ptr<RBL> rbl = NewRBL(Config({"refused.test"}), clock);
  RBLCheckStats stats;
  auto check = [&] {
    RBLResult r = rbl->Check("192.0.2.10");
    EXPECT_FALSE(r.listed);
    AccountRBLOutcome(stats, r);
    return r;
  };
  // The first check asks and gets the failure. Up to 59 s the cached one answers with its error
  // withheld; at 60 s it has expired, and the new failure is reported again.
  EXPECT_EQ(Classify(check()), Failure::kOther);
  EXPECT_EQ(Classify(check()), Failure::kNone);
  EXPECT_EQ(Classify(check()), Failure::kNone);
  clock.Advance(59s);
  EXPECT_EQ(Classify(check()), Failure::kNone);
  clock.Advance(1s);
  EXPECT_EQ(Classify(check()), Failure::kOther);
  // Five checks: two reported failures, and three withheld ones that count as successes.
  EXPECT_EQ(stats.Errors.load(), 2);
  EXPECT_EQ(stats.Success.load(), 3);
  EXPECT_EQ(LogCapture::Get().Take("RBL check: ").size(), 2u);
}

TEST_F(BlocklistTest, WithoutCacheEveryCheckAsksAndNotFoundReachesTheCaller) {
  RBLConfig no_size = Config({"zone-a.test"});
  no_size.CacheSize = 0;
  RBLConfig no_ttl = Config({"zone-a.test"});
  no_ttl.CacheInRBLTimeout = 0s;
  // Either setting alone turns the cache off.
  for (const RBLConfig& cfg : {no_size, no_ttl}) {
    std::unique_ptr<RBL> rbl = NewRBL(cfg);
    int before = Queries("192.0.2.97", "zone-a.test");
    RBLCheckStats stats;
    for (int i = 0; i < 2; ++i) {
      RBLResult r = rbl->Check("192.0.2.97");
      // With no entry made, not-found reaches the caller as an error, yet it is still counted as a
      // success below.
      EXPECT_EQ(Classify(r), Failure::kNotFound);
      AccountRBLOutcome(stats, r);
    }
    // Two checks with an A and an AAAA query each.
    EXPECT_EQ(Queries("192.0.2.97", "zone-a.test"), before + 4);
    EXPECT_EQ(stats.Success.load(), 2);
    EXPECT_TRUE(LogCapture::Get().Take("RBL check").empty());
  }
}

TEST_F(BlocklistTest, ConcurrentChecksShareOneExchange) {
  std::unique_ptr<RBL> rbl = NewRBL(Config({"zone-a.test"}));
  std::unique_ptr<RBL> refused = NewRBL(Config({"refused.test"}));
  constexpr int kThreads = 16;
  std::vector<RBLResult> plain(kThreads), failed(kThreads);
  {
    // The threads are joined at the end of this block, so the results are read after all are
    // written. Each thread writes only its own slots.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        plain[i] = rbl->Check("192.0.2.96");
        failed[i] = refused->Check("192.0.2.95");
      });
    }
  }
  // One A and one AAAA query for sixteen checks: callers that miss on the same address share one
  // load. The count is absolute, so this address must stay unused for zone-a.test elsewhere.
  EXPECT_EQ(Queries("192.0.2.96", "zone-a.test"), 2);
  int reported = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(plain[i].listed);
    EXPECT_FALSE(plain[i].error.has_value());
    EXPECT_FALSE(failed[i].listed);
    reported += failed[i].error.has_value();
  }
  // The threads share one failed entry, whose flag lets a single caller have the error.
  EXPECT_EQ(reported, 1);
}

// One checker, one zone: while a check waits on a name the server does not answer, another
// address's check goes to DNS and comes back at once.
TEST_F(BlocklistTest, ASlowLookupDelaysNoOtherCheck) {
  RBLConfig cfg = Config({"zone-c.test"});
  cfg.RequestTimeout = 3s;
  std::unique_ptr<RBL> rbl = NewRBL(cfg);
  std::atomic<bool> slowDone{false};
  std::jthread slow([&] {
    RBLResult r = rbl->Check("192.0.2.77");
    EXPECT_EQ(Classify(r), Failure::kTimeout) << (r.error ? r.error->message() : "no error");
    slowDone = true;
  });
  // Waits until the server has seen the slow query, so the slow check is under way before the
  // others start. The one-second limit keeps a look-up that never goes out from hanging the test.
  for (auto give_up = std::chrono::steady_clock::now() + 1s;
       Queries("192.0.2.77", "zone-c.test") == 0 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(rbl->Check("192.0.2.10").listed);
  RBLResult notListed = rbl->Check("192.0.2.11");
  EXPECT_EQ(Classify(notListed), Failure::kNone);
  // Had the quick checks waited for the slow one, it would have finished and set the flag.
  EXPECT_FALSE(slowDone.load()) << "both answered while the slow check still waits";
}

// Runs checks on an event loop with a resolver of its own, as a serving loop does, on `clock`.
class LoopChecker {
 public:
  // The resolver is opened, used and destroyed on the loop's thread. The constructor waits for the
  // opening, so a check can follow at once.
  explicit LoopChecker(const std::string& server, const Clock& clock = RealClock()) : loop_(clock) {
    loop_.Start();
    OnLoop([&] {
      auto r = dns::LoopResolver::Open(loop_, server);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      resolver_ = std::move(*r);
    });
  }
  ~LoopChecker() {
    OnLoop([&] { resolver_.reset(); });
  }
  LoopChecker(const LoopChecker&) = delete;
  LoopChecker& operator=(const LoopChecker&) = delete;
  // Blocks until the loop has answered, so it must not be called on the loop's own thread, where
  // the answer could then never run.
  RBLResult Check(RBL& rbl, const std::string& ip) {
    std::promise<RBLResult> answer;
    Start(rbl, ip, [&](RBLResult r) { answer.set_value(r); });
    return answer.get_future().get();
  }
  // Returns without waiting for the check. `rbl` is held by reference and must stay alive until
  // `done` has run.
  void Start(RBL& rbl, const std::string& ip, std::function<void(RBLResult)> done) {
    loop_.Post([this, &rbl, ip, done = std::move(done)] { rbl.CheckOnLoop(*resolver_, ip, done); });
  }
  // On the loop.
  void CloseResolver() { resolver_.reset(); }
  // Waiting for the task keeps `fn` and `done`, both captured by reference, alive while it runs.
  // Called on the loop's thread it would wait for itself.
  void OnLoop(const std::function<void()>& fn) {
    std::promise<void> done;
    loop_.Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  loop::EventLoop loop_;
  std::unique_ptr<dns::LoopResolver> resolver_;
};

// A check driven by a loop answers, observes and caches exactly as a check on a thread does.
TEST_F(BlocklistTest, ACheckOnALoopAnswersAsACheckOnAThread) {
  struct Case {
    std::vector<std::string> zones;
    std::string ip;
    std::chrono::nanoseconds timeout = 5s;
  };
  const Case cases[] = {
      {{"zone-a.test"}, "192.0.2.10"},
      {{"zone-a.test"}, "2001:db8::1"},
      {{"zone-a.test"}, "192.0.2.99"},
      {{"zone-a.test"}, "192.0.2.30"},
      {{"zone-a.test", "zone-b.test"}, "192.0.2.20"},
      {{"zone-a.test"}, "127.0.0.1"},
      {{"zone-a.test"}, ""},
      {{"zone-a.test"}, "host.example"},
      {{}, "192.0.2.10"},
      {{"refused.test"}, "192.0.2.10"},
      {{"refused.test", "zone-a.test"}, "192.0.2.99"},
      {{"zone-a.test", "slow.test"}, "192.0.2.99", 300ms},
      {{"slow.test", "zone-a.test"}, "192.0.2.99", 300ms},
  };
  LoopChecker onLoop(server_->addr());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ip << " in " << testing::PrintToString(c.zones));
    using Seen = std::vector<std::pair<std::string, ZoneOutcome>>;
    Seen seen[2];
    RBLResult r[2];
    // Round 0 checks on this thread, round 1 on the loop. Each has a fresh checker without a
    // cache, so the second asks the zones as well.
    for (int i = 0; i < 2; ++i) {
      RBLConfig cfg = Config(c.zones);
      cfg.RequestTimeout = c.timeout;
      cfg.CacheSize = 0;
      // In round 1 this runs on the loop's thread. The answer is handed over through a future
      // afterwards, so reading `seen` needs no lock.
      cfg.OnZone = [&seen, i](const std::string& zone, ZoneOutcome o) {
        seen[i].emplace_back(zone, o);
      };
      std::unique_ptr<RBL> rbl = NewRBL(std::move(cfg));
      r[i] = i == 0 ? rbl->Check(c.ip) : onLoop.Check(*rbl, c.ip);
    }
    EXPECT_EQ(r[1].listed, r[0].listed);
    EXPECT_EQ(Classify(r[1]), Classify(r[0])) << (r[1].error ? r[1].error->message() : "");
    if (r[0].error && r[1].error) {
      // Equal texts show that both walks ended with the same failure.
      EXPECT_EQ(r[1].error->message(), r[0].error->message());
    }
    EXPECT_EQ(seen[1], seen[0]);
  }

  // Cached: the second check asks nothing, and a failure reaches its first caller only.
  std::unique_ptr<RBL> rbl = NewRBL(Config({"zone-a.test"}));
  std::unique_ptr<RBL> refused = NewRBL(Config({"refused.test"}));
  int before = Queries("192.0.2.94", "zone-a.test");
  EXPECT_FALSE(rbl->AnsweredWithoutAsking("192.0.2.94"));
  EXPECT_EQ(Classify(onLoop.Check(*rbl, "192.0.2.94")), Failure::kNone);
  EXPECT_TRUE(rbl->AnsweredWithoutAsking("192.0.2.94"));
  // Found on this thread after the loop stored it: one cache serves both ways, and the server has
  // seen only the two queries of the first check.
  EXPECT_EQ(Classify(rbl->Check("192.0.2.94")), Failure::kNone);
  EXPECT_EQ(Queries("192.0.2.94", "zone-a.test"), before + 2);
  EXPECT_EQ(Classify(onLoop.Check(*refused, "192.0.2.93")), Failure::kOther);
  EXPECT_EQ(Classify(onLoop.Check(*refused, "192.0.2.93")), Failure::kNone);
}

// A check still waiting when its loop's resolver goes is answered then: not listed, with an
// error, once.
TEST_F(BlocklistTest, ACheckOnALoopEndsWithItsResolver) {
  RBLConfig cfg = Config({"slow.test"});
  cfg.RequestTimeout = 30s;
  std::unique_ptr<RBL> rbl = NewRBL(std::move(cfg));
  // The loop's clock never reaches the check's deadline: only the resolver's end can answer it.
  ManualClock clock;
  LoopChecker onLoop(server_->addr(), clock);
  std::promise<RBLResult> answer;
  std::atomic<int> calls{0};
  const int before = Queries("192.0.2.92", "slow.test");
  const auto start = std::chrono::steady_clock::now();
  onLoop.Start(*rbl, "192.0.2.92", [&](RBLResult r) {
    // A promise throws when set twice. The counter prevents that and lets the last line of the
    // test catch a repeated answer.
    if (calls++ == 0) answer.set_value(r);
  });
  // The query must have gone out before the resolver is closed, or no check would be waiting on
  // it.
  for (auto give_up = start + 2s; Queries("192.0.2.92", "slow.test") == before &&
                                  std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
  }
  onLoop.OnLoop([&] { onLoop.CloseResolver(); });
  auto got = answer.get_future();
  ASSERT_EQ(got.wait_for(60s), std::future_status::ready);
  RBLResult r = got.get();
  EXPECT_FALSE(r.listed);
  EXPECT_TRUE(r.error.has_value());
  // One more trip through the loop gives a second answer the chance to arrive before the calls are
  // counted.
  onLoop.OnLoop([] {});
  EXPECT_EQ(calls.load(), 1);
}

class RBLStatsLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Get().Take(""); }
  static std::vector<log::Entry> Reports() {
    return LogCapture::Get().Take("RBL Check requests stats");
  }
};

TEST_F(RBLStatsLoggerTest, StopReportsThePartialPeriod) {
  RBLCheckStats stats;
  // With a period of an hour, it is Stop that brings out the report. Growth is measured from zero,
  // so it does not matter whether the counts below land before or after the task starts.
  RBLStatsLogger logger(stats, {}, RealClock(), 1h);
  stats.Success += 2;
  stats.Timeout += 1;
  logger.Stop();
  std::vector<log::Entry> got = Reports();
  ASSERT_EQ(got.size(), 1u);
  const log::Entry& e = got[0];
  EXPECT_EQ(e.level, log::Level::kWarn);
  EXPECT_EQ(e.message, "RBL Check requests stats: success=2 timeout=1 errors=0");
  ASSERT_NE(e.Find("fingerprint"), nullptr);
  EXPECT_EQ(*e.Find("fingerprint")->get<log::Value::Strings>(),
            log::Value::Strings{"RBLCheckStatsHasErrors"});
  EXPECT_EQ(*e.Find("success")->get<int64_t>(), 2);
  EXPECT_EQ(*e.Find("timeout")->get<int64_t>(), 1);
  EXPECT_EQ(*e.Find("errors")->get<int64_t>(), 0);
  // The thread is already joined, so a second Stop adds no report.
  logger.Stop();
  EXPECT_TRUE(Reports().empty());
}

TEST_F(RBLStatsLoggerTest, OnlySuccessesLogNothing) {
  RBLCheckStats stats;
  stats.Success += 5;
  RBLStatsLogger logger(stats, {}, RealClock(), 1h);
  // Stop still causes a last round, but growth of successes alone gives no line.
  logger.Stop();
  EXPECT_TRUE(Reports().empty());
}

TEST_F(RBLStatsLoggerTest, EachPeriodReportsItsGrowth) {
  RBLCheckStats stats;
  ManualClock clock;
  const auto start = clock.Monotonic();
  RBLStatsLogger logger(stats, {}, clock, 5min);
  // Moves the clock through one period; the report is out once the task waits for the next.
  auto period = [&](int n) {
    // The task must be waiting for this period's end before the clock moves, or it would set its
    // deadline from the later time. Once it waits for the next one, the report has been logged.
    EXPECT_TRUE(clock.AwaitParkedAt(start + n * 5min));
    clock.Advance(5min);
    EXPECT_TRUE(clock.AwaitParkedAt(start + (n + 1) * 5min));
    return Reports();
  };
  stats.Timeout += 1;
  ASSERT_TRUE(clock.AwaitParkedAt(start + 5min));
  EXPECT_TRUE(Reports().empty()) << "nothing before the period ends";
  std::vector<log::Entry> first = period(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].message, "RBL Check requests stats: success=0 timeout=1 errors=0");
  // The time-out of the first period is now in the previous values: growth is 1 - 1 = 0.
  EXPECT_TRUE(period(2).empty()) << "a period without growth";
  stats.Errors += 2;
  std::vector<log::Entry> second = period(3);
  ASSERT_EQ(second.size(), 1u);
  // The time-out counter still stands at 1; the line shows growth, not totals.
  EXPECT_EQ(second[0].message, "RBL Check requests stats: success=0 timeout=0 errors=2");
  logger.Stop();
}

TEST_F(RBLStatsLoggerTest, StopReturnsWhenTheTaskHasEnded) {
  RBLCheckStats stats;
  stats.Errors += 1;
  // A guard that absorbed the body's failure: the task is gone before any stop message.
  RBLStatsLogger logger(
      stats, [](const std::function<void()>&) {}, RealClock(), 1h);
  // The guard returns without running the body, so the thread simply ends and the join cannot
  // block. The counted error goes unreported, because only the body logs.
  logger.Stop();
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
}  // namespace qv::agent
