#include "agent/serving/engine.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "agent/serving/conn_error.h"
#include "agent/serving/module.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kAcceptRetryFirst = 10ms;
constexpr auto kAcceptRetryMax = 500ms;
// Accepts taken from one wake-up of a loop, so a flood on one socket does not starve the
// connections the loop already serves.
constexpr int kAcceptBatch = 64;
constexpr size_t kRequestLimit = 2048;

// Accept errors that say the process or the system is short of descriptors or memory for the
// moment; accepting resumes after a pause instead of ending the socket's service.
bool IsPassingAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

// ---- the cap ------------------------------------------------------------------------------------

void SocketCap::Opened() {
  MutexLock lock(mu_);
  ++open_;
}

bool SocketCap::TryOpen() {
  MutexLock lock(mu_);
  if (max_ > 0 && open_ >= max_) return false;
  ++open_;
  return true;
}

bool SocketCap::Closed() {
  MutexLock lock(mu_);
  --open_;
  return max_ > 0 && open_ + 1 == max_;
}

bool SocketCap::AtCap() const {
  MutexLock lock(mu_);
  return max_ > 0 && open_ >= max_;
}

std::shared_ptr<ModuleConn> SocketCap::TakeOldestIdle() {
  MutexLock lock(mu_);
  if (idle_.empty()) return nullptr;
  std::shared_ptr<ModuleConn> oldest = std::move(idle_.front());
  idle_.pop_front();
  where_.erase(oldest.get());
  return oldest;
}

void SocketCap::Idle(const std::shared_ptr<ModuleConn>& conn) {
  if (max_ == 0) return;
  MutexLock lock(mu_);
  if (where_.contains(conn.get())) return;
  where_.emplace(conn.get(), idle_.insert(idle_.end(), conn));
}

void SocketCap::Busy(ModuleConn* conn) {
  if (max_ == 0) return;
  MutexLock lock(mu_);
  auto it = where_.find(conn);
  if (it == where_.end()) return;
  idle_.erase(it->second);
  where_.erase(it);
}

// ---- accepting ----------------------------------------------------------------------------------

ServingLoop::ServingLoop(const Clock& clock) : loop(clock) {}

Status Acceptor::Start() {
  retry_ = kAcceptRetryFirst;
  // Every loop watches the socket; EPOLLEXCLUSIVE wakes one of them per connection.
  if (auto s = sl_.loop.Add(listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, this); !s) return s;
  watching_ = true;
  return Ok();
}

void Acceptor::watch() {
  if (stopped_ || watching_ || resume_) return;
  if (sl_.loop.Add(listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, this)) watching_ = true;
}

void Acceptor::Resume() {
  if (!full_) return;
  full_ = false;
  watch();
}

void Acceptor::Stop() {
  stopped_ = true;
  sl_.loop.CancelTimer(resume_);
  if (watching_) sl_.loop.Remove(listener_.fd(), this);
  watching_ = false;
}

void Acceptor::pause() {
  sl_.loop.Remove(listener_.fd(), this);
  watching_ = false;
  // Pending connections stay queued; they are taken once descriptors are free again.
  resume_ = sl_.loop.AddTimer(sl_.loop.clock().Monotonic() + retry_, [this] {
    resume_ = {};
    if (!full_) watch();
  });
  retry_ = std::min<std::chrono::milliseconds>(retry_ * 2, kAcceptRetryMax);
}

void Acceptor::OnEvents(uint32_t) {
  for (int i = 0; i < kAcceptBatch && watching_; ++i) {
    if (kind_ == Kind::kFtp && !cap_.TryOpen()) {
      // New FTP log-ins wait in the socket's queue until one ends.
      full_ = true;
      sl_.loop.Remove(listener_.fd(), this);
      watching_ = false;
      return;
    }
    int c = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      int err = errno;
      if (kind_ == Kind::kFtp) opener_.AcceptFailed();
      if (err == EAGAIN || err == EINTR || err == ECONNABORTED || err == EPROTO) {
        if (err == EAGAIN) return;
        continue;
      }
      Error e = SystemError(err, "accept unix");
      if (IsPassingAcceptError(err)) {
        // The logger's repeat limit keeps a long shortage to one line now and then.
        log::Error(fmt::format("accept: {}", e), {{"error", e}});
        pause();
        return;
      }
      log::Error(fmt::format("accept: {}", e), {{"error", e}});
      Stop();
      return;
    }
    retry_ = kAcceptRetryFirst;
    if (kind_ == Kind::kFtp) {
      opener_.Open(sl_, cap_, c);
      continue;
    }
    if (cap_.AtCap()) {
      // The connection idle the longest makes room; with none idle the new one is served all
      // the same rather than refused.
      if (auto oldest = cap_.TakeOldestIdle()) {
        log::Warn("max_connections reached: closing the connection idle the longest",
                  {{"socket", listener_.path()}});
        ServingLoop& owner = oldest->servingLoop();
        owner.loop.Post([oldest] { oldest->Evict(); });
      }
    }
    cap_.Opened();
    opener_.Open(sl_, cap_, c);
  }
}

