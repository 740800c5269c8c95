// IpListStub: the tests' stand-in for the suite's IP-list daemon on a Unix socket. Its accepting
// thread and one thread a connection are joined when it goes; the counters may be read from any
// thread.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync/event.h"
#include "platform/sync/mutex.h"

namespace qv::testsupport {

// Listens on `path`; each connection is served on a thread of its own, as the real daemon does
// (checks that wait on something else must not also wait here for one another): it reads one
// request frame (two length bytes, then the body), hands it to the test's `answer` and writes
// back what that says, then closes. Plain sockets, so that the client under test shares no
// code with it.
class IpListStub {
 public:
  struct Answer {
    std::string reply;  // written as it is: a whole frame, or bytes that are not one
    std::chrono::milliseconds delay{0};
    bool hold = false;  // the reply waits for Release; none when the stub goes first
  };
  using Handler = std::function<Answer(const std::string& frame)>;

  IpListStub(const std::string& path, Handler answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) {
      ADD_FAILURE() << "IP-list stub: path too long: " << path;
      return;
    }
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listen_, 4096) != 0) {
      ADD_FAILURE() << "IP-list stub: cannot listen on " << path;
      return;
    }
    accept_ = std::thread([this] { Accept(); });
  }
  ~IpListStub() {
    stop_.Set();
    if (accept_.joinable()) accept_.join();
    for (auto& t : served_) t.join();
    ::close(listen_);
  }
  IpListStub(const IpListStub&) = delete;
  IpListStub& operator=(const IpListStub&) = delete;

  // The request frames read so far, whole, in the order they came.
  std::vector<std::string> frames() const {
    MutexLock lock(mu_);
    return frames_;
  }
  int queries() const {
    MutexLock lock(mu_);
    return static_cast<int>(frames_.size());
  }
  // The queries held or delayed right now, and the most there were at once: what a client
  // asks side by side, not one after another.
  int holding() const {
    MutexLock lock(mu_);
    return holding_;
  }
  int mostHolding() const {
    MutexLock lock(mu_);
    return mostHolding_;
  }
  // The held queries get their replies now, and those held later at once.
  void Release() { release_.Set(); }

 private:
  // Waits up to `within` for `fd` to turn readable; false on a timeout or once the stub stops.
  bool Readable(int fd, std::chrono::milliseconds within) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    return ::poll(p, 2, static_cast<int>(within.count())) > 0 && p[0].revents != 0 &&
           !stop_.IsSet();
  }

  void Accept() {
    while (Readable(listen_, std::chrono::milliseconds(-1))) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Only this thread adds to served_; the destructor joins this thread first.
      served_.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }

  void Serve(int fd) {
    std::string got;
    size_t want = 2;
    char buf[512];
    // A client that sends no whole frame within this bound gets nothing.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Readable(fd, left)) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
      if (got.size() >= 2)
        want = 2 + (static_cast<uint8_t>(got[0]) << 8 | static_cast<uint8_t>(got[1]));
    }
    {
      MutexLock lock(mu_);
      frames_.push_back(got);
    }
    Answer a = answer_(got);
    if (a.hold || a.delay.count() > 0) {
      {
        MutexLock lock(mu_);
        mostHolding_ = std::max(mostHolding_, ++holding_);
      }
      pollfd p[2] = {{stop_.fd(), POLLIN, 0}, {release_.fd(), POLLIN, 0}};
      ::poll(p, a.hold ? 2 : 1, a.hold ? -1 : static_cast<int>(a.delay.count()));
      MutexLock lock(mu_);
      --holding_;
    }
    if (stop_.IsSet()) return;
    // A client that hung up wanted no answer; the test checks what it did instead.
    (void)!::write(fd, a.reply.data(), a.reply.size());
  }

  const Handler answer_;
  int listen_ = -1;
  Event stop_;
  Event release_;
  mutable Mutex mu_;
  std::vector<std::string> frames_ GUARDED_BY(mu_);
  int holding_ GUARDED_BY(mu_) = 0;
  int mostHolding_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> served_;  // the accepting thread's until it is joined
  std::thread accept_;
};

}  // namespace qv::testsupport
