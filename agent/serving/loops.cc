#include "agent/serving/loops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>

#include "agent/serving/ftp_conn.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

// A stopping generation waits this long for connections that have not sent their first request
// yet (a client writes right after connecting), then ends every connection's read side.
constexpr auto kFirstRequestGrace = 1s;
// Past this, connections still open are closed: a reply held for a peer that does not read, or
// an FTP relay, must not hold a reload.
constexpr auto kDrainLimit = 10s;
// Connections open at once past which the allocator is trimmed when they have all closed.
constexpr size_t kTrimAfterPeak = 1024;
// Loops past this many gain nothing: the store lock and the kernel's socket locks are shared.
constexpr size_t kMaxLoops = 16;

// Closes every connection of a loop (one waiting on an outside party once its reply is back).
void closeAll(ServingLoop& sl) {
  std::vector<std::shared_ptr<ModuleConn>> modules;
  for (auto& [p, c] : sl.conns) modules.push_back(c);
  for (auto& c : modules) c->Close();
  std::vector<std::shared_ptr<FtpConn>> ftp;
  for (auto& [p, c] : sl.ftpConns) ftp.push_back(c);
  for (auto& c : ftp) c->Close();
}

}  // namespace

void Engine::Start() {
  // The loops decide what they read, so one per processor keeps every processor busy; at
  // least two, so that a loop held by the store (a full disk, a compaction) leaves another to
  // accept.
  const size_t loops = std::clamp<size_t>(loop::UsableCpus(), 2, kMaxLoops);
  waits_ = std::make_unique<ThreadPool>();
  moduleCap_ = std::make_unique<SocketCap>(cfg_.MaxConnections);
  ftpCap_ = std::make_unique<SocketCap>(cfg_.MaxConnections);
  for (size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<ServingLoop>(clock_));
    loops_.back()->loop.Start();
  }
}

void Engine::onEachLoop(const std::function<void(ServingLoop&)>& fn) {
  loop::RunOnEach(
      loops_, [](ServingLoop& l) -> loop::EventLoop& { return l.loop; }, fn);
}

Status Engine::Serve(const std::string& path, net::Listener* listener, Acceptor::Kind kind,
                     ConnOpener& opener) {
  if (!listener) return Fail(Errorf("no listener at {} ", path));
  // The loops accept without blocking; the listener's other users poll before they accept.
  ::fcntl(listener->fd(), F_SETFL, ::fcntl(listener->fd(), F_GETFL) | O_NONBLOCK);
  Status started = Ok();
  onEachLoop([&](ServingLoop& sl) {
    SocketCap& cap = kind == Acceptor::Kind::kFtp ? *ftpCap_ : *moduleCap_;
    auto acceptor = std::make_unique<Acceptor>(opener, sl, *listener, kind, cap);
    if (Status s = acceptor->Start(); !s) {
      started = s;  // each loop writes in turn: onEachLoop's posts run one after another
      return;
    }
    sl.acceptors.push_back(std::move(acceptor));
  });
  return started;
}

http::server::Executor Engine::RunOn(ThreadPool& pool) {
  return [&pool](std::function<void()> task) { pool.Submit(std::move(task)); };
}

std::unique_ptr<http::server::LoopServer> Engine::ServeHttp(net::Listener& listener,
                                                            http::server::AsyncHandler handler,
                                                            http::server::LoopServerOptions options,
                                                            ThreadPool& pool) {
  std::vector<loop::EventLoop*> loops;
  for (auto& sl : loops_) loops.push_back(&sl->loop);
  auto server = std::make_unique<http::server::LoopServer>(
      std::move(loops), listener, std::move(handler), std::move(options), RunOn(pool));
  if (auto s = server->Start(); !s) {
    log::Error(fmt::format("http listen: {}", s.error()), {{"error", s.error()}});
  }
  return server;
}

void Engine::TrackIdle(std::chrono::seconds idle, const Clock& clock) {
  tracker_ = std::make_unique<ConnTracker>(idle, clock);
  tracker_->Start();
}

void Engine::StopIdleTracker() {
  if (tracker_) tracker_->Stop();
}

