/*
 * Turns stop and reload signals into values that the caller reads one at a time. The constructor
 * blocks them and opens a nonblocking descriptor, Wait reads from it, and the destructor closes it
 * and unblocks them. The descriptor is shared by the whole process, not held per object.
 */
#include "agent/signal_queue.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

namespace qv::agent {
namespace {

sigset_t StopAndReload() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// The signalfd of the one queue; a handler is not needed, so no thread is ever interrupted.
int g_signal_fd = -1;

}  // namespace

SignalQueue::SignalQueue() {
  const sigset_t set = StopAndReload();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) std::abort();
  g_signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (g_signal_fd < 0) std::abort();
}

SignalQueue::~SignalQueue() {
  ::close(g_signal_fd);
  g_signal_fd = -1;
  const sigset_t set = StopAndReload();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::optional<int> SignalQueue::Wait(const Event* idle) {
  for (;;) {
    signalfd_siginfo info{};
    // Reading comes before the idle check, so a signal already pending wins over an idle event
    // that is also set.
    ssize_t n = ::read(g_signal_fd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (idle && idle->IsSet()) return std::nullopt;
    // poll skips a negative descriptor, so without an idle event only signals end the wait.
    pollfd p[2] = {{g_signal_fd, POLLIN, 0}, {idle ? idle->fd() : -1, POLLIN, 0}};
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
