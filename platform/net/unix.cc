/*
 * Implements stream connections and listeners over Unix sockets, with helpers to dial, probe and
 * inspect them. Reads and writes never block in the system call itself: they pass MSG_DONTWAIT and
 * wait in poll, through WaitReady, against a deadline of their own. Closing has two steps: a flag
 * is set and waiting threads are woken, while the descriptor is closed only by the destructor, so
 * its number cannot be reused under a thread that still works with the object. A listener's Accept
 * waits on its socket, its own stop event and an optional cancel event together.
 */
#include "platform/net/unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qv::net {

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the path must leave at least one byte, so it stays NUL-terminated:
  // with the 108 bytes Linux gives sun_path, 107 is the longest path accepted.
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Error(fmt::format("socket path too long: {}", path), kind::kSystem, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Error TimeoutError(std::string_view op, std::string_view addr) {
  return Error(fmt::format("{} unix{}{}: i/o timeout", op, addr.empty() ? "" : " ", addr),
               kind::kTimeout, 0, true);
}

namespace {

// Turns a deadline into poll's argument: -1 without one, 0 when it has passed. The cast drops
// fractions, so one is added to avoid waking early: 2.7 ms left gives 3. Waits are capped at an
// hour to fit an int, and WaitReady goes round again after that.
int PollTimeoutMs(const Deadline& d) {
  if (!d) return -1;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 3'600'000 ? 3'600'000 : static_cast<int>(left.count()) + 1;
}

}  // namespace

Error ClosedError() { return Error("use of closed network connection", kind::kClosed); }

Conn::Conn(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}

std::string Conn::opText(std::string_view op) const {
  return addr_.empty() ? fmt::format("{} unix", op) : fmt::format("{} unix {}", op, addr_);
}

Conn::~Conn() { ::close(fd_); }

// The flag is set before the socket is shut down, so a thread woken by the shutdown finds it and
// reports a closed connection, not an end of file. Later calls do nothing.
void Conn::Shutdown() {
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

// Leaves the flag alone: a waiting reader gets an ordinary EOF and writes still work.
void Conn::ShutdownRead() { ::shutdown(fd_, SHUT_RD); }

Status Conn::WaitReady(short events, const Deadline& d, std::string_view op) {
  for (;;) {
    if (shut_.load()) return Fail(ClosedError());
    pollfd p{fd_, events, 0};
    int timeout = PollTimeoutMs(d);
    int n = ::poll(&p, 1, timeout);
    // Any event counts as ready, errors and hang-ups included; the recv or send that follows
    // reports what happened.
    if (n > 0) return Ok();
    if (n == 0) {
      if (d && std::chrono::steady_clock::now() >= *d) return Fail(TimeoutError(op, addr_));
      continue;
    }
    if (errno == EINTR) continue;
    return Fail(SystemError(errno, opText(op)));
  }
}

// Returns as soon as some bytes are there, perhaps fewer than `len`. Data already waiting is
// delivered even after the deadline, because poll still looks once with a zero timeout. `len` must
// not be 0: recv would return 0, which is taken for EOF.
Result<size_t> Conn::Read(char* buf, size_t len) {
  for (;;) {
    if (auto s = WaitReady(POLLIN, read_deadline_, "read"); !s) return Fail(s.error());
    ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      if (shut_.load()) return Fail(ClosedError());
      return Fail(Error("EOF", kind::kEof));
    }
    // Readiness is only a hint; when the data is gone by the time of recv, the wait starts again
    // under the same deadline.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (shut_.load()) return Fail(ClosedError());
    return Fail(SystemError(errno, opText("read")));
  }
}

Status Conn::ReadFull(char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = Read(buf + got, len - got);
    if (!n) {
      // An end before the first byte keeps the plain "EOF", so a caller can tell a peer that
      // stopped between messages from one that stopped inside one. Both have kind kEof and differ
      // only in their text.
      if (IsEof(n.error()) && got > 0) return Fail(Error("unexpected EOF", kind::kEof));
      return Fail(n.error());
    }
    got += *n;
  }
  return Ok();
}

