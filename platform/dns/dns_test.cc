/*
 * Runs the blocking resolver and the event loop's resolver against a local Unbound server shared
 * by the suite, and against servers that stay silent. The tests cover answers, the kinds and texts
 * of errors, deadlines, name server addresses and the reuse of channels. The blocking resolver is
 * measured in real time; the loop's look-ups take their deadlines from a ManualClock, so a
 * time-out there comes only when the test advances it. The last test uses the blocking resolver as
 * the reference for the loop's answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns/resolver.h"
#include "tests/support/unbound.h"

namespace qv::dns {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The zone types decide how a look-up fails: `static` answers NXDOMAIN for a name without data
    // and an empty answer for a missing type, `refuse` answers REFUSED, and `deny` drops the
    // query, so the client hears nothing.
    server_ = testsupport::Unbound::Start(
        "  local-zone: \"dns.test.\" static\n"
        "  local-data: \"v4.dns.test. A 192.0.2.1\"\n"
        "  local-data: \"v6.dns.test. AAAA 2001:db8::5\"\n"
        "  local-data: \"both.dns.test. A 192.0.2.2\"\n"
        "  local-data: \"both.dns.test. AAAA 2001:db8::6\"\n"
        "  local-data: 'txt.dns.test. TXT \"hello \" \"world\"'\n"
        "  local-zone: \"refused.test.\" refuse\n"
        "  local-zone: \"silent.test.\" deny\n");
  }
  static void TearDownTestSuite() { server_.reset(); }

  // A skip in SetUp keeps the test body from running, so the bodies use server_ without a null
  // check.
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "no DNS server";
  }

  static SteadyClock::time_point Soon() { return SteadyClock::now() + 10s; }

  static inline std::unique_ptr<testsupport::Unbound> server_;
};

enum class Outcome { kFound, kNotFound, kOther };

TEST_F(ResolverTest, LookupHost) {
  struct Case {
    std::string name;
    Outcome outcome;
    std::vector<std::string> addrs;
  };
  const Case cases[] = {
      {"v4.dns.test", Outcome::kFound, {"192.0.2.1"}},
      {"v6.dns.test", Outcome::kFound, {"2001:db8::5"}},
      {"both.dns.test", Outcome::kFound, {"192.0.2.2", "2001:db8::6"}},
      {"missing.dns.test", Outcome::kNotFound, {}},  // NXDOMAIN
      {"txt.dns.test", Outcome::kNotFound, {}},      // the name exists, without addresses
      {"x.refused.test", Outcome::kOther, {}},
  };
  Resolver r(server_->addr());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::string>> got = r.LookupHost(c.name, Soon());
    if (c.outcome == Outcome::kFound) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      std::vector<std::string> addrs = *got;
      // Sorted so that the order of the A and AAAA results is no part of the test; the expected
      // lists are in string order.
      std::sort(addrs.begin(), addrs.end());
      EXPECT_EQ(addrs, c.addrs);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const Error& err = got.error();
    EXPECT_EQ(err.kind(), kDnsError);
    EXPECT_FALSE(err.timeout());
    EXPECT_EQ(IsNotFound(err), c.outcome == Outcome::kNotFound);
    // A missing name and a name without addresses must read the same to the caller, although
    // c-ares reports them with different statuses.
    if (c.outcome == Outcome::kNotFound) {
      EXPECT_EQ(err.message(), "lookup " + c.name + " on " + server_->addr() + ": no such host");
    } else {
      EXPECT_FALSE(err.message().ends_with("no such host")) << err.message();
    }
  }
}

TEST_F(ResolverTest, LookupTXTJoinsTheStringsOfARecord) {
  Resolver r(server_->addr());
  Result<std::vector<std::string>> got = r.LookupTXT("txt.dns.test", Soon());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The record holds two strings, and they are joined without a separator: the space comes from
  // the end of "hello ". One record gives one entry.
  EXPECT_EQ(*got, std::vector<std::string>{"hello world"});

  got = r.LookupTXT("v4.dns.test", Soon());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotFound(got.error())) << got.error().message();
}

TEST_F(ResolverTest, SilentServerEndsInATimeoutAtTheDeadline) {
  testsupport::SilentDnsServer silent;
  Resolver r(silent.addr());
  auto start = SteadyClock::now();
  // The query is cancelled at the deadline, and that cancellation must be reported as a time-out.
  // The deadline is counted from `start`, so the lower bound on `took` needs no tolerance.
  Result<std::vector<std::string>> got = r.LookupHost("v4.dns.test", start + 300ms);
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().timeout()) << got.error().message();
  EXPECT_EQ(got.error().kind(), kDnsError);
  EXPECT_FALSE(IsNotFound(got.error()));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST_F(ResolverTest, AttemptLimitEndsBeforeTheDeadline) {
  testsupport::SilentDnsServer silent;
  // One attempt of 100 ms lets c-ares give up by itself, far ahead of the 60 s deadline. The 30 s
  // bound below tells the two apart even on a slow machine.
  Resolver r(silent.addr(), {.attempt_timeout = 100ms, .attempts = 1});
  auto start = SteadyClock::now();
  Result<std::vector<std::string>> got = r.LookupHost("v4.dns.test", start + 60s);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().timeout()) << got.error().message();
  EXPECT_LT(SteadyClock::now() - start, 30s);
}

TEST_F(ResolverTest, PassedDeadlineAsksNothing) {
  Resolver r(server_->addr());
  // The server's log also holds the queries of earlier tests, so only the difference counts.
  int before = server_->QueriesFor("v4.dns.test", "A");
  // The deadline has been reached by the time the look-up compares it with the clock, so it fails
  // before a query is sent.
  Result<std::vector<std::string>> got = r.LookupHost("late.dns.test", SteadyClock::now());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().timeout()) << got.error().message();
  // A later query proves the log is written before the answer goes out.
  ASSERT_TRUE(r.LookupHost("v4.dns.test", Soon()).has_value());
  EXPECT_EQ(server_->QueriesFor("late.dns.test"), 0);
  EXPECT_EQ(server_->QueriesFor("v4.dns.test", "A"), before + 1);
}

TEST_F(ResolverTest, NameServerAddressForms) {
  std::string port = std::to_string(server_->port());
  for (const std::string& ok : {"127.0.0.1:" + port, "[127.0.0.1]:" + port}) {
    Result<std::vector<std::string>> got = Resolver(ok).LookupHost("v4.dns.test", Soon());
    EXPECT_TRUE(got.has_value()) << ok << ": " << got.error().message();
  }
  // The constructor accepts these, and the look-up reports them. Among the cases are a missing
  // port, ports outside 1 to 65535, a port with trailing text, an unclosed bracket, text other
  // than a port after the bracket, and several colons that form no IPv6 address.
  for (const std::string bad : {"", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:53x",
                                "[::1", "[::1]x", "1:2:zz"}) {
    Result<std::vector<std::string>> got = Resolver(bad).LookupHost("v4.dns.test", Soon());
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(),
              "lookup v4.dns.test on " + bad + ": invalid name server address");
    EXPECT_FALSE(got.error().timeout());
  }
}

// Channels outlive look-ups: one after another they share one channel; a look-up that waits on
// a name the server never answers holds its own, and another look-up meanwhile gets a channel
// of its own and its answer at once.
TEST_F(ResolverTest, LookupsKeepChannelsAndNeverWaitForEachOther) {
  Resolver r(server_->addr());
  // Each look-up gives its channel back before it returns, so the next one finds it idle and opens
  // none.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.LookupHost("v4.dns.test", Soon()).has_value());
  EXPECT_EQ(r.ChannelsOpened(), 1u);

  std::atomic<bool> slowDone{false};
  // Declared after `r` and slowDone, so its destructor joins the thread while both still exist.
  std::jthread slow([&] {
    Result<std::vector<std::string>> got = r.LookupHost("x.silent.test", SteadyClock::now() + 3s);
    EXPECT_TRUE(!got.has_value() && got.error().timeout());
    slowDone = true;
  });
  // The silent name's queries have reached the server (or a second has passed).
  for (auto give_up = SteadyClock::now() + 1s;
       server_->QueriesFor("x.silent.test") == 0 && SteadyClock::now() < give_up;) {
    std::this_thread::sleep_for(5ms);
  }
  // The slow look-up took the idle channel before it sent its queries, so this one must open the
  // second. It has to finish within what is left of the other's 3 s.
  Result<std::vector<std::string>> got = r.LookupHost("both.dns.test", Soon());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(slowDone.load()) << "answered while the other look-up still waits";
  EXPECT_EQ(r.ChannelsOpened(), 2u);
}

// A loop's resolver answers as a thread's does, never waits for one look-up before another, and
// ends each at its own deadline, on the loop's clock.
TEST_F(ResolverTest, ALoopResolverAnswersAsAThreadsResolver) {
  ManualClock clock;
  loop::EventLoop loop(clock);
  loop.Start();
  std::unique_ptr<LoopResolver> lr;
  // Runs `fn` on the loop's thread and waits for it, which keeps the captured references valid.
  // Calling it on that thread would block the loop on itself.
  auto onLoop = [&](const std::function<void()>& fn) {
    std::promise<void> done;
    loop.Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  };
  onLoop([&] {
    auto r = LoopResolver::Open(loop, server_->addr());
    // A failed ASSERT leaves only this lambda, so `lr` is checked again outside.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    lr = std::move(*r);
  });
  ASSERT_TRUE(lr);
  struct Answer {
    std::promise<Result<std::vector<std::string>>> got;
    SteadyClock::time_point at;
  };
  auto ask = [&](const std::string& name, bool txt, SteadyClock::time_point deadline, Answer& a) {
    // Name, type and deadline are copied because `ask` returns before the loop runs this. The
    // Answer is used by reference and must outlive the reply.
    loop.Post([&, name, txt, deadline] {
      auto done = [&a, &clock](Result<std::vector<std::string>> r) {
        // Written before set_value, so whoever has got the future's result can read it without a
        // lock.
        a.at = clock.Monotonic();
        a.got.set_value(std::move(r));
      };
      txt ? lr->LookupTXT(name, deadline, done) : lr->LookupHost(name, deadline, done);
    });
  };
  // Puts values or error, with the time-out flag, into one string, so that failures are compared
  // as fully as answers.
  auto text = [](const Result<std::vector<std::string>>& r) {
    if (!r) return "error: " + r.error().message() + (r.error().timeout() ? " (timeout)" : "");
    std::vector<std::string> v = *r;
    std::sort(v.begin(), v.end());
    return testing::PrintToString(v);
  };
  Resolver thread(server_->addr());
  const auto start = clock.Monotonic();
  Answer silent;
  auto silentGot = silent.got.get_future();
  // Asked first and left open, so a resolver that served one look-up at a time would never reach
  // the names below.
  ask("x.silent.test", false, start + 1500ms, silent);
  for (auto [name, txt] : std::vector<std::pair<std::string, bool>>{{"v4.dns.test", false},
                                                                    {"both.dns.test", false},
                                                                    {"missing.dns.test", false},
                                                                    {"x.refused.test", false},
                                                                    {"txt.dns.test", true},
                                                                    {"v4.dns.test", true}}) {
    SCOPED_TRACE(name);
    Answer a;
    ask(name, txt, start + 10s, a);
    auto want = txt ? thread.LookupTXT(name, Soon()) : thread.LookupHost(name, Soon());
    EXPECT_EQ(text(a.got.get_future().get()), text(want));
  }
  // The clock has not moved: the silent look-up cannot have ended, so none of them waited for it.
  EXPECT_EQ(silentGot.wait_for(0s), std::future_status::timeout);
  clock.Advance(1499ms);
  // A round trip through the loop after the clock moved, before looking for an answer that came
  // too early.
  onLoop([] {});
  EXPECT_EQ(silentGot.wait_for(0s), std::future_status::timeout) << "ended before its deadline";
  clock.Advance(1ms);
  Result<std::vector<std::string>> late = silentGot.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().timeout()) << late.error().message();
  // The manual clock stands at exactly 1499 + 1 ms past `start`, so equality can be asked for.
  EXPECT_EQ(silent.at, start + 1500ms);
  // Closing the resolver removes its timers and socket watches from the loop, so it is done on the
  // loop's thread while the loop still runs.
  onLoop([&] { lr.reset(); });

  // A name server given by name would need a look-up of its own first.
  onLoop([&] { EXPECT_FALSE(LoopResolver::Open(loop, "localhost:53").has_value()); });
}

}  // namespace
}  // namespace qv::dns
