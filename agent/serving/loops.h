// Engine: the serving engine of one generation — the event loops that own the listening sockets
// and every accepted connection, the wait pool for what waits on name servers (as many threads as
// wait: a slow zone must not queue other checks), the connection caps of the module and FTP
// sockets, the registry of open connections that the idle tracker follows, and the request
// counter. Start, Serve, StopAccepting, Drain and Stop run on the generation's owner thread;
// the rest is safe from the loops and the wait pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/admin/metrics.h"
#include "agent/config.h"
#include "agent/serving/conn_tracker.h"
#include "agent/serving/engine.h"
#include "platform/clock/clock.h"
#include "platform/http/loop_server.h"
#include "platform/net/unix.h"
#include "platform/sync/mutex.h"
#include "platform/sync/thread_pool.h"
#include "platform/sync/wait_group.h"

namespace qv::agent {

class Engine {
 public:
  // `cfg`, `clock` (the loops' timers) and `metrics` (null: none) must outlive the Engine.
  Engine(const Config& cfg, const Clock& clock, Metrics* metrics)
      : cfg_(cfg), clock_(clock), metrics_(metrics) {}
  ~Engine() { Stop(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the loops and the wait pool.
  void Start();
  // Starts accepting on `listener` (the one of `path`) on every loop, handing what it accepts
  // to `opener`: "no listener at %s " without one.
  Status Serve(const std::string& path, net::Listener* listener, Acceptor::Kind kind,
               ConnOpener& opener);
  // An HTTP server for `listener` on the loops, started; `pool` makes the pieces of streamed
  // bodies.
  std::unique_ptr<http::server::LoopServer> ServeHttp(net::Listener& listener,
                                                      http::server::AsyncHandler handler,
                                                      http::server::LoopServerOptions options,
                                                      ThreadPool& pool);
  // `fn` run by `pool`.
  static http::server::Executor RunOn(ThreadPool& pool);
  // Stops accepting on the loops; the sockets keep listening.
  void StopAccepting();
  // Lets every open connection finish what it has read, then waits for the connection tasks.
  void Drain() EXCLUDES(connListLock);
  // Closes what is still open and ends the wait pool and the loops. Idempotent.
  void Stop() EXCLUDES(connListLock);

  // The idle tracker, started with `idle` as its time; IdleSignal is its Done signal, or null
  // without one.
  void TrackIdle(std::chrono::seconds idle, const Clock& clock) EXCLUDES(connListLock);
  const Event* IdleSignal() const { return tracker_ ? &tracker_->Done() : nullptr; }
  void StopIdleTracker();
  // An admin request: an opening and, with nothing else open, the last closing, so the idle
  // time starts again.
  void NoteActivity() EXCLUDES(connListLock);

  // The registry of open connections (module and FTP alike).
  void ConnOpened(SocketKind kind) EXCLUDES(connListLock);
  void ConnClosed(SocketKind kind) EXCLUDES(connListLock);
  size_t OpenConnections() const EXCLUDES(connListLock);
  // Gives back the FTP socket's place in its cap that an ended connection (or a failed accept)
  // held, and lets the loops accept there again when it was full.
  void ReleaseFtpSlot();
  // Set once the generation stops: connections end their read side after their answer.
  bool Draining() const { return draining_.load(); }

  // The next request number (the first is 1; wraps at 2^32).
  uint32_t RequestId() { return requestId_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ThreadPool& Waits() { return *waits_; }
  // The loop's resolver for the blocklists' name server; null when it cannot be asked from a
  // loop. Loop thread only.
  dns::LoopResolver* LoopResolver(ServingLoop& sl);
  // The serving loop of `loop`, null for another.
  ServingLoop* LoopOf(const loop::EventLoop& loop);

 private:
  // Runs `fn` on every loop and waits for it.
  void onEachLoop(const std::function<void(ServingLoop&)>& fn);

  // constant after construction
  const Config& cfg_;
  const Clock& clock_;
  Metrics* const metrics_;

  // set by Start, until Stop
  std::vector<std::unique_ptr<ServingLoop>> loops_;
  std::unique_ptr<ThreadPool> waits_;
  std::unique_ptr<SocketCap> moduleCap_;
  std::unique_ptr<SocketCap> ftpCap_;
  std::unique_ptr<ConnTracker> tracker_;  // set by TrackIdle

  // guarded by connListLock
  mutable Mutex connListLock;
  size_t openConns_ GUARDED_BY(connListLock) = 0;
  size_t peakConns_ GUARDED_BY(connListLock) = 0;  // since the last trim

  // atomic
  std::atomic<bool> draining_{false};
  std::atomic<uint32_t> requestId_{0};
  WaitGroup connRoutinesWait;
};

}  // namespace qv::agent
