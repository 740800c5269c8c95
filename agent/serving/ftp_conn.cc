#include "agent/serving/ftp_conn.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "agent/serving/address.h"
#include "agent/serving/conn_error.h"
#include "agent/serving/cpanel.h"
#include "agent/serving/peer.h"
#include "platform/log/log.h"
#include "platform/net/unix.h"

namespace qv::agent {
namespace {

// A control panel whose backlog is full refuses at once (a Unix socket says so): it is tried
// again this often within the connect bound.
constexpr std::chrono::milliseconds kConnectRetry{2};

// The first look at an FTP decision whose blocklist answer needs the name server: whether the
// decision asks the blocklist at all (on this path only when no lock is in force). Logs nothing
// and asks no one; the decision proper follows with the answer.
class BlocklistProbe final : public DecisionSources {
 public:
  BlocklistProbe(const Result<bool>& white, Database& db) : white_(white), db_(db) {}
  Result<bool> QueryIplist(std::string_view) override { return white_; }
  Result<LockReport> CheckLocks(std::string_view ip, std::string_view user) override {
    return db_.InspectLocks(ip, user);
  }
  std::optional<RBLResult> CheckBlocklist(std::string_view) override {
    asked_ = true;
    return std::nullopt;
  }
  bool asked() const { return asked_; }

 private:
  const Result<bool>& white_;
  Database& db_;
  bool asked_ = false;
};

}  // namespace

// ---- the relay ----------------------------------------------------------------------------------

FtpRelay::FtpRelay(loop::EventLoop& loop, std::string path, std::chrono::seconds timeout, Done done)
    : loop_(loop), path_(std::move(path)), timeout_(timeout), done_(std::move(done)) {}

FtpRelay::~FtpRelay() {
  loop_.CancelTimer(deadline_);
  loop_.CancelTimer(retry_);
  if (watched_) loop_.Remove(fd_, this);
  if (fd_ >= 0) ::close(fd_);
}

void FtpRelay::Start(std::string_view message) {
  out_ = std::string(message);
  deadline_ = loop_.AddTimer(loop_.clock().Monotonic() + timeout_, [this] {
    deadline_ = {};
    finish(
        Fail(step_ == Step::kConnect
                 ? Error(fmt::format("dial unix {}: i/o timeout", path_), kind::kTimeout, 0, true)
                 : net::TimeoutError(step_ == Step::kWrite ? "write" : "read")));
  });
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return finish(Fail(SystemError(errno, "socket")));
  connect();
}

void FtpRelay::connect() {
  auto addr = net::UnixAddr(path_);
  if (!addr) return finish(Fail(addr.error()));
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return connected();
  if (errno == EAGAIN) {
    retry_ = loop_.AddTimer(loop_.clock().Monotonic() + kConnectRetry, [this] {
      retry_ = {};
      connect();
    });
    return;
  }
  if (errno == EINPROGRESS) {
    if (Status s = watch(EPOLLOUT); !s) return finish(Fail(s.error()));
    return;
  }
  finish(Fail(SystemError(errno, fmt::format("dial unix {}", path_))));
}

void FtpRelay::connected() {
  // The write and the read together get the bound again, as the connect had.
  loop_.CancelTimer(deadline_);
  deadline_ = loop_.AddTimer(loop_.clock().Monotonic() + timeout_, [this] {
    deadline_ = {};
    finish(Fail(net::TimeoutError(step_ == Step::kWrite ? "write" : "read")));
  });
  step_ = Step::kWrite;
  write();
}

Status FtpRelay::watch(uint32_t events) {
  if (watched_) return loop_.Modify(fd_, events, this);
  if (Status s = loop_.Add(fd_, events, this); !s) return s;
  watched_ = true;
  return Ok();
}

void FtpRelay::OnEvents(uint32_t) {
  switch (step_) {
    case Step::kConnect: {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return finish(Fail(SystemError(err, fmt::format("dial unix {}", path_))));
      return connected();
    }
    case Step::kWrite:
      return write();
    case Step::kRead:
      return read();
    case Step::kDone:
      return;
  }
}

void FtpRelay::write() {
  if (int err = net::SendSome(fd_, out_); err == EAGAIN) {
    if (Status s = watch(EPOLLOUT); !s) return finish(Fail(s.error()));
    return;
  } else if (err != 0) {
    return finish(Fail(SystemError(err, "write unix")));
  }
  step_ = Step::kRead;
  if (Status s = watch(EPOLLIN); !s) return finish(Fail(s.error()));
}

void FtpRelay::read() {
  std::array<char, kCPanelMsgLimit> buf;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), reply_.Room(), MSG_DONTWAIT);
    if (n > 0) {
      switch (reply_.Add(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        case CPanelMsgFramer::State::kDone:
          return finish(reply_.Take());
        case CPanelMsgFramer::State::kTooBig:
          return finish(Fail(CPanelMsgFramer::TooBig()));
        case CPanelMsgFramer::State::kMore:
          continue;
      }
    }
    if (n == 0) return finish(Fail(Error("EOF", kind::kEof)));
    if (errno == EAGAIN) return;
    if (errno != EINTR) return finish(Fail(SystemError(errno, "read unix")));
  }
}

