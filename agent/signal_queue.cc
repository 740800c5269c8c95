#include "agent/signal_queue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace qv::agent {
namespace {

// The one queued signal (0: none) and the descriptor that wakes the waiter; the handler uses
// only lock-free atomics and write(), which are async-signal-safe.
std::atomic<int> g_queued{0};
int g_wake_fd = -1;

void OnSignal(int sig) {
  int expected = 0;
  if (g_queued.compare_exchange_strong(expected, sig)) {
    int saved = errno;
    uint64_t one = 1;
    ssize_t ignored = ::write(g_wake_fd, &one, sizeof one);
    (void)ignored;
    errno = saved;
  }
}

}  // namespace

SignalQueue::SignalQueue() {
  g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_wake_fd < 0) std::abort();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

SignalQueue::~SignalQueue() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

std::optional<int> SignalQueue::Wait(const Event* idle) {
  for (;;) {
    int sig = g_queued.exchange(0);
    if (sig != 0) {
      uint64_t drained;
      ssize_t ignored = ::read(g_wake_fd, &drained, sizeof drained);
      (void)ignored;
      return sig;
    }
    if (idle && idle->IsSet()) return std::nullopt;
    pollfd p[2] = {{g_wake_fd, POLLIN, 0}, {idle ? idle->fd() : -1, POLLIN, 0}};
    ::poll(p, 2, -1);
  }
}

const char* SignalQueue::Describe(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

}  // namespace qv::agent
