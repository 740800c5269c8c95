/*
 * Drives a running EventLoop from the test thread and checks the order and number of the callbacks
 * it makes. OnLoop posts a function and blocks until it has run, so watchers and timers are added
 * and removed on the loop's own thread. Plain locals are shared with callbacks without a lock,
 * because the test reads them after Stop or inside OnLoop. Socket pairs supply the readiness
 * events, and short sleeps leave time for a wrong extra call to show.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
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
  EventLoop loop;
  loop.Start();
  std::vector<int> seen;
  std::atomic<bool> onLoop{true};
  for (int i = 0; i < 100; ++i) {
    loop.Post([&, i] {
      // Once false it stays false, so a single run off the loop's thread fails the test.
      onLoop = onLoop && loop.InLoop();
      seen.push_back(i);
    });
  }
  // Nothing else waits for the posted functions, so the checks below need Stop to run all of them
  // and finish before it returns.
  loop.Stop();
  EXPECT_TRUE(onLoop);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
  bool late = false;
  loop.Post([&] { late = true; });
  EXPECT_FALSE(late);
}

TEST(EventLoopTest, WatcherRemovedDuringAWakeUpGetsNoneOfItsEvents) {
  EventLoop loop;
  loop.Start();
  Pair a, b;
  Recorder ra, rb;
  std::atomic<int> calls{0};
  // Whichever runs first removes the other: exactly one of them is called.
  ra.fn = [&](uint32_t) {
    // The first call removes both watchers, its own included, while it is still running.
    ++calls;
    loop.Remove(a.fds[0], &ra);
    loop.Remove(b.fds[0], &rb);
  };
  // With one body for both, the expected count does not depend on which descriptor is reported
  // first.
  rb.fn = ra.fn;
  OnLoop(loop, [&] {
    ASSERT_TRUE(loop.Add(a.fds[0], EPOLLIN, &ra).has_value());
    ASSERT_TRUE(loop.Add(b.fds[0], EPOLLIN, &rb).has_value());
    // Both readable before the loop next waits: one wake-up reports both.
    ASSERT_EQ(::write(a.fds[1], "x", 1), 1);
    ASSERT_EQ(::write(b.fds[1], "y", 1), 1);
  });
  // Time for a wrong second call to arrive; the empty OnLoop then waits behind the work already
  // under way.
  std::this_thread::sleep_for(50ms);
  OnLoop(loop, [] {});
  EXPECT_EQ(calls.load(), 1);
}

TEST(EventLoopTest, OneShotWatcherFiresOncePerArming) {
  EventLoop loop;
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
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1) << "level-triggered data not read: still one call";
  // Arms the watcher again. The byte is still unread, so the descriptor is ready at once and
  // `calls` goes from 1 to 2.
  OnLoop(loop, [&] { ASSERT_TRUE(loop.Modify(p.fds[0], EPOLLIN | EPOLLONESHOT, &r).has_value()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 2);
  OnLoop(loop, [&] { loop.Remove(p.fds[0], &r); });
}

TEST(EventLoopTest, TimersFireInOrderOfExpiryAndCancelledOnesNever) {
  EventLoop loop;
  loop.Start();
  std::vector<int> fired;
  std::promise<void> last;
  auto now = std::chrono::steady_clock::now();
  OnLoop(loop, [&] {
    // The latest timer is added first: running in order of adding would give 3, 1, 2 instead of 1,
    // 2, 3.
    loop.AddTimer(now + 60ms, [&] {
      fired.push_back(3);
      last.set_value();
    });
    loop.AddTimer(now + 20ms, [&] { fired.push_back(1); });
    EventLoop::Timer gone = loop.AddTimer(now + 30ms, [&] { fired.push_back(99); });
    loop.AddTimer(now + 40ms, [&] { fired.push_back(2); });
    // Cancelling must also clear the caller's handle, which the next line checks.
    loop.CancelTimer(gone);
    EXPECT_FALSE(gone);
  });
  last.get_future().wait();
  EXPECT_GE(std::chrono::steady_clock::now() - now, 60ms);
  OnLoop(loop, [&] { EXPECT_EQ(fired, (std::vector<int>{1, 2, 3})); });
}

// A turn's plain log lines are gathered and written before the loop waits again.
TEST(EventLoopTest, ATurnsLogLinesAreWrittenBeforeTheLoopWaits) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  log::Logger logger;
  logger.SetOutput(fds[1]);
  logger.SetLevel(log::Level::kDebug);
  // The pipe does not block, so reading it while empty returns -1, which becomes an empty string
  // here.
  auto pending = [&] {
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  EventLoop loop;
  loop.Start();
  std::string during, after;
  OnLoop(loop, [&] {
    logger.Log(log::Level::kDebug, "turn");
    // Read in the same function that logs, so the line must still be held back; the second OnLoop
    // must find it in the pipe.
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
