/*
 * Exercises the blocking primitives with real threads: channel hand-off, closing and time-outs,
 * event wake-up, and thread pool growth, idling and bounds. Tasks and senders report through
 * atomics, which the tests read after a join, a wait group or the pool's destructor has ordered
 * them. State captured by pool tasks is declared before the pool, so it outlives the workers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sync/channel.h"
#include "platform/sync/event.h"
#include "platform/sync/thread_pool.h"
#include "platform/sync/wait_group.h"
#include "tests/support/blocker.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, HandOffCompletesWhenTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  testsupport::Blocker sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  EXPECT_TRUE(sender.AwaitIn(testsupport::kFutexCalls)) << "the send did not wait";
  EXPECT_FALSE(sent.load());  // nobody has taken it yet
  EXPECT_EQ(ch.Receive(), 7);
  sender.Join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, CloseReleasesBlockedSenderAndDrainsReceivers) {
  Channel<int> ch(0);
  // Send has already queued the 1 when it blocks, but nobody pops it: popped_ stays 0, below its
  // sequence number 1, so Close makes it return false.
  testsupport::Blocker sender([&] { EXPECT_FALSE(ch.Send(1)); });
  EXPECT_TRUE(sender.AwaitIn(testsupport::kFutexCalls)) << "the send did not wait";
  ch.Close();
  sender.Join();
  EXPECT_FALSE(ch.Send(2));

  Channel<int> buffered(2);
  EXPECT_TRUE(buffered.TrySend(1));
  EXPECT_TRUE(buffered.TrySend(2));
  EXPECT_FALSE(buffered.TrySend(3));
  buffered.Close();
  EXPECT_EQ(buffered.Receive(), 1);
  EXPECT_EQ(buffered.Receive(), 2);
  EXPECT_EQ(buffered.Receive(), std::nullopt);
}

TEST(ChannelTest, ReceiveTimesOut) {
  Channel<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.ReceiveFor(5ms, out), RecvStatus::kTimeout);
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.ReceiveFor(5ms, out), RecvStatus::kValue);
  EXPECT_EQ(out, 3);
}

TEST(EventTest, SetWakesWaitersAndFd) {
  Event ev;
  EXPECT_FALSE(ev.WaitFor(1ms));
  // The thread may reach Wait before or after Set; it must return either way, because the event
  // stays set.
  std::thread t([&] { ev.Wait(); });
  ev.Set();
  ev.Set();
  t.join();
  EXPECT_TRUE(ev.IsSet());
  EXPECT_TRUE(ev.WaitFor(0ms));
}

TEST(ThreadPoolTest, RunsConcurrentTasksAndReusesWorkers) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  {
    ThreadPool pool(50ms);
    // 16 tasks that all block until every one has started: needs 16 workers at once.
    std::atomic<int> started{0};
    // With no idle worker to take a task, each Submit starts a thread; fewer than 16 would leave
    // the tasks spinning forever.
    for (int i = 0; i < 16; ++i) {
      wg.Add();
      pool.Submit([&] {
        ++started;
        while (started.load() < 16) std::this_thread::yield();
        ++ran;
        wg.Done();
      });
    }
    wg.Wait();
    EXPECT_EQ(pool.workers(), 16u);
    // Idle workers end at their time-out, of real time.
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         pool.workers() > 0 && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
    wg.Add();
    pool.Submit([&] {
      ++ran;
      wg.Done();
    });
    wg.Wait();
    // The one new worker may already have idled out again, so 0 is as valid as 1.
    EXPECT_LE(pool.workers(), 1u);
  }
  EXPECT_EQ(ran.load(), 17);
}

TEST(ThreadPoolTest, ABoundedPoolRunsAtMostItsWorkersAndQueuesTheRest) {
  std::atomic<int> running{0}, peak{0}, ran{0};
  Event release;
  {
    ThreadPool pool(30s, 3);
    for (int i = 0; i < 12; ++i) {
      pool.Submit([&] {
        int now = ++running;
        // Raises peak to now unless it is already as high; a failed exchange reloads p, so a
        // concurrent higher value is kept.
        for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
        }
        release.Wait();
        --running;
        ++ran;
      });
    }
    // Waits up to 60 s (30000 × 2 ms) for three tasks to be held at once, which makes the later
    // peak of exactly 3 certain to be reached.
    for (int i = 0; i < 30000 && running.load() < 3; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(pool.workers(), 3u);
    // Must come before the scope ends: the destructor joins workers that are blocked on this
    // event.
    release.Set();
  }  // the destructor runs the queued tasks
  EXPECT_EQ(ran.load(), 12);
  EXPECT_EQ(peak.load(), 3);
}

}  // namespace
}  // namespace qv