void Engine::NoteActivity() {
  MutexLock lock(connListLock);
  if (tracker_ && !tracker_->isClosed()) {
    tracker_->TrackActivity(false);
    if (openConns_ == 0) tracker_->TrackActivity(true);
  }
}

size_t Engine::OpenConnections() const {
  MutexLock lock(connListLock);
  return openConns_;
}

void Engine::ConnOpened(SocketKind kind) {
  if (metrics_) metrics_->ConnectionOpened(kind);
  connRoutinesWait.Add();
  MutexLock lock(connListLock);
  ++openConns_;
  peakConns_ = std::max(peakConns_, openConns_);
  // The idle time stops with the first connection; further ones would tell the tracker (and
  // wake its thread) for nothing.
  if (openConns_ == 1 && tracker_ && !tracker_->isClosed()) tracker_->TrackActivity(false);
}

void Engine::ConnClosed(SocketKind kind) {
  if (metrics_) metrics_->ConnectionClosed(kind);
  bool trim = false;
  {
    MutexLock lock(connListLock);
    --openConns_;
    if (openConns_ == 0 && tracker_ && !tracker_->isClosed()) tracker_->TrackActivity(true);
    if (openConns_ == 0 && peakConns_ >= kTrimAfterPeak) {
      peakConns_ = 0;
      trim = true;
    }
  }
  // Thousands of connections leave their small records spread over the allocator's arenas;
  // once the last one is gone the memory goes back to the system.
  if (trim) ::malloc_trim(0);
  connRoutinesWait.Done();
}

dns::LoopResolver* Engine::LoopResolver(ServingLoop& sl) {
  if (!sl.resolverOpened) {
    sl.resolverOpened = true;
    auto r = dns::LoopResolver::Open(sl.loop, cfg_.ResolvConf);
    if (r) sl.resolver = std::move(*r);
  }
  return sl.resolver.get();
}

ServingLoop* Engine::LoopOf(const loop::EventLoop& loop) {
  for (auto& sl : loops_) {
    if (&sl->loop == &loop) return sl.get();
  }
  return nullptr;
}

void Engine::ReleaseFtpSlot() {
  if (!ftpCap_->Closed()) return;
  // Below the cap again: the loops that stopped accepting on the FTP socket take up again.
  for (auto& sl : loops_) {
    ServingLoop* p = sl.get();
    p->loop.Post([p] {
      for (auto& a : p->acceptors) {
        if (a->kind() == Acceptor::Kind::kFtp) a->Resume();
      }
    });
  }
}

void Engine::StopAccepting() {
  if (loops_.empty()) return;
  onEachLoop([](ServingLoop& sl) {
    for (auto& a : sl.acceptors) a->Stop();
  });
}

void Engine::Drain() {
  draining_.store(true);
  if (loops_.empty()) return;
  // A kept-open connection between requests ends now; a request it already wrote is still read
  // and answered, and its next write fails at once, telling the client to connect again. One
  // answered while this runs ends its read side itself (ModuleConn::flush sees draining_).
  onEachLoop([](ServingLoop& sl) {
    for (auto& [p, c] : sl.conns) c->ShutdownRead(true);
  });
  if (!connRoutinesWait.WaitFor(kFirstRequestGrace)) {
    // An FTP connection still waiting for its message ends; one being decided or relayed is
    // answered.
    onEachLoop([](ServingLoop& sl) {
      for (auto& [p, c] : sl.conns) c->ShutdownRead(false);
      for (auto& [p, c] : sl.ftpConns) c->ShutdownRead();
    });
    if (!connRoutinesWait.WaitFor(kDrainLimit)) onEachLoop(closeAll);
  }
  connRoutinesWait.Wait();
}

void Engine::Stop() {
  // Every connection is closed by now, or the process ends: what the wait pool still decides
  // is let finish, then the loops end.
  if (!loops_.empty()) {
    onEachLoop([](ServingLoop& sl) {
      for (auto& a : sl.acceptors) a->Stop();
      closeAll(sl);
      // Look-ups still running fail now, and their connections close with their replies.
      sl.resolver.reset();
    });
  }
  waits_.reset();
  for (auto& sl : loops_) sl->loop.Stop();
  loops_.clear();
}

}  // namespace qv::agent
