/*
 * Forks a child that dials the port the asked number of times, then polls those sockets and dials
 * again when one ends. A pipe lets the constructor wait for the first round of dialing, and the
 * destructor kills and reaps the child, which closes its connections.
 */
#include "tests/support/idle_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace qv::testsupport {
namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

int DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

IdleHolder::IdleHolder(uint16_t port, int connections)
    : uid_(::geteuid() == 0 ? kNobody : ::geteuid()) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  // Sized before the fork, because the child must not allocate.
  std::vector<pollfd> fds(static_cast<size_t>(connections));
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls from here on: the parent's other threads may hold the allocator's locks.
    ::close(ready[0]);
    // The group goes first: after setuid the child has no right left to change it.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(2);
    for (auto& p : fds) p = {DialLoopback(port), POLLIN, 0};
    (void)!::write(ready[1], "x", 1);
    for (;;) {
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      for (auto& p : fds) {
        if (p.revents == 0 && p.fd >= 0) continue;
        if (p.fd >= 0) ::close(p.fd);
        p.fd = DialLoopback(port);
        p.revents = 0;
      }
    }
  }
  ::close(ready[1]);
  char c;
  // The wait also ends when the child exits early, which closes the last write end, or after 60 s.
  pollfd pr{ready[0], POLLIN, 0};
  if (pid_ > 0 && ::poll(&pr, 1, 60'000) > 0) (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
}

IdleHolder::~IdleHolder() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace qv::testsupport