// Sends everything or fails, and a failure may come after part of the data has gone out. If 6 of
// 10 bytes fit, the remaining 4 wait for room. The deadline is consulted only when the socket is
// full. MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE.
Status Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (shut_.load()) return Fail(ClosedError());
    // Send first and wait only when the socket has no room: a reply normally fits at once, and
    // a poll before every send would double the system calls of a write.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EAGAIN) {
      if (auto s = WaitReady(POLLOUT, write_deadline_, "write"); !s) return s;
      continue;
    }
    if (errno == EINTR) continue;
    if (shut_.load()) return Fail(ClosedError());
    return Fail(SystemError(errno, opText("write")));
  }
  return Ok();
}

// Sends what fits without waiting and leaves exactly the unsent rest in `pending`. Returns 0 once
// all is sent, otherwise the errno; EAGAIN means to call again when the socket has room.
int SendSome(int fd, std::string& pending) {
  while (!pending.empty()) {
    ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      pending.erase(0, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// The kernel recorded these credentials when the connection was made, so they do not follow later
// changes in the peer process.
Result<ucred> PeerCredOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(SystemError(errno, "getsockopt"));
  }
  return cred;
}

Result<ucred> Conn::PeerCred() const { return PeerCredOf(fd_); }

Status CheckUnixPath(const std::string& path) {
  if (auto addr = UnixAddr(path); !addr) return Fail(addr.error());
  return Ok();
}

// `owned` says whether Close removes the socket file; the descriptor is closed by the destructor
// in either case.
Listener::Listener(int fd, std::string path, bool owned)
    : fd_(fd), path_(std::move(path)), owned_(owned) {}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& path, int backlog) {
  auto addr = UnixAddr(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError(errno, "socket"));
  // Bind creates the file and fails if the path exists. The path is not unlinked then, since the
  // file there is not this listener's; after a failed listen it is.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    Error e = SystemError(errno, fmt::format("listen unix {}", path));
    ::close(fd);
    return Fail(e);
  }
  if (::listen(fd, backlog) != 0) {
    Error e = SystemError(errno, fmt::format("listen unix {}", path));
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(e);
  }
  return std::unique_ptr<Listener>(new Listener(fd, path, true));
}

// Binds inside a fresh private directory and renames the socket into place as the last step.
// Clients therefore never find the path with the wrong mode or before it listens, and a socket
// file left there earlier is replaced in one step.
Result<std::unique_ptr<Listener>> Listener::Create(const std::string& path, mode_t mode,
                                                   int backlog) {
  const std::string op = fmt::format("listen unix {}", path);
  auto final_addr = UnixAddr(path);
  if (!final_addr) return Fail(final_addr.error());
  const size_t slash = path.rfind('/');
  // The temporary directory sits beside the target, because a rename cannot cross file systems:
  // "/run/a.sock" gives "/run/", and a bare "a.sock" gives the working directory.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string tmp = dir + ".qv-sock-XXXXXX";
  if (::mkdtemp(tmp.data()) == nullptr) return Fail(SystemError(errno, op));
  int dirfd = ::open(tmp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    Error e = SystemError(errno, op);
    ::rmdir(tmp.c_str());
    return Fail(e);
  }
  // Bound through the directory's descriptor when its path would not fit an address.
  std::string bind_path = tmp + "/s";
  if (bind_path.size() >= sizeof(sockaddr_un::sun_path)) {
    bind_path = fmt::format("/proc/self/fd/{}/s", dirfd);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Takes the error number by value, as the clean-up calls may change errno. It serves each later
  // step: unlinking "s" before it exists merely fails.
  auto fail = [&](int err) {
    Error e = SystemError(err, op);
    if (fd >= 0) ::close(fd);
    ::unlinkat(dirfd, "s", 0);
    ::close(dirfd);
    ::rmdir(tmp.c_str());
    return Fail(e);
  };
  if (fd < 0) return fail(errno);
  auto addr = UnixAddr(bind_path);
  if (!addr) return fail(ENAMETOOLONG);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return fail(errno);
  // Sets the mode explicitly, since the one bind gives depends on the umask. The directory from
  // mkdtemp is open to its owner only, so other users cannot reach the socket before this.
  if (::fchmodat(dirfd, "s", mode & 0777, 0) != 0) return fail(errno);
  if (::listen(fd, backlog) != 0) return fail(errno);
  if (::renameat(dirfd, "s", AT_FDCWD, path.c_str()) != 0) return fail(errno);
  ::close(dirfd);
  ::rmdir(tmp.c_str());
  return std::unique_ptr<Listener>(new Listener(fd, path, true));
}

// Takes over a descriptor made elsewhere: it will be closed with the listener, but the file at
// `path` is left in place.
std::unique_ptr<Listener> Listener::FromFd(int fd, std::string path) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Listener>(new Listener(fd, std::move(path), false));
}

