/*
 * Checks Stats from outside: events go in through WriteStat, a manual clock moves the windows, and
 * a fake sender notes which batches reach the API. Batches arrive on the sender thread, so a test
 * either waits on SentLog or calls Stop, which joins that thread, before it compares. Further
 * senders fail, throw or hang to show that writers and Stop stay bounded. The log tests share one
 * hook on the process-wide logger and therefore arm and disarm it around each test.
 */
#include "agent/reporting/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/log/log.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using Batch = std::vector<StatRecord>;

// What the sender thread handed to the API, batch by batch.
class SentLog {
 public:
  void Add(const Batch& b) {
    std::lock_guard lock(mu_);
    batches_.push_back(b);
    cv_.notify_all();
  }
  // Waits (bounded) until at least n batches arrived.
  bool WaitFor(size_t n) {
    // The bound turns a batch that never comes into a failed assertion. With n = 0 the predicate
    // holds at once, so nothing is waited for.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return batches_.size() >= n; });
  }
  std::vector<Batch> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
};

// Notes the batch before running the behaviour, so batches that then fail or throw are in the log
// too. An empty behaviour means success. The SentLog is held by reference and must outlive the
// Stats that owns this sender.
class FakeSender : public StatsSender {
 public:
  using Behaviour = std::function<Status(const Batch&)>;
  FakeSender(SentLog& log, Behaviour behaviour) : log_(log), behaviour_(std::move(behaviour)) {}
  Status SendStats(const Batch& records) override {
    log_.Add(records);
    return behaviour_ ? behaviour_(records) : Ok();
  }

 private:
  SentLog& log_;
  Behaviour behaviour_;
};

// The details (last part of the key) of a batch's records, sorted, e.g. {"a", "b"}.
std::vector<std::string> Details(const Batch& b) {
  std::vector<std::string> out;
  for (const StatRecord& r : b) {
    std::string head = r.Message.substr(0, r.Message.rfind(" res:"));
    out.push_back(head.substr(head.rfind(':') + 1));
  }
  // The records come out of an unordered map, so their order within a batch is not fixed.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the batches in the order they were sent; just the details inside each one are sorted.
std::vector<std::vector<std::string>> AllDetails(const std::vector<Batch>& batches) {
  std::vector<std::vector<std::string>> out;
  for (const Batch& b : batches) out.push_back(Details(b));
  return out;
}

// Stats made by Make refer to clock_ and sent_, so they must end before the fixture does; local
// variables in the test body do. Changes to cfg_ count when made before Make or passed to
// Reconfigure.
class StatsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Stats> Make(FakeSender::Behaviour behaviour = {}, TaskGuard guard = {}) {
    return std::make_unique<Stats>(cfg_, std::make_unique<FakeSender>(sent_, std::move(behaviour)),
                                   clock_, std::move(guard));
  }
  void Fail(Stats& s, const std::string& detail) {
    s.WriteStat(false, "sshd[sshd]", "203.0.113.9", "alice", detail);
  }

  Config cfg_;
  ManualClock clock_;
  SentLog sent_;
};