// ---- a module connection ------------------------------------------------------------------------

ModuleConn::ModuleConn(ModuleFrontEnd& frontEnd, ServingLoop& sl, SocketCap& cap, int fd)
    : frontEnd_(frontEnd), sl_(sl), cap_(cap), fd_(fd) {}

ModuleConn::~ModuleConn() {
  if (state_ != State::kClosed) ::close(fd_);
}

const PeerDescription& ModuleConn::Peer() {
  // The descriptor is open while anything can ask: it closes with the connection's end, after
  // its last line.
  if (!peer_) peer_ = DescribePeer(net::PeerCredOf(fd_));
  return *peer_;
}

void ModuleConn::Start() {
  // A client writes its request right after connecting: it is usually there already, and
  // reading it now saves the loop a turn. A request answered by closing ("failed", "success")
  // then never needs the loop to watch the connection at all.
  if (read()) return;
  if (!arm(EPOLLIN)) return;
  awaitRequest();
}

void ModuleConn::awaitRequest() {
  state_ = State::kReading;
  cap_.Idle(shared_from_this());
  if (frontEnd_.cfg().ModuleInTimeout > 0) {
    auto when =
        sl_.loop.clock().Monotonic() + std::chrono::seconds(frontEnd_.cfg().ModuleInTimeout);
    deadline_ = sl_.loop.AddTimer(when, [this] {
      deadline_ = {};
      logReadError(net::TimeoutError("read"));
      close();
    });
  }
}

bool ModuleConn::arm(uint32_t events) {
  if (watched_ && armed_ == events) return true;
  Status s = watched_ ? sl_.loop.Modify(fd_, events, this) : sl_.loop.Add(fd_, events, this);
  if (!s) {
    if (!watched_) log::Error(fmt::format("read: {}", s.error()), {{"error", s.error()}});
    close();
    return false;
  }
  watched_ = true;
  armed_ = events;
  return true;
}

void ModuleConn::OnEvents(uint32_t) {
  switch (state_) {
    case State::kReading:
      (void)read();
      break;
    case State::kWriting:
      flush();
      break;
    case State::kDeciding:
      // The peer wrote again, or hung up, before its answer: nothing is read before the
      // answer is out, so the loop stops watching until then.
      (void)arm(0);
      break;
    case State::kClosed:
      break;
  }
}

bool ModuleConn::read() {
  std::array<char, kRequestLimit> buf;
  ssize_t n;
  do {
    n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN) return false;
  auto self = shared_from_this();  // a request decided here may close the connection
  sl_.loop.CancelTimer(deadline_);
  cap_.Busy(this);
  if (n == 0) {  // the peer's end of stream, or the read side ended by a stopping generation
    close();
    return true;
  }
  if (n < 0) {
    logReadError(SystemError(errno, "read unix"));
    close();
    return true;
  }
  // The bytes of this one read are the whole request.
  state_ = State::kDeciding;
  frontEnd_.StartRequest(self, std::string_view(buf.data(), static_cast<size_t>(n)));
  return true;
}

void ModuleConn::replied(ModuleReply reply) {
  if (state_ == State::kClosed) return;
  if (reply.askIplist && !closeAfterReply_) {
    // The IP-list daemon is asked by this loop without blocking, and the check decided once it
    // answered (or the bound passed): a slow daemon holds no thread.
    reply.askIplist = false;
    frontEnd_.AskIplist(shared_from_this(), std::move(reply));
    return;
  }
  state_ = State::kWriting;
  if (!reply.bytes || closeAfterReply_) {
    close();
    return;
  }
  request_ = std::move(reply.request);
  if (reply.sendErrno != 0) {
    logWriteFailure(SystemError(reply.sendErrno, "write unix"));
    close();
    return;
  }
  pending_ = reply.bytes->substr(reply.sent);
  flush();
}

