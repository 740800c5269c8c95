#include "platform/http/loop_server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/log/log.h"
#include "platform/net/tcp.h"

namespace qv::http::server {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kAcceptRetryFirst = 10ms;
constexpr auto kAcceptRetryMax = 500ms;
// Accepts taken from one wake-up, so a flood of connections does not starve the open ones.
constexpr int kAcceptBatch = 64;
constexpr size_t kReadChunk = 16 * 1024;
// After a bad request: how long, and how much, the peer's further bytes are read and dropped.
constexpr auto kLingerMax = 1000ms;
constexpr size_t kLingerBytes = 256 * 1024;
// At a stop, a connection between requests that stays quiet this long is closed.
constexpr auto kDrainQuiet = 200ms;

bool IsUnixSocket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX;
}

// Accept errors that say the process or the system is short of descriptors or memory for the
// moment: accepting resumes after a pause.
bool IsPassingAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

PeerInfo PeerOf(int fd, bool unix) {
  PeerInfo peer;
  if (unix) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer.cred = cred;
  } else {
    peer.address = net::PeerAddress(fd);
  }
  return peer;
}

// Writes as much of `data` as the socket takes now; false after an error other than a full
// buffer.
bool SendSome(int fd, std::string_view data, size_t& sent) {
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
  return true;
}

}  // namespace

AsyncHandler OffLoop(Handler handler, Executor run) {
  return [handler = std::move(handler), run = std::move(run)](Request req, const PeerInfo& peer,
                                                              loop::EventLoop&, Reply reply) {
    run([&handler, req = std::move(req), peer, reply = std::move(reply)] {
      try {
        reply(handler(req, peer));
        return;
      } catch (const std::exception& e) {
        log::Error("http handler failed", {{"error", e.what()}});
      } catch (...) {
        log::Error("http handler failed");
      }
      reply(Response::Text(500, "internal error"));
    });
  };
}

// ---- the loops ----------------------------------------------------------------------------------

// What the server keeps on one loop: its acceptor and the connections the loop owns (loop
// thread only).
struct LoopServer::LoopState {
  // Defined where Acceptor and Conn are complete.
  explicit LoopState(loop::EventLoop& l);
  ~LoopState();
  loop::EventLoop& loop;
  std::unique_ptr<Acceptor> acceptor;
  std::unordered_map<Conn*, std::shared_ptr<Conn>> conns;
};

// The listener on one loop: accepts until stopped, pausing after a shortage of descriptors or
// memory and ending for good on another error. Loop thread only.
class LoopServer::Acceptor final : public loop::Watcher {
 public:
  Acceptor(LoopServer& server, LoopState& ls) : server_(server), ls_(ls) {}
  Status Start() {
    if (auto s = ls_.loop.Add(server_.listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, this); !s) {
      return s;
    }
    watching_ = true;
    return Ok();
  }
  void Stop() {
    stopped_ = true;
    ls_.loop.CancelTimer(resume_);
    if (watching_) ls_.loop.Remove(server_.listener_.fd(), this);
    watching_ = false;
  }

 private:
  void OnEvents(uint32_t) override {
    const int lfd = server_.listener_.fd();
    for (int i = 0; i < kAcceptBatch && watching_; ++i) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) {
        retry_ = kAcceptRetryFirst;
        server_.admit(ls_, c);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN) return;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      Error e = SystemError(err, "accept");
      log::Error(fmt::format("http accept: {}", e),
                 {{"server", server_.options_.name}, {"error", e}});
      if (!IsPassingAcceptError(err)) {
        Stop();
        return;
      }
      // Pending connections stay queued until descriptors are free again.
      ls_.loop.Remove(lfd, this);
      watching_ = false;
      resume_ = ls_.loop.AddTimer(ls_.loop.clock().Monotonic() + retry_, [this] {
        resume_ = {};
        if (!stopped_ && ls_.loop.Add(server_.listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, this)) {
          watching_ = true;
        }
      });
      retry_ = std::min<std::chrono::milliseconds>(retry_ * 2, kAcceptRetryMax);
      return;
    }
  }

  LoopServer& server_;
  LoopState& ls_;
  bool watching_ = false;
  bool stopped_ = false;
  std::chrono::milliseconds retry_ = kAcceptRetryFirst;
  loop::EventLoop::Timer resume_;
};

// ---- a connection -------------------------------------------------------------------------------