// The cases need the default failure time to be 60 seconds. In the third, "b" at 61 closes the
// first window, "c" at 62 opens the next, "d" at 122 is exactly 60 later and closes nothing, and
// "e" at 123 does.
TEST_F(StatsTest, FailureWindowClosesStrictlyAfterItsTime) {
  struct Event {
    int at;  // seconds since the first event
    std::string detail;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    size_t beforeStop;  // batches sent by events, before the stop flush
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {"0-30-61 make one batch at 61", {{0, "a"}, {30, "b"}, {61, "c"}}, 1, {{"a", "b", "c"}}},
      {"60 exactly closes nothing", {{0, "a"}, {60, "b"}, {61, "c"}}, 1, {{"a", "b", "c"}}},
      {"the next event opens a new window",
       {{0, "a"}, {61, "b"}, {62, "c"}, {122, "d"}, {123, "e"}},
       2,
       {{"a", "b"}, {"c", "d", "e"}}},
      {"pending records go at stop", {{0, "a"}, {59, "b"}}, 0, {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentLog sent;
    ManualClock clock;
    Stats stats(cfg_, std::make_unique<FakeSender>(sent, nullptr), clock);
    int now = 0;
    for (const Event& e : c.events) {
      // Advance is relative, while the events give their time from the start.
      clock.Advance(std::chrono::seconds(e.at - now));
      now = e.at;
      stats.WriteStat(false, "sshd[sshd]", "203.0.113.9", "alice", e.detail);
    }
    ASSERT_TRUE(sent.WaitFor(c.beforeStop));
    // Looking before Stop tells batches closed by an event from those flushed at the end.
    EXPECT_EQ(sent.Batches().size(), c.beforeStop);
    stats.Stop();
    EXPECT_EQ(AllDetails(sent.Batches()), c.want);
  }
}

// Both "d1" events become one record with Retries 2 and the first time, t0, while "d2" starts at
// t0 + 5. The successes "x" and "e" fold as well, since a success key carries ":e" whatever the
// detail.
TEST_F(StatsTest, EqualEventsFoldAndStopSendsSuccessesFirst) {
  auto stats = Make();
  const int64_t t0 = clock_.UnixSeconds();
  Fail(*stats, "d1");
  clock_.Advance(5s);
  Fail(*stats, "d1");
  Fail(*stats, "d2");
  stats->WriteStat(true, "sshd[sshd]", "203.0.113.9", "alice", "x");
  stats->WriteStat(true, "sshd[sshd]", "203.0.113.9", "alice", "e");
  stats->Stop();

  auto batches = sent_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  auto rec = [](std::string msg, int64_t retries, int64_t ts) {
    return StatRecord{"pam_zentrok info", "203.0.113.9", 77777, std::move(msg), 1, retries, ts,
                      "pam_zentrok"};
  };
  EXPECT_EQ(batches[0], (Batch{rec("sshd[sshd] s_ip 203.0.113.9 - alice:e res:true", 2, t0 + 5)}));
  Batch failures = batches[1];
  // Sorted by key, because the order in which the table yields its records is unspecified.
  std::sort(failures.begin(), failures.end(),
            [](const StatRecord& a, const StatRecord& b) { return a.Message < b.Message; });
  EXPECT_EQ(failures, (Batch{rec("sshd[sshd] s_ip 203.0.113.9 - alice:d1 res:false", 2, t0),
                             rec("sshd[sshd] s_ip 203.0.113.9 - alice:d2 res:false", 1, t0 + 5)}));
}

// After 61 seconds the failure window has run out but the success window of 1800 has not. The
// failures go first, and the success record, now with Retries 2, follows at Stop.
TEST_F(StatsTest, SuccessAndFailureWindowsAreSeparate) {
  cfg_.SendStatsSuccessfulAggTime = 1800;
  auto stats = Make();
  stats->WriteStat(true, "svc[p]", "198.51.100.1", "bob", "e");
  Fail(*stats, "a");
  clock_.Advance(61s);
  stats->WriteStat(true, "svc[p]", "198.51.100.1", "bob", "e");  // success window still open
  Fail(*stats, "b");                                             // closes the failure window
  ASSERT_TRUE(sent_.WaitFor(1));
  stats->Stop();
  auto batches = sent_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(Details(batches[0]), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(batches[1].size(), 1u);
  EXPECT_EQ(batches[1][0].Retries, 2);
}

TEST_F(StatsTest, OnlyTheExactLoopbackTextIsSkipped) {
  {
    auto stats = Make();
    stats->WriteStat(false, "svc[p]", "127.0.0.1", "u", "a");
    stats->WriteStat(true, "svc[p]", "127.0.0.1", "u", "e");
    stats->WriteStat(false, "svc[p]", "::1", "u", "b");
  }  // the destructor stops and flushes
  auto batches = sent_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].AttackersIP, "::1");
}

// With 0 a window closes as soon as the clock has moved, so events pair up. With -5 they pair up
// although the clock stands still, because a negative time counts as expired at once. With the
// largest value all four wait for Stop.
TEST_F(StatsTest, AggregationTimesAtAndBeyondTheLimits) {
  struct Case {
    int64_t aggTime;
    std::chrono::seconds step;
    std::vector<std::vector<std::string>> want;
  };
  const Case cases[] = {
      {0, 1s, {{"1", "2"}, {"3", "4"}}},
      {-5, 0s, {{"1", "2"}, {"3", "4"}}},
      // Too large for the clock's range: never closes, never overflows.
      {std::numeric_limits<int64_t>::max(), 1'000'000s, {{"1", "2", "3", "4"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aggTime);
    cfg_.SendStatsUnsuccessfulAggTime = c.aggTime;
    // Declared before `stats`, so that it is still alive when the sender thread writes to it.
    SentLog sent;
    Stats stats(cfg_, std::make_unique<FakeSender>(sent, nullptr), clock_);
    for (const char* d : {"1", "2", "3", "4"}) {
      stats.WriteStat(false, "svc[p]", "192.0.2.1", "u", d);
      clock_.Advance(c.step);
    }
    stats.Stop();
    EXPECT_EQ(AllDetails(sent.Batches()), c.want);
  }
}

// "b" comes with the wall clock a day ahead but no monotonic time passed, so the window stays
// open. "c" closes it after 61 monotonic seconds, although the wall clock now reads earlier than
// at "a".
TEST_F(StatsTest, WallClockChangesNeitherCloseNorStretchAWindow) {
  auto stats = Make();
  const int64_t t0 = clock_.UnixSeconds();
  Fail(*stats, "a");
  clock_.SetWall(t0 + 86400);  // a jump forward closes nothing
  Fail(*stats, "b");
  clock_.SetWall(t0 - 86400);  // a jump back ...
  clock_.Advance(61s);         // ... does not keep the window open
  Fail(*stats, "c");
  ASSERT_TRUE(sent_.WaitFor(1));
  stats->Stop();
  auto batches = sent_.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(Details(batches[0]), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(StatsTest, OffDoesNothing) {
  cfg_.SendStats = false;
  auto stats = Make();
  Fail(*stats, "a");
  clock_.Advance(61s);
  Fail(*stats, "b");
  stats->Stop();
  // A second Stop must return without effect; the destructor then makes a third.
  stats->Stop();
  EXPECT_TRUE(sent_.Batches().empty());
}

// Records what the logger writes while it is armed. The logger keeps its hooks for the life
// of the process, so this one is added once and armed per test.
class CaptureHook : public log::Hook {
 public:
  static CaptureHook& Get() {
    static std::shared_ptr<CaptureHook> hook = [] {
      auto h = std::make_shared<CaptureHook>();
      log::Default().AddHook(h);
      return h;
    }();
    return *hook;
  }
  // Warnings are not listed, so messages about dropped batches do not reach this hook.
  std::vector<log::Level> Levels() const override {
    return {log::Level::kError, log::Level::kInfo, log::Level::kDebug};
  }
  // Called on whichever thread logs, here mostly the sender thread, hence the mutex.
  void Fire(log::Entry& e) override {
    std::lock_guard lock(mu_);
    if (armed_) entries_.push_back(e);
  }
  // Clears in both directions, so no entry of one test is seen by the next.
  void Arm(bool on) {
    std::lock_guard lock(mu_);
    armed_ = on;
    entries_.clear();
  }
  std::vector<log::Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  bool armed_ = false;
  std::vector<log::Entry> entries_;
};

class StatsLogTest : public StatsTest {
 protected:
  // The records are logged just when debug is enabled, so the level is lowered for the test;
  // TearDown puts it back, since the logger outlives the fixture.
  void SetUp() override {
    saved_ = log::Default().level();
    log::Default().SetLevel(log::Level::kDebug);
    CaptureHook::Get().Arm(true);
  }
  void TearDown() override {
    CaptureHook::Get().Arm(false);
    log::Default().SetLevel(saved_);
  }
  log::Level saved_ = log::Level::kInfo;
};

// Expects five entries: info and debug for the two successes, one error for the failing sender,
// and info and debug for the failure with a digest. Stopping each Stats before making the next
// joins its thread, which fixes this order.
TEST_F(StatsLogTest, OutcomesAreLogged) {
  auto stats = Make();
  stats->WriteStat(true, "svc[p]", "192.0.2.1", "u", "e");
  stats->WriteStat(true, "svc[p]", "192.0.2.2", "u<&>", "e");
  stats->Stop();
  auto stats2 = Make([&](const Batch&) { return Status(qv::Fail(Error("boom"))); });
  Fail(*stats2, "a");
  stats2->Stop();
  // A failure's detail is the digest of the password tried: the log names it, never shows it.
  auto stats4 = Make();
  stats4->WriteStat(false, "svc[p]", "192.0.2.3", "u:v", "5e884898da28047151d0e56f8dc62927");
  stats4->Stop();
  // Both tables empty: nothing sent, nothing logged.
  auto stats3 = Make();
  stats3->Stop();

  auto entries = CaptureHook::Get().Entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].level, log::Level::kInfo);
  EXPECT_EQ(entries[0].message, "Send stats for 2 records success");
  EXPECT_EQ(entries[1].level, log::Level::kDebug);
  EXPECT_EQ(entries[1].message, "Send stats records");
  const log::Value* records = entries[1].Find("records");
  ASSERT_NE(records, nullptr);
  // The logged text equals the batch as sent because both records are successes, which Loggable
  // leaves unchanged.
  EXPECT_EQ(records->Text(), MarshalJSON(sent_.Batches()[0]));
  EXPECT_EQ(entries[2].level, log::Level::kError);
  EXPECT_EQ(entries[2].message, "Send stats for 1 records error: boom");
  const log::Value* err = entries[2].Find("error");
  ASSERT_NE(err, nullptr);
  // The error travels as a typed value, not just as text, so a hook can get it back.
  ASSERT_NE(err->get<qv::Error>(), nullptr);
  EXPECT_EQ(err->get<qv::Error>()->message(), "boom");
  const log::Value* num = entries[2].Find("records_num");
  ASSERT_NE(num, nullptr);
  EXPECT_EQ(num->Text(), "1");
  EXPECT_EQ(entries[4].message, "Send stats records");
  const log::Value* failed = entries[4].Find("records");
  ASSERT_NE(failed, nullptr);
  // The user was "u:v": masking begins at the first colon after " - ", so the "v" is hidden along
  // with the digest.
  EXPECT_NE(failed->Text().find(R"("message":"svc[p] s_ip 192.0.2.3 - u:[digest] res:false")"),
            std::string::npos)
      << failed->Text();
  // The last batch is the one of stats4, as stats3 had nothing to send.
  EXPECT_NE(sent_.Batches().back()[0].Message.find("5e884898da28047151d0e56f8dc62927"),
            std::string::npos)
      << "the batch itself keeps it";
}

// Fails the test process if `body` does not return within a generous bound, so a hang shows
// as a clear failure instead of a stuck run.
void WithinBound(const std::function<void()>& body) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // Checking `done` as the predicate covers a body that finishes before the watchdog starts to
    // wait.
    if (!cv.wait_for(lock, 60s, [&] { return done; })) {
      fprintf(stderr, "blocked on a sender thread that has ended\n");
      std::abort();
    }
  });
  body();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

// An exception that the guard absorbs ends the sender thread, which closes the channel on its way
// out. From then on batches are refused, and neither a writer nor Stop may wait for somebody to
// take them.
TEST_F(StatsTest, SenderEndedByAnAbsorbedExceptionBlocksNobody) {
  std::atomic<int> absorbed{0};
  TaskGuard absorbing = [&](const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception&) {
      ++absorbed;
    }
  };
  auto thrower = [](const Batch&) -> Status { throw std::runtime_error("fatal in sender"); };

  WithinBound([&] {
    // A window that closes after the sender has gone, while holding statLock, then stop.
    auto stats = Make(thrower, absorbing);
    Fail(*stats, "a");
    clock_.Advance(61s);
    Fail(*stats, "b");  // handed over; the sender throws and ends
    ASSERT_TRUE(sent_.WaitFor(1));
    Fail(*stats, "c");
    clock_.Advance(61s);
    // Closes a window while the sender is gone or going. Whether the batch still gets into the
    // queue depends on timing, but the call returns either way.
    Fail(*stats, "d");
    stats->WriteStat(true, "svc[p]", "192.0.2.1", "u", "e");
    stats->Stop();
  });
  WithinBound([&] {
    // The sender dies on the first stop batch; the second must not wait for it.
    auto stats = Make(thrower, absorbing);
    stats->WriteStat(true, "svc[p]", "192.0.2.1", "u", "e");
    Fail(*stats, "a");
    stats->Stop();
  });
  EXPECT_EQ(absorbed.load(), 2);
  // One batch from each block: the sender noted it and then threw, and nothing queued behind it
  // was taken.
  EXPECT_EQ(sent_.Batches().size(), 2u);
}