void ModuleConn::SendFromWorker(ModuleReply& reply) {
  if (reply.askIplist) return;
  if (!reply.bytes) {
    // No reply: the connection ends. The peer learns it now; the loop closes the descriptor.
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  // While the wait pool decides, the loop leaves the descriptor open and does not write to it.
  const std::string& b = *reply.bytes;
  while (reply.sent < b.size()) {
    ssize_t n =
        ::send(fd_, b.data() + reply.sent, b.size() - reply.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      reply.sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) reply.sendErrno = errno;
    return;
  }
}

void ModuleConn::flush() {
  // The request's log lines are out before the peer has its reply.
  log::LineBatch::Flush();
  // Waiting (for the next request) from before the peer can have its reply: the idle list then
  // holds connections in the order their peers were answered, whatever the loop does after the
  // write. One closed for a new connection while its reply is still going out stays.
  cap_.Idle(shared_from_this());
  if (int err = net::SendSome(fd_, pending_); err != 0) {
    if (err == EAGAIN) {
      // The peer does not read: the reply waits in its buffer, and the next request is not
      // read before it is out. The wait is bounded like a read.
      if (!deadline_ && frontEnd_.cfg().ModuleInTimeout > 0) {
        auto when =
            sl_.loop.clock().Monotonic() + std::chrono::seconds(frontEnd_.cfg().ModuleInTimeout);
        deadline_ = sl_.loop.AddTimer(when, [this] {
          deadline_ = {};
          logWriteFailure(net::TimeoutError("write"));
          close();
        });
      }
      (void)arm(EPOLLOUT);
      return;
    }
    logWriteFailure(SystemError(err, "write unix"));
    close();
    return;
  }
  sl_.loop.CancelTimer(deadline_);
  request_.reset();
  answered_ = true;
  // A stopping generation reads only what the peer already wrote.
  if (frontEnd_.Draining()) ::shutdown(fd_, SHUT_RD);
  if (arm(EPOLLIN)) awaitRequest();
}

void ModuleConn::logWriteFailure(const Error& err) {
  const bool brokenPipe = ErrnoOf(err) == EPIPE;
  if (brokenPipe && !log::Enabled(log::Level::kDebug)) return;
  auto overdue = request_ ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                request_->GetOverdueBy(frontEnd_.clock().Now()))
                          : std::chrono::milliseconds(0);
  const PeerDescription& peer = Peer();
  log::Fields fields = {{"error", err},
                        {"overdue_by", static_cast<int64_t>(overdue.count())},
                        {"process_name", peer.name},
                        {"process_path", peer.path},
                        {"process_exist", peer.Exists()}};
  std::string msg = fmt::format("connection serve: {}", err);
  if (brokenPipe) {
    log::Debug(std::move(msg), std::move(fields));
  } else {
    log::Error(std::move(msg), std::move(fields));
  }
}

void ModuleConn::ShutdownRead(bool answeredOnly) {
  if (state_ == State::kClosed) return;
  if (answeredOnly && !(answered_ && state_ == State::kReading)) return;
  ::shutdown(fd_, SHUT_RD);
}

void ModuleConn::Close() { close(); }

void ModuleConn::Evict() {
  if (state_ != State::kReading) return;
  // A request the peer sent before the loop read it makes the connection busy, not idle: it is
  // answered. Closing it unread would reset the peer's connection under its request.
  if (!read()) close();
}

void ModuleConn::close() {
  if (state_ == State::kClosed) return;
  // A connection whose request waits on an outside party stays until the reply is back.
  if (state_ == State::kDeciding) {
    closeAfterReply_ = true;
    return;
  }
  // A peer waiting for the close (a recorded failure's) finds the request's lines written; a
  // close between requests answers nothing, and its lines wait for the loop's next write.
  if (state_ != State::kReading) log::LineBatch::Flush();
  state_ = State::kClosed;
  sl_.loop.CancelTimer(deadline_);
  if (watched_) sl_.loop.Remove(fd_, this);
  ::close(fd_);
  cap_.Busy(this);
  cap_.Closed();
  auto self = sl_.conns.extract(this);
  frontEnd_.Closed();
  // `self` keeps this object alive to the end of the call; a wait-pool thread may hold it longer.
}

}  // namespace qv::agent