// One connection, owned by the loop that accepted it: read and framed there, its request handed
// to the executor, its reply (and each piece of a streamed body) written there. A task on the
// executor holds the connection alive; the descriptor is the loop's alone.
class LoopServer::Conn final : public loop::Watcher, public std::enable_shared_from_this<Conn> {
 public:
  Conn(LoopServer& server, LoopState& ls, int fd)
      : server_(server),
        ls_(ls),
        fd_(fd),
        peer_(PeerOf(fd, server.unix_)),
        parser_(server.options_.limits),
        accepted_(ls.loop.clock().Monotonic()) {}
  ~Conn() override {
    if (state_ != State::kClosed) ::close(fd_);
  }

  LoopState& loopState() const { return ls_; }
  // The deadlines are of the loop's clock.
  SteadyClock::time_point now() const { return ls_.loop.clock().Monotonic(); }

  void Start() {
    if (!arm(EPOLLIN)) return;
    awaitRequest();
  }
  // Closes the connection for a new one if it still waits for a request. A request the peer
  // sent before the loop read it is answered instead: closing it unread would reset the peer's
  // connection under its request.
  void Evict() {
    if (state_ != State::kReading) return;
    read();
    if (state_ == State::kReading) close();
  }
  // The server stops: what the peer already wrote is read and answered, then the connection
  // closes; one with nothing under way closes now.
  void Drain() {
    draining_ = true;
    if (state_ == State::kReading) awaitRequest();
  }
  void Close() { close(); }

 private:
  enum class State { kReading, kHandling, kWriting, kProducing, kLingering, kClosed };

  void OnEvents(uint32_t) override {
    switch (state_) {
      case State::kReading:
        read();
        break;
      case State::kWriting:
        flush();
        break;
      case State::kLingering:
        drop();
        break;
      case State::kHandling:
      case State::kProducing:
        // Nothing is read before the reply is out. Unwatched rather than watched for nothing: a
        // hang-up is reported whatever the mask, and would wake the loop until then.
        ls_.loop.Remove(fd_, this);
        watched_ = false;
        break;
      case State::kClosed:
        break;
    }
  }

  // Watches for `events`; false after closing the connection when that fails.
  bool arm(uint32_t events) {
    if (watched_ && armed_ == events) return true;
    Status s = watched_ ? ls_.loop.Modify(fd_, events, this) : ls_.loop.Add(fd_, events, this);
    if (!s) {
      log::Error(fmt::format("http watch: {}", s.error()),
                 {{"server", server_.options_.name}, {"error", s.error()}});
      close();
      return false;
    }
    watched_ = true;
    armed_ = events;
    return true;
  }

  void setTimer(SteadyClock::time_point when, std::function<void()> fn) {
    ls_.loop.CancelTimer(timer_);
    timer_ = ls_.loop.AddTimer(when, [this, fn = std::move(fn)] {
      timer_ = {};
      fn();
    });
  }

  // Waits for the next request, or takes it from what is buffered.
  void awaitRequest() {
    state_ = State::kReading;
    const auto at = now();
    const LoopServerOptions& o = server_.options_;
    deadline_ = answered_ ? at + o.idleTimeout : accepted_ + o.requestTimeout;
    requestStarted_ = false;
    if (parse(parser_.Feed({}))) return;
    if (draining_) {
      // Between requests at a stop: what the peer sends within a moment is still answered (with
      // "Connection: close"), so that a client sending its next request as the stop comes gets
      // an answer and not a closed connection; a quiet one closes.
      read();
      if (state_ != State::kReading) return;
      if (!parser_.InRequest()) deadline_ = std::min(deadline_, at + kDrainQuiet);
    }
    server_.idle(shared_from_this(), served_);
    if (!arm(EPOLLIN)) return;
    setTimer(deadline_, [this] { timedOut(); });
  }