Listener::~Listener() {
  Close();
  ::close(fd_);
}

void Listener::Close() {
  // Only the first call goes on. The flag is set before the event, so an Accept woken by the event
  // sees it.
  if (closed_.exchange(true)) return;
  stop_.Set();
  if (owned_) ::unlink(path_.c_str());
}

std::string Listener::Text() const { return fmt::format("unix:{}", path_); }

Result<std::shared_ptr<Conn>> Listener::Accept(const Event* cancel) {
  for (;;) {
    if (closed_.load() || (cancel && cancel->IsSet())) return Fail(ClosedError());
    // Without a cancel event the third descriptor is -1, which poll ignores.
    pollfd p[3] = {
        {fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    int n = ::poll(p, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(errno, "accept unix"));
    }
    // Checked again after the wait, so closing or cancelling wins over a connection that arrived
    // at the same moment.
    if (closed_.load() || (cancel && cancel->IsSet())) return Fail(ClosedError());
    if (!(p[0].revents & POLLIN)) {
      if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        return Fail(Error("accept unix: listener failed", kind::kSystem));
      }
      continue;
    }
    // The new descriptor is blocking (deadlines come from poll); accept4's flags apply to it,
    // not to the accept itself.
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return std::make_shared<Conn>(c);
    // A client that gave up before it was accepted must not end the accept loop, so these errors
    // lead back to waiting.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EPROTO) continue;
    return Fail(SystemError(errno, "accept unix"));
  }
}

Result<std::shared_ptr<Conn>> DialUnix(const std::string& path, std::chrono::milliseconds timeout) {
  auto addr = UnixAddr(path);
  if (!addr) return Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError(errno, "socket"));
  // From here the Conn owns the descriptor, so the error returns below close it too.
  auto conn = std::make_shared<Conn>(fd, path);
  const std::string op = fmt::format("dial unix {}", path);
  // A Unix socket whose backlog is full refuses a non-blocking connect at once and polls as
  // writable although nothing connected; a blocking connect waits for room, at most this long.
  const auto ms = std::max<int64_t>(timeout.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // An expired send timeout makes the blocking connect fail with one of these, so they are
    // reported as a time-out.
    if (errno == EAGAIN || errno == EINPROGRESS) {
      return Fail(Error(op + ": i/o timeout", kind::kTimeout, 0, true));
    }
    return Fail(SystemError(errno, op));
  }
  // Writes wait by poll against their own deadlines.
  tv = {};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return conn;
}

// Finishes a connect already started on a non-blocking socket. Poll reports a failed attempt as
// ready too, so SO_ERROR decides. On success the socket is made blocking again; on failure it
// stays open and remains the caller's.
Status AwaitConnect(int fd, std::chrono::milliseconds timeout, const std::string& op) {
  pollfd p{fd, POLLOUT, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n == 0) return Fail(Error(op + ": i/o timeout", kind::kTimeout, 0, true));
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (n < 0) err = errno;
  if (err != 0) return Fail(SystemError(err, op));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return Ok();
}

// Probes by connecting. A full backlog answers EAGAIN, which still proves that a listener is
// there. A successful probe leaves it a connection that is closed at once.
bool IsAccepting(const std::string& path) {
  auto addr = UnixAddr(path);
  if (!addr) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return rc == 0 || err == EAGAIN;
}

// Answers false for a descriptor that is not a socket as well, since the first query fails. The
// length is set again before each query because getsockopt overwrites it.
bool IsListeningUnixStream(int fd) {
  int type = 0, listening = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
    return false;
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return domain == AF_UNIX;
}

}  // namespace qv::net
