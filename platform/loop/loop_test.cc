#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/loop/event_loop.h"

namespace qv::loop {
namespace {

using namespace std::chrono_literals;

// Runs `fn` on the loop and waits for it.
void OnLoop(EventLoop& loop, std::function<void()> fn) {
  // The posted lambda refers to `fn` and `done` on this stack frame, so the wait below must stay
  // and must not time out.
  std::promise<void> done;
  loop.Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// Polls `cond` for up to a minute of real time (the loop's thread sets the pace).
bool Eventually(const std::function<bool()>& cond) {
  for (auto give_up = std::chrono::steady_clock::now() + 60s; !cond();) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A connected, non-blocking pair: the tests watch fds[0] and make it readable by writing to
// fds[1].
struct Pair {
  int fds[2];
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0); }
  ~Pair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
};

struct Recorder : Watcher {
  // Must be set before the watcher is added: calling an empty std::function throws.
  std::function<void(uint32_t)> fn;
  void OnEvents(uint32_t events) override { fn(events); }
};

TEST(EventLoopTest, PostedFunctionsRunInOrderOnTheLoopAndBeforeStop) {
  EventLoop loop(RealClock());
  loop.Start();
  std::vector<int> seen;
  std::atomic<bool> onLoop{true};
  for (int i = 0; i < 100; ++i) {
    loop.Post([&, i] {
      onLoop = onLoop && loop.InLoop();
      seen.push_back(i);
    });
  }
  loop.Stop();
  EXPECT_TRUE(onLoop);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  bool late = false;
  loop.Post([&] { late = true; });
  EXPECT_FALSE(late);
}

TEST(EventLoopTest, WatcherRemovedDuringAWakeUpGetsNoneOfItsEvents) {
  EventLoop loop(RealClock());
  loop.Start();
  Pair a, b;
  Recorder ra, rb;
  std::atomic<int> calls{0};
  // Whichever runs first removes the other: exactly one of them is called.
  ra.fn = [&](uint32_t) {
    ++calls;
    loop.Remove(a.fds[0], &ra);
    loop.Remove(b.fds[0], &rb);
  };
  rb.fn = ra.fn;
  OnLoop(loop, [&] {
    ASSERT_TRUE(loop.Add(a.fds[0], EPOLLIN, &ra).has_value());
    ASSERT_TRUE(loop.Add(b.fds[0], EPOLLIN, &rb).has_value());
    // Both readable before the loop next waits: one wake-up reports both.
    ASSERT_EQ(::write(a.fds[1], "x", 1), 1);
    ASSERT_EQ(::write(b.fds[1], "y", 1), 1);
  });
  ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
  OnLoop(loop, [] {});  // a further turn, which would have handled a second watcher's events
  EXPECT_EQ(calls.load(), 1);
}

TEST(EventLoopTest, OneShotWatcherFiresOncePerArming) {
  EventLoop loop(RealClock());
  loop.Start();
  Pair p;
  Recorder r;
  std::atomic<int> calls{0};
  r.fn = [&](uint32_t ev) {
    EXPECT_TRUE(ev & EPOLLIN);
    ++calls;
  };
  OnLoop(loop, [&] { ASSERT_TRUE(loop.Add(p.fds[0], EPOLLIN | EPOLLONESHOT, &r).has_value()); });
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  ASSERT_TRUE(Eventually([&] { return calls.load() > 0; }));
  // Two more turns, each waiting on the descriptor whose data is still there.
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  EXPECT_EQ(calls.load(), 1) << "level-triggered data not read: still one call";
  OnLoop(loop, [&] { ASSERT_TRUE(loop.Modify(p.fds[0], EPOLLIN | EPOLLONESHOT, &r).has_value()); });
  EXPECT_TRUE(Eventually([&] { return calls.load() == 2; }));
  OnLoop(loop, [&] { loop.Remove(p.fds[0], &r); });
}

TEST(EventLoopTest, TimersFireInOrderOfExpiryAndCancelledOnesNever) {
  ManualClock clock;
  EventLoop loop(clock);
  loop.Start();
  std::vector<int> fired;
  auto now = clock.Monotonic();
  OnLoop(loop, [&] {
    loop.AddTimer(now + 60ms, [&] { fired.push_back(3); });
    loop.AddTimer(now + 20ms, [&] { fired.push_back(1); });
    EventLoop::Timer gone = loop.AddTimer(now + 30ms, [&] { fired.push_back(99); });
    loop.AddTimer(now + 40ms, [&] { fired.push_back(2); });
    loop.CancelTimer(gone);
    EXPECT_FALSE(gone);
  });
  auto seen = [&] {
    std::vector<int> copy;
    OnLoop(loop, [&] { copy = fired; });
    return copy;
  };
  // The loop sleeps for its first timer until the clock reaches it, however long that takes.
  ASSERT_TRUE(clock.AwaitParkedAt(now + 20ms));
  EXPECT_EQ(seen(), std::vector<int>{});
  clock.Advance(20ms);
  ASSERT_TRUE(clock.AwaitParkedAt(now + 40ms)) << "the cancelled timer is not waited for";
  EXPECT_EQ(seen(), std::vector<int>{1});
  clock.Advance(39ms);
  ASSERT_TRUE(clock.AwaitParkedAt(now + 60ms));
  EXPECT_EQ(seen(), (std::vector<int>{1, 2}));
  clock.Advance(1ms);
  // A turn runs the due timers before what was posted; Stop promises only the posted ones.
  EXPECT_EQ(seen(), (std::vector<int>{1, 2, 3}));
  loop.Stop();
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.AwaitParked(0s), std::nullopt) << "a stopped loop is not parked";
}

TEST(EventLoopTest, TimerOnTheRealClockFiresOnceItsTimeHasCome) {
  EventLoop loop(RealClock());
  loop.Start();
  std::promise<void> fired;
  auto due = RealClock().Monotonic() + 20ms;
  OnLoop(loop, [&] { loop.AddTimer(due, [&] { fired.set_value(); }); });
  fired.get_future().wait();
  EXPECT_GE(RealClock().Monotonic(), due);
}

// A turn's plain log lines are gathered and written before the loop waits again.
TEST(EventLoopTest, ATurnsLogLinesAreWrittenBeforeTheLoopWaits) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  log::Logger logger;
  logger.SetOutput(fds[1]);
  logger.SetLevel(log::Level::kDebug);
  auto pending = [&] {
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  EventLoop loop(RealClock());
  loop.Start();
  std::string during, after;
  OnLoop(loop, [&] {
    logger.Log(log::Level::kDebug, "turn");
    during = pending();
  });
  OnLoop(loop, [&] { after = pending(); });
  loop.Stop();
  EXPECT_EQ(during, "");
  EXPECT_NE(after.find("msg=turn"), std::string::npos) << after;
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(UsableCpusTest, CountsAtLeastOneProcessor) { EXPECT_GE(UsableCpus(), 1u); }

}  // namespace
}  // namespace qv::loop