  // Reads what is there and goes on with what it completes.
  void read() {
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {  // the peer's end, or an error: nothing to answer
        close();
        return;
      }
      if (parse(parser_.Feed({buf, static_cast<size_t>(n)}))) return;
    }
  }

  // Acts on the parser's state after new bytes; true when the connection no longer reads.
  bool parse(RequestParser::State st) {
    if (parser_.TakeContinue()) {
      Response interim;
      interim.status = 100;
      // A fresh socket buffer takes the interim reply whole; a peer that cannot take it is gone.
      std::string bytes = SerializeResponse(interim, 1, true, true);
      size_t sent = 0;
      if (!SendSome(fd_, bytes, sent) || sent < bytes.size()) {
        close();
        return true;
      }
    }
    if (st == RequestParser::State::kNeedMore) {
      if (!requestStarted_ && parser_.InRequest()) {
        // A request has begun: it must be complete soon, whatever the kept-alive wait allowed.
        requestStarted_ = true;
        const auto limit = now() + server_.options_.requestTimeout;
        if (limit < deadline_) {
          deadline_ = limit;
          if (state_ == State::kReading && timer_) setTimer(deadline_, [this] { timedOut(); });
        }
      }
      return false;
    }
    server_.busy(this);
    ls_.loop.CancelTimer(timer_);
    if (st == RequestParser::State::kError) {
      const ParseError& e = parser_.error();
      log::Debug("http bad request",
                 {{"server", server_.options_.name}, {"status", e.status}, {"reason", e.reason}});
      lingerAfter_ = true;
      answer(Response::Text(e.status, e.reason), 1, false, false);
      return true;
    }
    handle(parser_.Take());
    return true;
  }

  void timedOut() {
    if (state_ != State::kReading) return;
    server_.busy(this);
    if (parser_.InRequest()) {
      answer(Response::Text(408, "request timeout"), 1, false, false);
    } else {
      close();
    }
  }

  void handle(Request req) {
    // The descriptor stays watched: a wake-up while the handler runs unwatches it (OnEvents).
    state_ = State::kHandling;
    const int minor = req.versionMinor;
    const bool keepAlive = req.keepAlive;
    const bool head = req.method == "HEAD";
    server_.taskStarted();
    auto once = std::make_shared<std::atomic<bool>>(false);
    Reply reply = [self = shared_from_this(), once, minor, keepAlive, head](Response r) {
      if (once->exchange(true)) return;
      auto deliver = [self, r = std::move(r), minor, keepAlive, head]() mutable {
        self->answer(std::move(r), minor, keepAlive, head);
        self->server_.taskDone();
      };
      if (self->ls_.loop.InLoop()) {
        deliver();
      } else {
        self->ls_.loop.Post(std::move(deliver));
      }
    };
    try {
      server_.handler_(std::move(req), peer_, ls_.loop, reply);
    } catch (const std::exception& e) {
      log::Error("http handler failed", {{"server", server_.options_.name}, {"error", e.what()}});
      reply(Response::Text(500, "internal error"));
    } catch (...) {
      log::Error("http handler failed", {{"server", server_.options_.name}});
      reply(Response::Text(500, "internal error"));
    }
  }

  // Writes the reply to a request of HTTP/1.`minor`.
  void answer(Response r, int minor, bool keepAlive, bool head) {
    if (state_ == State::kClosed) return;
    keepAlive_ = keepAlive && !r.close && !draining_ && !server_.stopping_.load();
    served_ = served_ || (r.status >= 200 && r.status < 300);
    // Without chunks, a streamed body ends with the connection.
    if (r.stream && minor == 0 && !head) keepAlive_ = false;
    out_ = SerializeResponse(r, minor, keepAlive_, head);
    chunked_ = minor > 0;
    if (r.stream && !head) {
      stream_ = std::move(r.stream);
      more_ = true;
    }
    // Kept alive, it waits for its next request from before the peer can have this reply: the
    // idle lists then hold connections in the order their peers were answered, whatever the
    // loop does after the write. One closed for a new connection while its reply goes out stays.
    if (keepAlive_ && !stream_ && !lingerAfter_) server_.idle(shared_from_this(), served_);
    write();
  }

  void write() {
    state_ = State::kWriting;
    sent_ = 0;
    progress_ = now();
    flush();
  }

  void flush() {
    // The request's log lines are out before the peer has its reply.
    log::LineBatch::Flush();
    const size_t before = sent_;
    if (!SendSome(fd_, out_, sent_)) {
      log::Debug("http write failed",
                 {{"server", server_.options_.name}, {"error", SystemError(errno, "write")}});
      close();
      return;
    }
    if (sent_ > before) progress_ = now();
    if (sent_ < out_.size()) {
      // The peer reads slowly: each step it takes renews the deadline.
      if (!arm(EPOLLOUT)) return;
      if (!timer_) setTimer(progress_ + server_.options_.writeTimeout, [this] { writeStalled(); });
      return;
    }
    ls_.loop.CancelTimer(timer_);
    out_.clear();
    written();
  }

  void writeStalled() {
    if (state_ != State::kWriting) return;
    const auto due = progress_ + server_.options_.writeTimeout;
    if (now() < due) {
      setTimer(due, [this] { writeStalled(); });
      return;
    }
    log::Debug("http write timed out", {{"server", server_.options_.name}});
    close();
  }

  void written() {
    if (stream_ && more_) {
      produce();
      return;
    }
    stream_ = nullptr;
    if (lingerAfter_) {
      linger();
      return;
    }
    if (!keepAlive_) {
      close();
      return;
    }
    answered_ = true;
    awaitRequest();
  }

  // The next piece of a streamed body, off the loop.
  void produce() {
    state_ = State::kProducing;
    server_.taskStarted();
    server_.run_([self = shared_from_this()] {
      std::string piece;
      Result<bool> more = self->server_.callProducer(self->stream_, piece);
      self->ls_.loop.Post([self, more = std::move(more), piece = std::move(piece)]() mutable {
        self->produced(std::move(more), std::move(piece));
        self->server_.taskDone();
      });
    });
  }

  void produced(Result<bool> more, std::string piece) {
    if (state_ == State::kClosed) return;
    if (!more) {
      log::Warn(fmt::format("http streamed body failed: {}", more.error()),
                {{"server", server_.options_.name}, {"error", more.error()}});
      close();
      return;
    }
    more_ = *more;
    if (!chunked_) {
      out_ = std::move(piece);
    } else {
      out_.clear();
      if (!piece.empty()) out_ = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
      if (!more_) out_ += "0\r\n\r\n";
    }
    write();
  }

  // After an error reply: ends our side and reads what the peer still sends for a moment, so
  // that closing with unread bytes does not reset the connection before the peer has the reply.
  void linger() {
    state_ = State::kLingering;
    ::shutdown(fd_, SHUT_WR);
    if (!arm(EPOLLIN)) return;
    setTimer(
        now() + std::min<std::chrono::milliseconds>(server_.options_.requestTimeout, kLingerMax),
        [this] { close(); });
  }

  void drop() {
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0 || (dropped_ += static_cast<size_t>(n)) >= kLingerBytes) {
        close();
        return;
      }
    }
  }

  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    ls_.loop.CancelTimer(timer_);
    if (watched_) ls_.loop.Remove(fd_, this);
    log::LineBatch::Flush();
    ::close(fd_);
    auto self = ls_.conns.extract(this);  // keeps this object alive to the end of the call
    server_.closed(this);
  }

  LoopServer& server_;
  LoopState& ls_;
  const int fd_;
  const PeerInfo peer_;
  RequestParser parser_;
  const SteadyClock::time_point accepted_;

  State state_ = State::kReading;
  bool watched_ = false;
  uint32_t armed_ = 0;
  loop::EventLoop::Timer timer_;
  SteadyClock::time_point deadline_;  // of the request being waited for
  bool requestStarted_ = false;       // bytes of it have come
  bool answered_ = false;             // a reply went out: the next wait is a kept-alive one
  bool served_ = false;               // a successful (2xx) one among them
  bool draining_ = false;
  bool keepAlive_ = false;  // of the reply being written
  bool lingerAfter_ = false;
  std::string out_;  // reply bytes, of which sent_ are written
  size_t sent_ = 0;
  SteadyClock::time_point progress_;  // the last write that took bytes
  std::function<Result<bool>(std::string&)> stream_;
  bool more_ = false;  // the stream has pieces to come
  bool chunked_ = false;
  size_t dropped_ = 0;
};

