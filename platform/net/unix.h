// Unix-domain stream sockets with deadlines. Descriptors are blocking; deadlines are enforced
// with poll. Shutdown() wakes a thread blocked on the socket; the descriptor itself is closed
// only when the last owner lets go, so a number the kernel reuses never reaches the wrong peer.
// A Conn or Listener may be shut down from any thread; reads, writes and accepts on one object
// come from one thread at a time.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/result.h"
#include "platform/sync/event.h"

namespace qv::net {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// "use of closed network connection": the error of an operation on a socket this process has
// shut down itself.
Error ClosedError();

// The address of the Unix socket at `path`: "socket path too long: PATH" when it does not fit.
Result<sockaddr_un> UnixAddr(const std::string& path);
// "OP unix: i/o timeout" ("OP unix ADDR: i/o timeout" with an `addr`): the expiry of a deadline
// of the operation `op` ("read", "write").
Error TimeoutError(std::string_view op, std::string_view addr = {});

// Writes what the non-blocking socket `fd` takes of `pending` now, and erases it from `pending`:
// 0 once all of it is written, EAGAIN when the socket's buffer is full, another errno on failure.
int SendSome(int fd, std::string& pending);

// The credentials of the process that connected the Unix socket `fd` (SO_PEERCRED).
Result<ucred> PeerCredOf(int fd);

class Conn {
 public:
  // `addr`: the address named in the errors of its reads and writes ("read unix ADDR: ..."),
  // none when empty.
  explicit Conn(int fd, std::string addr = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  void SetReadDeadline(Deadline d) { read_deadline_ = d; }
  void SetWriteDeadline(Deadline d) { write_deadline_ = d; }
  void SetDeadline(Deadline d) {
    read_deadline_ = d;
    write_deadline_ = d;
  }

  // One read of at most `len` bytes. End of stream is the error "EOF" (kind EOF); the expiry of
  // the read deadline an error with timeout() set.
  Result<size_t> Read(char* buf, size_t len);
  // Reads exactly `len` bytes; an end of stream before that is "unexpected EOF" (kind EOF).
  Status ReadFull(char* buf, size_t len);
  // Writes all of `data` (normally in one write call); a broken pipe carries errno EPIPE.
  Status Write(std::string_view data);

  // Wakes blocked operations and makes further ones fail with ClosedError. Idempotent.
  void Shutdown();
  // Ends the stream for reading but leaves writing open: what the peer wrote before is still
  // read, then reads meet the end of the stream; the peer's later writes fail with EPIPE, so no
  // byte it wrote successfully goes unread. Wakes a blocked read. Idempotent.
  void ShutdownRead();
  bool is_shut_down() const { return shut_.load(); }

  // The peer's credentials (SO_PEERCRED).
  Result<ucred> PeerCred() const;

 private:
  Status WaitReady(short events, const Deadline& d, std::string_view op);
  // "OP unix" or "OP unix ADDR": the start of the operation's error texts.
  std::string opText(std::string_view op) const;

  const int fd_;
  const std::string addr_;
  std::atomic<bool> shut_{false};
  Deadline read_deadline_;
  Deadline write_deadline_;
};

class Listener {
 public:
  // Creates a listening socket at `path` (close-on-exec). The file is removed by Close.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& path, int backlog = 1024);
  // Creates a listening socket with permission bits `mode` and puts it at `path`, replacing
  // whatever file lies there in one step. The socket is bound in a fresh 0700 directory beside
  // `path`, given its mode there and then renamed into place, so its mode does not depend on the
  // umask and nobody can connect to it before the mode is set. Errors name "listen unix PATH".
  static Result<std::unique_ptr<Listener>> Create(const std::string& path, mode_t mode,
                                                  int backlog = 1024);
  // Takes over a handed-over listening descriptor; its file stays in place on Close.
  static std::unique_ptr<Listener> FromFd(int fd, std::string path);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Blocks for the next connection; passing conditions (EINTR, EAGAIN, ECONNABORTED, EPROTO)
  // are retried. After Close, or once `cancel` (may be null) is set, it fails with ClosedError;
  // a cancelled accept leaves the socket listening, its pending connections queued for a
  // later Accept. Other failures carry their errno.
  Result<std::shared_ptr<Conn>> Accept(const Event* cancel = nullptr);
  // Wakes Accept and removes an own socket file; the descriptor is closed by the destructor.
  void Close();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  bool owned() const { return owned_; }
  std::string Text() const;

 private:
  Listener(int fd, std::string path, bool owned);

  const int fd_;
  const std::string path_;
  const bool owned_;
  std::atomic<bool> closed_{false};
  Event stop_;
};

// Whether `path` fits a Unix socket address; error "socket path too long: PATH" (ENAMETOOLONG).
Status CheckUnixPath(const std::string& path);

// Connects to the socket at `path`, waiting at most `timeout` for room in its backlog (then
// "dial unix PATH: i/o timeout"). The connection names `path` in its errors.
Result<std::shared_ptr<Conn>> DialUnix(const std::string& path, std::chrono::milliseconds timeout);

// The end of a non-blocking connect on `fd` that returned EINPROGRESS (or EAGAIN): waits up to
// `timeout` for it to complete and gives the descriptor its blocking mode back. Errors carry
// `op`; a time-out has kind Timeout.
Status AwaitConnect(int fd, std::chrono::milliseconds timeout, const std::string& op);

// Whether some process accepts connections on the socket file at `path`: a connection to it
// can be made (or its queue is full). False for a missing file, a file that is no socket and a
// socket that nobody listens on any more.
bool IsAccepting(const std::string& path);

// Whether `fd` is a listening Unix stream socket.
bool IsListeningUnixStream(int fd);

}  // namespace qv::net