std::string_view FtpRelay::stepName() const {
  switch (step_) {
    case Step::kConnect:
      return "connect";
    case Step::kWrite:
      return "write";
    default:
      return "read";
  }
}

void FtpRelay::finish(Result<std::string> reply) {
  const std::string_view step = stepName();
  step_ = Step::kDone;
  loop_.CancelTimer(deadline_);
  loop_.CancelTimer(retry_);
  if (watched_) loop_.Remove(fd_, this);
  watched_ = false;
  ::close(fd_);
  fd_ = -1;
  // `done` may destroy this relay: nothing here is touched after it.
  Done done = std::move(done_);
  done(step, std::move(reply));
}

// ---- the FTP daemon's connection ----------------------------------------------------------------

FtpConn::FtpConn(FtpFrontEnd& frontEnd, ServingLoop& sl, int fd)
    : frontEnd_(frontEnd), sl_(sl), fd_(fd), pid_(connProcessPid(net::PeerCredOf(fd))) {}

FtpConn::~FtpConn() {
  if (state_ != State::kClosed) ::close(fd_);
}

void FtpConn::Start() {
  if (frontEnd_.ctx().cfg.CPanelFtpAuthInTimeout > 0) {
    deadline_ =
        sl_.loop.AddTimer(sl_.loop.clock().Monotonic() +
                              std::chrono::seconds(frontEnd_.ctx().cfg.CPanelFtpAuthInTimeout),
                          [this] {
                            deadline_ = {};
                            logReadError(net::TimeoutError("read"));
                            close();
                          });
  }
  // With no time limit a connection that never sends its message stays: it holds a
  // descriptor and its place under max_connections, nothing more.
  if (watch(EPOLLIN)) read();
}

bool FtpConn::watch(uint32_t events) {
  if (watched_ && armed_ == events) return true;
  Status s = watched_ ? sl_.loop.Modify(fd_, events, this) : sl_.loop.Add(fd_, events, this);
  if (!s) {
    log::Error(fmt::format("connection serve: {}", s.error()), {{"error", s.error()}});
    close();
    return false;
  }
  watched_ = true;
  armed_ = events;
  return true;
}

void FtpConn::unwatch() {
  if (!watched_) return;
  sl_.loop.Remove(fd_, this);
  watched_ = false;
  armed_ = 0;
}

void FtpConn::OnEvents(uint32_t) {
  auto self = shared_from_this();  // what is read here may end the connection
  if (state_ == State::kReading) {
    read();
  } else if (state_ == State::kWriting) {
    flush();
  }
}

