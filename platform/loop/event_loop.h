// EventLoop: one thread's epoll loop. Descriptors are watched with a Watcher each, timers run on
// the clock it is given (a ManualClock's Advance fires the timers it reaches), and functions
// posted from any thread run on the loop's thread (woken through an eventfd). The plain log lines
// of a turn are gathered (log::LineBatch) and written before the loop waits again. Post, Stop,
// InLoop and the destructor are thread-safe; everything else is called on the loop's own thread
// (from a watcher, a timer or a posted function).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/sync/mutex.h"

namespace qv::loop {

// What a watched descriptor calls with its ready events (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
class Watcher {
 public:
  virtual ~Watcher() = default;
  virtual void OnEvents(uint32_t events) = 0;
};

class EventLoop final : private Alarm {
 public:
  using TimePoint = Clock::MonoTime;
  // A timer: its expiry and a sequence number that keeps timers of one instant apart.
  struct Timer {
    TimePoint when{};
    uint64_t seq = 0;
    explicit operator bool() const { return seq != 0; }
    auto operator<=>(const Timer&) const = default;
  };

  // Aborts when the process has no descriptor left for the epoll and the eventfd.
  explicit EventLoop(const Clock& clock);
  // Stops and joins the thread started by Start.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on a thread of its own, which the loop owns and joins.
  void Start();
  // Ends the loop once the functions posted before have run; joins the thread of Start unless
  // called on it. Idempotent.
  void Stop() EXCLUDES(mu_);
  // Runs `fn` on the loop's thread, after the events being handled. Functions posted after Stop
  // never run.
  void Post(std::function<void()> fn) EXCLUDES(mu_);
  bool InLoop() const { return std::this_thread::get_id() == loopThread_.load(); }
  // The clock of the loop's timers, for the deadlines of what runs on it.
  const Clock& clock() const { return clock_; }

  // Loop thread only. `events` as for epoll_ctl; EPOLLONESHOT watchers are re-armed with
  // Modify. A watcher removed while the events of one wake-up are handled gets none of them.
  Status Add(int fd, uint32_t events, Watcher* w);
  Status Modify(int fd, uint32_t events, Watcher* w);
  void Remove(int fd, Watcher* w);
  // Calls `fn` when the clock's monotonic reading reaches `when` (at the next turn when it has
  // passed).
  Timer AddTimer(TimePoint when, std::function<void()> fn);
  // Cancels a timer that has not fired; anything else is ignored. Resets `t`.
  void CancelTimer(Timer& t);

 private:
  void run();
  // The clock reached the first timer: wakes the loop.
  void Ring() override;
  void runTimers();
  void runPosted() EXCLUDES(mu_);

  const Clock& clock_;
  const int epfd_;
  const int wakefd_;
  std::thread thread_;
  std::atomic<std::thread::id> loopThread_{};  // set by the loop thread, read by any

  // loop thread only
  std::map<Timer, std::function<void()>> timers_;
  uint64_t timerSeq_ = 0;
  std::unordered_set<Watcher*> removed_;  // removed during the current wake-up

  Mutex mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  bool woken_ GUARDED_BY(mu_) = false;  // the eventfd was written since the loop last read it
  bool stopping_ GUARDED_BY(mu_) = false;
};

// The processors this process may run on (its affinity mask), at least 1.
size_t UsableCpus();

// Runs `fn(*item)` for every item (a pointer-like owner) of `items` on the item's own loop,
// `loopOf(*item)`, and waits until all have run. Never from one of those loops.
template <typename Items, typename LoopOf, typename Fn>
void RunOnEach(Items& items, LoopOf loopOf, const Fn& fn) {
  std::latch done(static_cast<std::ptrdiff_t>(std::size(items)));
  for (auto& item : items) {
    auto* p = &*item;
    loopOf(*p).Post([&fn, &done, p] {
      fn(*p);
      done.count_down();
    });
  }
  done.wait();
}

}  // namespace qv::loop
