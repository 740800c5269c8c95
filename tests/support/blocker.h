// Blocker: a thread that runs a call which should block, and lets the test see that it does: it
// waits until the thread sleeps in the system call the call waits in, rather than sleeping for a
// while and hoping. Joined when it goes; AwaitIn may be called from any thread.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

namespace qv::testsupport {

// The system calls a blocked poll, or a wait on a condition variable, sleeps in.
#ifdef SYS_poll
inline constexpr std::initializer_list<long> kPollCalls = {SYS_poll, SYS_ppoll};
#else
inline constexpr std::initializer_list<long> kPollCalls = {SYS_ppoll};
#endif
inline constexpr std::initializer_list<long> kFutexCalls = {SYS_futex};

class Blocker {
 public:
  explicit Blocker(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
          body();
        }) {}
  ~Blocker() { Join(); }
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits (up to a minute) until the thread sleeps in one of `calls`
  // (/proc/self/task/TID/syscall); false when it never got there (it returned at once, say).
  bool AwaitIn(std::initializer_list<long> calls) const {
    using namespace std::chrono_literals;
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(1ms)) {
      pid_t tid = tid_.load();
      if (tid == 0) continue;
      std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
      std::string first;
      if (!(in >> first)) return false;  // the thread has ended
      if (first == "running") continue;
      const long nr = std::stol(first);
      for (long c : calls) {
        if (nr == c) return true;
      }
    }
    return false;
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

}  // namespace qv::testsupport