void FtpConn::read() {
  std::array<char, kCPanelMsgLimit> buf;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), framer_.Room(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // The end of the stream is not logged.
      if (n < 0) logReadError(SystemError(errno, "read unix"));
      return close();
    }
    switch (framer_.Add(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      case CPanelMsgFramer::State::kMore:
        continue;
      case CPanelMsgFramer::State::kTooBig:
        logReadError(CPanelMsgFramer::TooBig());
        return close();
      case CPanelMsgFramer::State::kDone:
        sl_.loop.CancelTimer(deadline_);
        unwatch();
        state_ = State::kDeciding;
        return started(framer_.Take());
    }
  }
}

bool FtpConn::guarded(const std::function<void()>& work) {
  bool completed = false;
  RunGuarded(frontEnd_.ctx().guard, [&] {
    work();
    completed = true;
  });
  if (!completed) close();
  return completed;
}

template <typename T>
void FtpConn::offLoop(std::function<T()> work, void (FtpConn::*then)(T)) {
  // The log-in's lines so far come before those the wait pool writes for it.
  log::LineBatch::Flush();
  frontEnd_.engine().Waits().Submit(
      [self = shared_from_this(), work = std::move(work), then]() mutable {
        std::optional<T> out;
        RunGuarded(self->frontEnd_.ctx().guard, [&] { out = work(); });
        ServingLoop& sl = self->sl_;
        sl.loop.Post([self = std::move(self), out = std::move(out), then]() mutable {
          if (self->state_ == State::kClosed) return;
          if (!out) return self->close();
          ((*self).*then)(std::move(*out));
        });
      });
}

void FtpConn::started(std::string message) {
  id_ = frontEnd_.engine().RequestId();
  message_ = std::move(message);
  msg_.Unmarshal(message_);
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("--[svc:{}]->>", id_),
               {{"request_id", id_}, {"account", msg_.Account}, {"peer", msg_.Peer}});
  }
  if (msg_.Account.empty() || msg_.Password.empty()) {
    log::Warn("parse request: No user credentials", {{"account_present", !msg_.Account.empty()},
                                                     {"password_present", !msg_.Password.empty()}});
    return answer(std::nullopt);
  }
  // The checks use the normalised address; the relayed message keeps the peer as received. A
  // host name is resolved on the wait pool.
  if (IsAddressLiteral(msg_.Peer)) return addressKnown(msg_.Peer);
  offLoop<std::string>([peer = msg_.Peer] { return ToIP(peer); }, &FtpConn::addressKnown);
}

void FtpConn::addressKnown(std::string ip) {
  ip_ = std::move(ip);
  if (std::optional<Result<bool>> white = frontEnd_.ctx().KnownIplistAnswer(ip_)) {
    return decide(std::move(*white));
  }
  // The IP-list daemon is asked by this loop without blocking.
  frontEnd_.ctx().QueryIplist(sl_.loop, ip_, [self = shared_from_this()](Result<bool> white) {
    if (self->state_ == State::kClosed) return;
    self->decide(std::move(white));
  });
}

void FtpConn::decide(Result<bool> white) {
  if ((white && *white) || !frontEnd_.ctx().WaitsOnNameServers(ip_)) return decideOnLoop(white);
  // The blocklists' name server must answer, when no lock is in force: asked by this loop
  // without blocking, or, when the loop cannot ask it, on the wait pool.
  dns::LoopResolver* resolver = frontEnd_.engine().LoopResolver(sl_);
  if (resolver == nullptr) {
    return offLoop<Decision>([this, white = std::move(white)] { return decision(white); },
                             &FtpConn::decided);
  }
  BlocklistProbe probe(white, frontEnd_.ctx().db);
  if (!guarded([&] { (void)Decide(kFtpPath, probe, ip_, msg_.Account); })) return;
  if (!probe.asked()) return decideOnLoop(white);
  frontEnd_.ctx().rbl->CheckOnLoop(
      *resolver, ip_, [self = shared_from_this(), white = std::move(white)](RBLResult listed) {
        if (self->state_ == State::kClosed) return;
        self->decideOnLoop(white, std::move(listed));
      });
}