// ---- the server ---------------------------------------------------------------------------------

LoopServer::LoopState::LoopState(loop::EventLoop& l) : loop(l) {}
LoopServer::LoopState::~LoopState() = default;

LoopServer::LoopServer(std::vector<loop::EventLoop*> loops, net::Listener& listener,
                       AsyncHandler handler, LoopServerOptions options, Executor run)
    : listener_(listener),
      handler_(std::move(handler)),
      options_(std::move(options)),
      run_(std::move(run)),
      unix_(IsUnixSocket(listener.fd())) {
  for (loop::EventLoop* l : loops) loops_.push_back(std::make_unique<LoopState>(*l));
}

LoopServer::~LoopServer() { Stop(); }

void LoopServer::onEachLoop(const std::function<void(LoopState&)>& fn) {
  loop::RunOnEach(
      loops_, [](LoopState& l) -> loop::EventLoop& { return l.loop; }, fn);
}

Status LoopServer::Start() {
  if (started_) return Ok();
  started_ = true;
  // The loops accept without blocking.
  ::fcntl(listener_.fd(), F_SETFL, ::fcntl(listener_.fd(), F_GETFL) | O_NONBLOCK);
  Status started = Ok();
  onEachLoop([&](LoopState& ls) {
    ls.acceptor = std::make_unique<Acceptor>(*this, ls);
    // Each loop writes in turn: onEachLoop's posts run one after another.
    if (Status s = ls.acceptor->Start(); !s) started = s;
  });
  return started;
}

void LoopServer::StopAccepting() {
  if (!started_ || acceptStopped_) return;
  acceptStopped_ = true;
  onEachLoop([](LoopState& ls) { ls.acceptor->Stop(); });
}

void LoopServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (!started_) return;
  StopAccepting();
  stopping_.store(true);
  auto each = [this](void (Conn::*fn)()) {
    onEachLoop([fn](LoopState& ls) {
      std::vector<std::shared_ptr<Conn>> all;
      for (auto& [p, c] : ls.conns) all.push_back(c);
      for (auto& c : all) (c.get()->*fn)();
    });
  };
  each(&Conn::Drain);
  // (a closing for a new connection still posted touches the server too)
  auto ended = [this]() REQUIRES(mu_) { return open_ == 0 && tasks_ == 0 && evicting_ == 0; };
  bool drained;
  {
    MutexLock lock(mu_);
    drained = CondWaitUntil(ended_, mu_, SteadyClock::now() + options_.drainTimeout, ended);
  }
  if (!drained) each(&Conn::Close);
  // A task still running holds its connection, not the loop: its reply is dropped on return.
  MutexLock lock(mu_);
  CondWait(ended_, mu_, ended);
}

size_t LoopServer::OpenConnections() const {
  MutexLock lock(mu_);
  return open_;
}

void LoopServer::admit(LoopState& ls, int fd) {
  auto conn = std::make_shared<Conn>(*this, ls, fd);
  std::shared_ptr<Conn> oldest;
  bool refuse = false;
  {
    MutexLock lock(mu_);
    // Those closed for a new one already are on their way out.
    if (options_.maxConnections > 0 && open_ - evicting_ >= options_.maxConnections) {
      // A connection that has had a successful answer goes only when no other one waits.
      IdleList& from = !idle_[0].empty() ? idle_[0] : idle_[1];
      if (from.empty()) {
        refuse = true;
      } else {
        oldest = std::move(from.front());
        from.pop_front();
        where_.erase(oldest.get());
        ++evicting_;
      }
    }
    if (!refuse) {
      ++open_;
      // Waiting from now on, in the same step: the loops accepting at once must each find the
      // others' new connections among those that can make room.
      where_.emplace(conn.get(), IdleSpot{&idle_[0], idle_[0].insert(idle_[0].end(), conn)});
    }
  }
  if (refuse) {
    // The reply fits an empty socket buffer; the descriptor closes with `conn`.
    size_t sent = 0;
    (void)SendSome(
        fd, SerializeResponse(Response::Text(503, "too many connections"), 1, false, false), sent);
    ::shutdown(fd, SHUT_WR);
    log::Warn("http connection refused: too many connections",
              {{"server", options_.name}, {"limit", options_.maxConnections}});
    return;
  }
  if (oldest) {
    log::Warn("http connection cap reached: closing the connection idle the longest",
              {{"server", options_.name}, {"limit", options_.maxConnections}});
    oldest->loopState().loop.Post([this, oldest] {
      oldest->Evict();
      MutexLock lock(mu_);
      if (--evicting_ == 0) ended_.notify_all();
    });
  }
  ls.conns.emplace(conn.get(), conn);
  conn->Start();
}

void LoopServer::idle(const std::shared_ptr<Conn>& conn, bool served) {
  MutexLock lock(mu_);
  if (where_.contains(conn.get())) return;
  IdleList& list = idle_[served ? 1 : 0];
  where_.emplace(conn.get(), IdleSpot{&list, list.insert(list.end(), conn)});
}

void LoopServer::busy(Conn* conn) {
  MutexLock lock(mu_);
  auto it = where_.find(conn);
  if (it == where_.end()) return;
  it->second.list->erase(it->second.at);
  where_.erase(it);
}

void LoopServer::closed(Conn* conn) {
  std::shared_ptr<Conn> last;  // released after the lock
  MutexLock lock(mu_);
  if (auto it = where_.find(conn); it != where_.end()) {
    last = std::move(*it->second.at);
    it->second.list->erase(it->second.at);
    where_.erase(it);
  }
  if (--open_ == 0) ended_.notify_all();
}

void LoopServer::taskStarted() {
  MutexLock lock(mu_);
  ++tasks_;
}

void LoopServer::taskDone() {
  MutexLock lock(mu_);
  if (--tasks_ == 0) ended_.notify_all();
}

Result<bool> LoopServer::callProducer(const std::function<Result<bool>(std::string&)>& stream,
                                      std::string& out) const {
  try {
    return stream(out);
  } catch (const std::exception& e) {
    return Fail(Errorf("producer threw: {}", e.what()));
  } catch (...) {
    return Fail(Errorf("producer threw"));
  }
}

}  // namespace qv::http::server
