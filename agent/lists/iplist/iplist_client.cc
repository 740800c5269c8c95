#include "agent/lists/iplist/iplist_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <span>

#include "agent/lists/iplist/vexdmessage/vexd.pb.h"
#include "platform/log/log.h"
#include "platform/net/unix.h"

namespace qv::agent::iplist {
namespace {

// Fills the whole buffer or fails (end of stream, time-out, system error).
using ReadFull = std::function<Status(std::span<char>)>;

Error EndOfStream(size_t got) { return Error(got == 0 ? "EOF" : "unexpected EOF", kind::kEof); }

// The daemon's address; the error names the dial as the other failures of an exchange do.
Result<sockaddr_un> DaemonAddr(const std::string& path) {
  if (net::CheckUnixPath(path)) return net::UnixAddr(path);
  return Fail(Error(fmt::format("dial unix {}: socket path too long", path)));
}

Result<vexdmessage::SearchIPResponse> ReadResponse(const ReadFull& read) {
  char head[2];
  if (Status s = read(head); !s) return Fail(s.error());
  size_t n =
      static_cast<size_t>(static_cast<uint8_t>(head[0])) << 8 | static_cast<uint8_t>(head[1]);
  std::string body(n, '\0');
  if (n > 0) {
    if (Status s = read(body); !s) return Fail(s.error());
  }
  vexdmessage::SearchIPResponse resp;
  // Partial parse, then the required-field check, so a bad reply is an error value only.
  if (!resp.ParsePartialFromString(body)) {
    return Fail(Error("decode vexd reply: invalid wire format"));
  }
  if (!resp.IsInitialized()) {
    return Fail(Error(fmt::format("decode vexd reply: missing required fields: {}",
                                  resp.InitializationErrorString())));
  }
  return resp;
}

// Reads one reply and turns it into the answer.
Result<bool> ReadVerdict(const ReadFull& read) {
  Result<vexdmessage::SearchIPResponse> resp = ReadResponse(read);
  if (!resp) return Fail(resp.error());
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace(fmt::format("<--[vexd]---{}", resp->ShortDebugString()));
  }
  if (!resp->error().empty()) return Fail(Error(resp->error()));
  for (const vexdmessage::SearchIPResponse::FoundIP& found : resp->ips()) {
    if (found.category() == vexdmessage::CATEGORY_WHITE) return true;
  }
  return false;
}

bool IsAddress(std::string_view ip) {
  std::string s(ip);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string EncodeRequest(std::string_view ip) {
  vexdmessage::SearchIPRequest req;
  req.add_ips(std::string(ip));
  req.set_allowtousecache(kUseCache);
  std::string body = req.SerializeAsString();
  std::string frame;
  frame.push_back(static_cast<char>(body.size() >> 8));
  frame.push_back(static_cast<char>(body.size() & 0xff));
  return frame + body;
}

// One exchange of QueryOnLoop. Owns itself: it ends (and deletes itself) when it calls done.
class LoopExchange final : public loop::Watcher {
 public:
  LoopExchange(loop::EventLoop& loop, std::string ip, const std::string& path,
               std::function<void(Result<bool>)> done)
      : loop_(loop), ip_(std::move(ip)), path_(path), done_(std::move(done)) {}

  void Start(std::chrono::milliseconds timeout) {
    frame_ = EncodeRequest(ip_);
    deadline_ = loop_.AddTimer(loop_.clock().Monotonic() + timeout, [this] {
      deadline_ = {};
      finish(Fail(net::TimeoutError(phase_ == Phase::kDial    ? "dial"
                                    : phase_ == Phase::kWrite ? "write"
                                                              : "read",
                                    path_)));
    });
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return finish(Fail(SystemError(errno, "socket")));
    dial();
  }

 private:
  enum class Phase { kDial, kWrite, kRead };

  void dial() {
    Result<sockaddr_un> sa = DaemonAddr(path_);
    if (!sa) return finish(Fail(sa.error()));
    int rc;
    do {
      rc = connect(fd_, reinterpret_cast<const sockaddr*>(&*sa), sizeof *sa);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EAGAIN) {
      // The daemon's backlog is full: a Unix socket says so at once. Tried again shortly,
      // within the bound.
      retry_ = loop_.AddTimer(loop_.clock().Monotonic() + std::chrono::milliseconds(2), [this] {
        retry_ = {};
        dial();
      });
      return;
    }
    if (rc != 0 && errno != EINPROGRESS) {
      return finish(Fail(SystemError(errno, fmt::format("dial unix {}", path_))));
    }
    if (log::Enabled(log::Level::kTrace)) log::Trace(fmt::format("---[vexd]->> {}", ip_));
    phase_ = Phase::kWrite;
    write();
  }

  // Watches the socket for `events`: the loop learns of it only when an exchange must wait.
  Status watch(uint32_t events) {
    if (watched_) return loop_.Modify(fd_, events, this);
    if (Status s = loop_.Add(fd_, events, this); !s) return s;
    watched_ = true;
    return Ok();
  }

  void OnEvents(uint32_t) override { phase_ == Phase::kWrite ? write() : read(); }

  void write() {
    if (int err = net::SendSome(fd_, frame_); err == EAGAIN) {
      if (Status s = watch(EPOLLOUT); !s) return finish(Fail(s.error()));
      return;
    } else if (err != 0) {
      return finish(Fail(SystemError(err, fmt::format("write unix {}", path_))));
    }
    phase_ = Phase::kRead;
    if (Status s = watch(EPOLLIN); !s) return finish(Fail(s.error()));
  }

  void read() {
    for (;;) {
      // The two length bytes, then the body they announce; usually all in the first read. What
      // might follow the frame is never looked at.
      if (reply_.size() >= 2 && reply_.size() >= 2 + bodyLen()) {
        reply_.resize(2 + bodyLen());
        return finish(DecodeReply(reply_));
      }
      char buf[512];
      const size_t want = reply_.size() < 2 ? sizeof buf : 2 + bodyLen() - reply_.size();
      ssize_t n = recv(fd_, buf, std::min(sizeof buf, want), 0);
      if (n > 0) {
        reply_.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        // As Query reads: the length bytes, then the body, each counting from zero.
        return finish(Fail(EndOfStream(reply_.size() < 2 ? reply_.size() : reply_.size() - 2)));
      } else if (errno == EAGAIN) {
        return;
      } else if (errno != EINTR) {
        return finish(Fail(SystemError(errno, fmt::format("read unix {}", path_))));
      }
    }
  }

  size_t bodyLen() const {
    return static_cast<size_t>(static_cast<uint8_t>(reply_[0])) << 8 |
           static_cast<uint8_t>(reply_[1]);
  }

  void finish(Result<bool> answer) {
    loop_.CancelTimer(deadline_);
    loop_.CancelTimer(retry_);
    if (watched_) loop_.Remove(fd_, this);
    if (fd_ >= 0) close(fd_);
    auto done = std::move(done_);
    delete this;
    done(std::move(answer));
  }

  loop::EventLoop& loop_;
  const std::string ip_;
  const std::string path_;
  std::function<void(Result<bool>)> done_;
  std::string frame_;  // what is left to write
  std::string reply_;
  Phase phase_ = Phase::kDial;
  int fd_ = -1;
  bool watched_ = false;
  loop::EventLoop::Timer deadline_;
  loop::EventLoop::Timer retry_;
};

}  // namespace

std::optional<Result<bool>> AnswerWithoutAsking(std::string_view ip) {
  if (ip.empty()) return Result<bool>(false);
  if (!IsAddress(ip)) {
    return Result<bool>(
        Fail(Error(fmt::format("parse IP address \"{}\": not an IPv4 or IPv6 address", ip))));
  }
  return std::nullopt;
}

std::optional<Error> SkipWindow::Skipped() const {
  const int64_t now = clock_.Monotonic().time_since_epoch().count();
  if (now >= untilNs_.load(std::memory_order_relaxed)) return std::nullopt;
  MutexLock lock(mu_);
  return failure_;
}

void SkipWindow::Observe(const Result<bool>& answer) {
  if (answer) return;
  const int err = ErrnoOf(answer.error());
  if (err != ENOENT && err != ECONNREFUSED) return;
  MutexLock lock(mu_);
  failure_ = answer.error();
  untilNs_.store((clock_.Monotonic() + window_).time_since_epoch().count(),
                 std::memory_order_relaxed);
}

Result<bool> Query(std::string_view ip, const std::string& socket_path,
                   std::chrono::milliseconds timeout) {
  if (auto answer = AnswerWithoutAsking(ip)) return std::move(*answer);
  if (Result<sockaddr_un> sa = DaemonAddr(socket_path); !sa) return Fail(sa.error());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<std::shared_ptr<net::Conn>> conn = net::DialUnix(socket_path, timeout);
  if (!conn) return Fail(conn.error());
  (*conn)->SetDeadline(deadline);
  if (log::Enabled(log::Level::kTrace)) log::Trace(fmt::format("---[vexd]->> {}", ip));
  if (Status s = (*conn)->Write(EncodeRequest(ip)); !s) return Fail(s.error());
  return ReadVerdict(
      [&conn](std::span<char> buf) { return (*conn)->ReadFull(buf.data(), buf.size()); });
}

void QueryOnLoop(loop::EventLoop& loop, std::string ip, const std::string& socket_path,
                 std::chrono::milliseconds timeout, std::function<void(Result<bool>)> done) {
  (new LoopExchange(loop, std::move(ip), socket_path, std::move(done)))->Start(timeout);
}

Result<bool> DecodeReply(std::string_view stream) {
  return ReadVerdict([&stream](std::span<char> buf) -> Status {
    size_t n = std::min(buf.size(), stream.size());
    if (n > 0) std::memcpy(buf.data(), stream.data(), n);
    stream.remove_prefix(n);
    if (n < buf.size()) return Fail(EndOfStream(n));
    return Ok();
  });
}

}  // namespace qv::agent::iplist
