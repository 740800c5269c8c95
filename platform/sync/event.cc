/*
 * Pairs an atomic flag with an eventfd: Set raises the flag, then writes the descriptor, while
 * waiters test the flag and sleep in poll. Nothing here reads the eventfd back, so it stays
 * readable.
 */
#include "platform/sync/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace qv {

Event::Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) std::abort();  // out of descriptors at start-up: nothing sensible to do
}

Event::~Event() { ::close(fd_); }

void Event::Set() {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Event::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Event::WaitFor(std::chrono::steady_clock::duration d) const {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (!IsSet()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // The added 1 turns a remainder of 0.4 ms into a 1 ms sleep instead of a busy loop.
    int timeout = left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count()) + 1;
    ::poll(&p, 1, timeout);
  }
  return true;
}

}  // namespace qv