// Never answers until aborted, like a statistics API that accepts connections and goes quiet.
class HangingSender : public StatsSender {
 public:
  Status SendStats(const Batch&) override {
    std::unique_lock lock(mu_);
    ++calls_;
    cv_.notify_all();
    // aborted_ stays set, so after Abort the batches still queued fail at once and the sender
    // thread can reach the end of the channel.
    cv_.wait(lock, [&] { return aborted_; });
    return qv::Fail(Error("aborted"));
  }
  void Abort() override {
    std::lock_guard lock(mu_);
    aborted_ = true;
    cv_.notify_all();
  }
  bool WaitCalled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return calls_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool aborted_ = false;
};

TEST_F(StatsTest, AHangingSenderHoldsUpNoWriterNoHandOverAndNoStopBeyondItsBound) {
  cfg_.SendStatsUnsuccessfulAggTime = 0;  // every second failure closes a window
  auto owned = std::make_unique<HangingSender>();
  // Stats takes the ownership; this pointer is good for as long as `stats` lives.
  HangingSender* sender = owned.get();
  WithinBound([&] {
    Stats stats(cfg_, std::move(owned), clock_);
    Fail(stats, "first");
    clock_.Advance(1s);
    Fail(stats, "closes");
    // The first batch must have left the queue before the counting starts, otherwise it could
    // still hold one of the 64 places and the drop count would vary.
    ASSERT_TRUE(sender->WaitCalled());
    const size_t batches = Stats::kQueueCapacity + 10;
    // 148 failures, one second apart, close 74 windows: 64 batches fill the queue and 10 are
    // dropped.
    for (size_t i = 0; i < 2 * batches; ++i) {
      Fail(stats, std::to_string(i));
      clock_.Advance(1s);
    }
    EXPECT_EQ(stats.Dropped(), 10u) << "the queue holds its capacity; the newest are dropped";
    stats.WriteStat(true, "svc[p]", "192.0.2.1", "u", "e");
    stats.HandOver();
    // The single success is refused as well, which makes 11; HandOver returns although the sender
    // hangs.
    EXPECT_EQ(stats.Dropped(), 11u);
    stats.Stop(50ms);  // gives up on the sender and cuts its call short
  });
}