Decision FtpConn::decision(const Result<bool>& white, std::optional<RBLResult> listed) {
  return frontEnd_.ctx().DecideAnswered(kFtpPath, white, std::move(listed), ip_, msg_.Account);
}

void FtpConn::decideOnLoop(const Result<bool>& white, std::optional<RBLResult> listed) {
  Decision d;
  if (guarded([&] { d = decision(white, std::move(listed)); })) decided(std::move(d));
}

void FtpConn::decided(Decision d) {
  if (d.verdict == Verdict::kRefuse) {
    std::string reply;
    if (guarded([&] { reply = frontEnd_.Refuse(d); })) answer(std::move(reply));
    return;
  }
  relay_ =
      std::make_unique<FtpRelay>(sl_.loop, frontEnd_.ctx().cfg.CPanelFtpAuthOutSocket,
                                 std::chrono::seconds(frontEnd_.ctx().cfg.CPanelFtpAuthOutTimeout),
                                 [this](std::string_view step, Result<std::string> reply) {
                                   relayed(step, std::move(reply));
                                 });
  relay_->Start(message_);
}

void FtpConn::relayed(std::string_view step, Result<std::string> reply) {
  if (!reply) {
    log::Error(fmt::format("CPanel auth ftpd {}: {}", step, reply.error()),
               {{"error", reply.error()}});
    return answer(std::nullopt);
  }
  auto name = [this]() -> const std::string& { return procName(); };
  if (guarded([&] { frontEnd_.Record(msg_, ip_, name, *reply); })) {
    answer(std::move(*reply));
  }
}

const std::string& FtpConn::procName() {
  if (procName_) return *procName_;
  auto process = pid_ ? proc::LookupProcess(*pid_) : Result<proc::ProcessInfo>(Fail(pid_.error()));
  if (!process) {
    procName_ = fmt::format("<procNameErr: {}>", process.error());
  } else if (!process->name) {
    procName_ = fmt::format("<procNameErr: {}>", process->name.error());
  } else {
    procName_ = *process->name;
  }
  return *procName_;
}

void FtpConn::answer(std::optional<std::string> reply) {
  // No reply: the FTP daemon sees the connection closed without a verdict.
  if (!reply) return close();
  if (log::Enabled(log::Level::kDebug)) {
    CPanelAuthMsg parsed;
    parsed.Unmarshal(*reply);
    log::Debug(fmt::format("<-[svc:{}]---", id_),
               {{"request_id", id_}, {"auth_ok", parsed.AuthOk}});
  }
  state_ = State::kWriting;
  pending_ = std::move(*reply);
  flush();
}

void FtpConn::flush() {
  // The log-in's lines are out before the FTP daemon has its verdict.
  log::LineBatch::Flush();
  if (int err = net::SendSome(fd_, pending_); err == EAGAIN) {
    // A verdict bigger than the socket's buffer: the rest goes once the daemon reads. As
    // before, no deadline bounds it.
    (void)watch(EPOLLOUT);
    return;
  } else if (err != 0) {
    Error e = SystemError(err, "write unix");
    log::Error(fmt::format("connection serve: {}", e), {{"error", e}});
  }
  close();
}

void FtpConn::ShutdownRead() {
  if (state_ != State::kClosed) ::shutdown(fd_, SHUT_RD);
}

void FtpConn::Close() { close(); }

void FtpConn::close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  sl_.loop.CancelTimer(deadline_);
  relay_.reset();
  unwatch();
  log::LineBatch::Flush();
  ::close(fd_);
  auto self = sl_.ftpConns.extract(this);
  frontEnd_.Closed();
  // `self` keeps this object alive to the end of the call; a wait-pool thread may hold it longer.
}

}  // namespace qv::agent
