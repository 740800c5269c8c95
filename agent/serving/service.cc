#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>

#include "agent/agent.h"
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

void Agent::startEngine() {
  // The loops decide what they read, so one per processor keeps every processor busy; at
  // least two, so that a loop held by the store (a full disk, a compaction) leaves another to
  // accept.
  const size_t loops = std::clamp<size_t>(loop::UsableCpus(), 2, kMaxLoops);
  waits_ = std::make_unique<ThreadPool>();
  moduleCap_ = std::make_unique<SocketCap>(cfg->MaxConnections);
  ftpCap_ = std::make_unique<SocketCap>(cfg->MaxConnections);
  for (size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<ServingLoop>(clock_));
    loops_.back()->loop.Start();
  }
}

void Agent::onEachLoop(const std::function<void(ServingLoop&)>& fn) {
  loop::RunOnEach(
      loops_, [](ServingLoop& l) -> loop::EventLoop& { return l.loop; }, fn);
}

Status Agent::Serve(const std::string& path, net::Listener* listener, Acceptor::Kind kind) {
  if (!listener) return Fail(Errorf("no listener at {} ", path));
  // The loops accept without blocking; the listener's other users poll before they accept.
  ::fcntl(listener->fd(), F_SETFL, ::fcntl(listener->fd(), F_GETFL) | O_NONBLOCK);
  Status started = Ok();
  onEachLoop([&](ServingLoop& sl) {
    SocketCap& cap = kind == Acceptor::Kind::kFtp ? *ftpCap_ : *moduleCap_;
    auto acceptor = std::make_unique<Acceptor>(*this, sl, *listener, kind, cap);
    if (Status s = acceptor->Start(); !s) {
      started = s;  // each loop writes in turn: onEachLoop's posts run one after another
      return;
    }
    sl.acceptors.push_back(std::move(acceptor));
  });
  return started;
}

void Agent::connOpened(SocketKind kind) {
  if (opts_.metrics) opts_.metrics->ConnectionOpened(kind);
  connRoutinesWait.Add();
  MutexLock lock(connListLock);
  ++openConns_;
  peakConns_ = std::max(peakConns_, openConns_);
  // The idle time stops with the first connection; further ones would tell the tracker (and
  // wake its thread) for nothing.
  if (openConns_ == 1 && Tracker && !Tracker->isClosed()) Tracker->TrackActivity(false);
}

void Agent::connClosed(SocketKind kind) {
  if (opts_.metrics) opts_.metrics->ConnectionClosed(kind);
  bool trim = false;
  {
    MutexLock lock(connListLock);
    --openConns_;
    if (openConns_ == 0 && Tracker && !Tracker->isClosed()) Tracker->TrackActivity(true);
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

void Agent::onLoop(const std::shared_ptr<ModuleConn>& conn,
                   const std::function<ModuleReply()>& work) {
  ModuleReply reply;
  // A fatal error the failure guard absorbs leaves no reply: the connection is closed.
  RunGuarded(opts_.guard, [&] { reply = work(); });
  conn->replied(std::move(reply));
}

void Agent::offLoop(std::shared_ptr<ModuleConn> conn, std::function<ModuleReply()> work) {
  // The request's lines so far come before those the wait pool writes for it.
  log::LineBatch::Flush();
  waits_->Submit([this, conn = std::move(conn), work = std::move(work)]() mutable {
    ModuleReply reply;
    RunGuarded(opts_.guard, [&] {
      reply = work();
      conn->SendFromWorker(reply);
    });
    ServingLoop& sl = conn->servingLoop();
    sl.loop.Post([conn = std::move(conn), reply = std::move(reply)]() mutable {
      conn->replied(std::move(reply));
    });
  });
}

bool Agent::waitsOnNameServers(const std::string& ip) const {
  return cfg->RBLTimeout > 0 && rbl && !rbl->AnsweredWithoutAsking(ip);
}

void Agent::startModuleRequest(const std::shared_ptr<ModuleConn>& conn, std::string_view data) {
  ModuleReply out;
  std::optional<Result<bool>> white;
  NextStep next = NextStep::kClose;
  RunGuarded(opts_.guard, [&] { next = openModuleRequest(*conn, data, out, white); });
  switch (next) {
    case NextStep::kClose:
      conn->replied(ModuleReply{});
      return;
    case NextStep::kAskIplist:
      out.askIplist = true;
      conn->replied(std::move(out));  // the loop asks, then decideCheck
      return;
    case NextStep::kDecideCheck:
      decideCheck(conn, std::move(out), std::move(*white));
      return;
    case NextStep::kDecide:
      if (out.request->Type == "check") {
        // A host name to resolve first.
        offLoop(conn, [this, c = conn.get(), out = std::move(out)]() mutable {
          return decideModuleRequest(*c, std::move(out));
        });
        return;
      }
      onLoop(conn, [&] { return decideModuleRequest(*conn, std::move(out)); });
      return;
  }
}

dns::LoopResolver* Agent::loopResolver(ServingLoop& sl) {
  if (!sl.resolverOpened) {
    sl.resolverOpened = true;
    auto r = dns::LoopResolver::Open(sl.loop, cfg->ResolvConf);
    if (r) sl.resolver = std::move(*r);
  }
  return sl.resolver.get();
}

void Agent::decideCheck(const std::shared_ptr<ModuleConn>& conn, ModuleReply pending,
                        Result<bool> white) {
  // A white address is let through before the blocklists are asked.
  if ((white && *white) || !waitsOnNameServers(pending.ip)) {
    onLoop(conn, [&] { return finishModuleCheck(*conn, std::move(pending), std::move(white)); });
    return;
  }
  if (dns::LoopResolver* resolver = loopResolver(conn->servingLoop())) {
    std::string ip = pending.ip;
    rbl->CheckOnLoop(*resolver, std::move(ip),
                     [this, conn, pending = std::move(pending),
                      white = std::move(white)](RBLResult listed) mutable {
                       onLoop(conn, [&] {
                         return finishModuleCheck(*conn, std::move(pending), std::move(white),
                                                  std::move(listed));
                       });
                     });
    return;
  }
  offLoop(conn,
          [this, c = conn.get(), pending = std::move(pending), white = std::move(white)]() mutable {
            return finishModuleCheck(*c, std::move(pending), std::move(white));
          });
}

void Agent::releaseFtpSlot() {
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

void Agent::StopAccepting() {
  // The sockets stay open: connections made from here on wait in their queues for the next
  // generation (or, at the last stop, until the process closes the sockets).
  stopAdmin(true);
  if (policyServer_) policyServer_->StopAccepting();
  if (loops_.empty()) return;
  onEachLoop([](ServingLoop& sl) {
    for (auto& a : sl.acceptors) a->Stop();
  });
}

void Agent::drainConnections() {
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

void Agent::stopEngine() {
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