// "off" is discarded when it is written, not held back, so it is missing from the first batch.
// With the new time of 5, "b" at 6 seconds closes the window; "c" leaves through HandOver and "d"
// through Stop.
TEST_F(StatsTest, ReconfigureSwitchesAndRetimesForTheNextGeneration) {
  cfg_.SendStats = false;
  auto stats = Make();
  Fail(*stats, "off");
  cfg_.SendStats = true;
  cfg_.SendStatsUnsuccessfulAggTime = 5;
  stats->Reconfigure(cfg_);
  Fail(*stats, "a");
  clock_.Advance(6s);
  Fail(*stats, "b");  // the new, shorter window has run out
  ASSERT_TRUE(sent_.WaitFor(1));
  Fail(*stats, "c");
  stats->HandOver();  // a reload: pending records go, without waiting
  ASSERT_TRUE(sent_.WaitFor(2));
  Fail(*stats, "d");
  stats->Stop();
  EXPECT_EQ(AllDetails(sent_.Batches()),
            (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d"}}));
}

TEST_F(StatsTest, ConcurrentWritersLoseNoEvent) {
  cfg_.SendStatsSuccessfulAggTime = 5;
  cfg_.SendStatsUnsuccessfulAggTime = 3;
  auto stats = Make();
  constexpr int kThreads = 6, kPerThread = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread moves the shared clock 8 times, 48 seconds in all, so windows of 3 and 5
        // seconds run out while other threads are writing.
        if (i % 50 == 0) clock_.Advance(1s);
        stats->WriteStat(i % 3 == 0, "svc[p]", "192.0.2." + std::to_string(t), "u",
                         std::to_string(i % 7));
      }
    });
  }
  for (auto& w : writers) w.join();
  stats->Stop();
  int64_t total = 0;
  for (const Batch& b : sent_.Batches()) {
    // Equal events fold into one record, so Retries, not the number of records, counts events: 6 *
    // 400 = 2400. An event lost between two tables, or a dropped batch, would lower the sum.
    for (const StatRecord& r : b) total += r.Retries;
  }
  EXPECT_EQ(total, kThreads * kPerThread);
  // Stop alone sends at most two batches, so more than two proves that windows closed during the
  // run.
  EXPECT_GT(sent_.Batches().size(), 2u);
}

}  // namespace
}  // namespace qv::agent
