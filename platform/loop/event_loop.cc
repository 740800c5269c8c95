/*
 * Each turn of the loop writes out gathered log lines, parks the clock until the earliest timer,
 * waits in epoll, hands events to watchers, runs due timers and last the posted functions. Post,
 * Stop and the clock's Ring reach a waiting loop by writing the eventfd. The posted queue and its
 * two flags are shared under mu_, while timers and removal marks are touched without a lock and so
 * belong to the loop thread.
 */
#include "platform/loop/event_loop.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/log/log.h"

namespace qv::loop {
namespace {

int MustCreate(int fd) {
  if (fd < 0) std::abort();  // out of descriptors at start-up: nothing sensible to do
  return fd;
}

}  // namespace

EventLoop::EventLoop(const Clock& clock)
    : clock_(clock),
      epfd_(MustCreate(::epoll_create1(EPOLL_CLOEXEC))),
      wakefd_(MustCreate(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev);
}

EventLoop::~EventLoop() {
  Stop();
  if (thread_.joinable()) thread_.join();
  ::close(wakefd_);
  ::close(epfd_);
}

void EventLoop::Start() {
  thread_ = std::thread([this] { run(); });
}

void EventLoop::Stop() {
  {
    MutexLock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      uint64_t one = 1;
      while (::write(wakefd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
  // Called on the loop thread, this returns without joining, since a thread cannot join itself; a
  // later call from another thread does the join.
  if (thread_.joinable() && !InLoop()) thread_.join();
}

void EventLoop::Post(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (stopping_) return;
  posted_.push_back(std::move(fn));
  // One eventfd write covers all functions queued until runPosted takes them, so a burst of 100
  // posts may cost a single write.
  if (woken_) return;
  woken_ = true;
  uint64_t one = 1;
  while (::write(wakefd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

Status EventLoop::Add(int fd, uint32_t events, Watcher* w) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) return Fail(SystemError(errno, "epoll add"));
  removed_.erase(w);
  return Ok();
}

Status EventLoop::Modify(int fd, uint32_t events, Watcher* w) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  if (::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) != 0) return Fail(SystemError(errno, "epoll mod"));
  return Ok();
}

void EventLoop::Remove(int fd, Watcher* w) {
  ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  // Events already fetched by epoll_wait may still carry this pointer; the mark lets run() skip
  // them without dereferencing it.
  removed_.insert(w);
}

EventLoop::Timer EventLoop::AddTimer(TimePoint when, std::function<void()> fn) {
  // Numbers start at 1, which leaves seq 0 to mean "no timer".
  Timer t{when, ++timerSeq_};
  timers_.emplace(t, std::move(fn));
  return t;
}

void EventLoop::CancelTimer(Timer& t) {
  if (t) timers_.erase(t);
  t = Timer{};
}

void EventLoop::Ring() {
  uint64_t one = 1;
  while (::write(wakefd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::runTimers() {
  const TimePoint now = clock_.Monotonic();
  while (!timers_.empty() && timers_.begin()->first.when <= now) {
    // The entry leaves the map before its function runs, so the function may add or cancel timers,
    // even its own.
    auto node = timers_.extract(timers_.begin());
    node.mapped()();
  }
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> batch;
  {
    MutexLock lock(mu_);
    batch.swap(posted_);
    woken_ = false;
  }
  for (auto& fn : batch) fn();
}

void EventLoop::run() {
  loopThread_.store(std::this_thread::get_id());
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  // A turn's log lines go out in one write, before the loop waits again.
  log::LineBatch lines;
  for (;;) {
    log::LineBatch::Flush();
    const int timeout =
        clock_.Park(timers_.empty() ? TimePoint::max() : timers_.begin()->first.when, *this);
    int n = ::epoll_wait(epfd_, events, kBatch, timeout);
    clock_.Unpark(*this);
    // After EINTR n is -1: no events are dispatched, but due timers still run.
    if (n < 0 && errno != EINTR) std::abort();  // a broken epoll descriptor cannot be served on
    bool wake = false;
    removed_.clear();
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<Watcher*>(events[i].data.ptr);
      if (w == nullptr) {
        wake = true;
        continue;
      }
      if (!removed_.contains(w)) w->OnEvents(events[i].events);
    }
    removed_.clear();
    runTimers();
    if (wake) {
      // The eventfd is drained before runPosted clears woken_. In the other order, the read could
      // swallow the wake-up of a Post made in between, leaving its function queued while the loop
      // sleeps.
      uint64_t count;
      while (::read(wakefd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      // The posted functions run before Stop is honoured, so what was posted first still runs.
      runPosted();
      MutexLock lock(mu_);
      // A function queued while the batch ran keeps the loop going for another turn; its Post
      // found woken_ cleared and wrote the eventfd again.
      if (stopping_ && posted_.empty()) break;
    }
  }
  // Functions posted after Stop are dropped with their captures, on this thread.
  std::vector<std::function<void()>> dropped;
  MutexLock lock(mu_);
  dropped.swap(posted_);
}

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails, for one, when the kernel's mask is larger than cpu_set_t; the count then falls
  // back to 1.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace qv::loop
