// LoopServer: HTTP/1.1 for local services that outside bytes reach (an admin socket, a policy
// endpoint or metrics on loopback), served from event loops it is lent: an acceptor on each
// loop for a listener it borrows, and connections owned by the loop that accepted them, so an
// idle connection costs a descriptor and a buffer, not a thread. The server keeps its own cap:
// a connection must send a complete request within requestTimeout of its accept (or of its
// first byte after a kept-alive wait), and at the cap the connection waiting longest for a
// request is closed for the new one, one that has had a successful (2xx) answer only when no
// other waits (a client the service accepts keeps its connections against one it refuses);
// only with none waiting is a new one refused with 503.
// A handler is called on the loop and answers when it can (OffLoop runs a blocking one on a
// pool); the pieces of streamed bodies are made by the executor, off the loop; at most one of
// either runs at a time per connection, and replies are written by the loop.
// Thread contract: Start, StopAccepting and Stop come from one owning thread at a time that is
// none of the loops; OpenConnections from any thread; the handler and the executor must be
// safe to call from every loop at once. The loops must run until Stop has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/result.h"
#include "platform/http/server.h"
#include "platform/loop/event_loop.h"
#include "platform/net/unix.h"
#include "platform/sync/mutex.h"

namespace qv::http::server {

struct LoopServerOptions {
  // The name in log lines ("admin", "dovecot policy").
  std::string name = "http";
  // Open connections at most (0: no cap); see the header comment for what happens at it.
  size_t maxConnections = 64;
  // A request complete within this from the connection's accept, or from its first byte after
  // a kept-alive wait; empty lines before a request are no bytes of it.
  std::chrono::milliseconds requestTimeout{5'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // A reply that makes no progress for this long ends its connection; a slow reader that keeps
  // taking bytes gets the whole body.
  std::chrono::milliseconds writeTimeout{10'000};
  // Stop lets the connections finish what they read for this long, then closes them.
  std::chrono::milliseconds drainTimeout{10'000};
  Limits limits;
};

// Runs a task on some thread other than a loop's; the task must run (a pool's queue may hold it).
using Executor = std::function<void(std::function<void()>)>;
// Takes the reply to one request: called once, from any thread (later calls are ignored).
using Reply = std::function<void(Response)>;
// Handles a request on the loop that read it (`loop`), without blocking: it calls `reply` then
// or later (after work on `loop` or elsewhere), and must call it in the end.
using AsyncHandler =
    std::function<void(Request, const PeerInfo&, loop::EventLoop& loop, Reply reply)>;
// A handler that may block, run by `run` with what it throws answered 500.
AsyncHandler OffLoop(Handler handler, Executor run);

class LoopServer {
 public:
  // `run` produces the pieces of streamed bodies.
  LoopServer(std::vector<loop::EventLoop*> loops, net::Listener& listener, AsyncHandler handler,
             LoopServerOptions options, Executor run);
  // Stops the server if it still runs.
  ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // Starts accepting on every loop. Once only.
  Status Start();
  // Ends accepting; the listener keeps listening and queues new connections for whoever accepts
  // next. The open connections are served on. Idempotent.
  void StopAccepting();
  // StopAccepting, then ends every connection: one waiting for a request is closed once it has
  // been quiet for a moment (a request whose bytes are there by then is read and answered
  // first), a request read or being answered gets its reply with "Connection: close"; past
  // drainTimeout the rest are closed.
  // Returns once no handler or producer runs. Idempotent.
  void Stop() EXCLUDES(mu_);

  const net::Listener& listener() const { return listener_; }
  // Connections open now.
  size_t OpenConnections() const EXCLUDES(mu_);

 private:
  class Acceptor;
  class Conn;
  struct LoopState;
  using IdleList = std::list<std::shared_ptr<Conn>>;

  // Runs `fn` on every loop and waits for it.
  void onEachLoop(const std::function<void(LoopState&)>& fn);
  // A connection accepted on `ls`: served, or refused at the cap with none to close for it.
  void admit(LoopState& ls, int fd) EXCLUDES(mu_);
  // The idle lists of the cap: `conn` (`served`: answered with a success before) waits for a
  // request from now on / no longer does.
  void idle(const std::shared_ptr<Conn>& conn, bool served) EXCLUDES(mu_);
  void busy(Conn* conn) EXCLUDES(mu_);
  void closed(Conn* conn) EXCLUDES(mu_);
  // A handler or producer handed to the executor, and its reply back on the loop.
  void taskStarted() EXCLUDES(mu_);
  void taskDone() EXCLUDES(mu_);
  // The stream's next piece, with what it throws made an error.
  Result<bool> callProducer(const std::function<Result<bool>(std::string&)>& stream,
                            std::string& out) const;

  // Constant after construction.
  net::Listener& listener_;
  const AsyncHandler handler_;
  const LoopServerOptions options_;
  const Executor run_;  // of the producers
  const bool unix_;
  std::vector<std::unique_ptr<LoopState>> loops_;

  // Used by the owning thread only.
  bool started_ = false;
  bool acceptStopped_ = false;
  bool stopped_ = false;

  std::atomic<bool> stopping_{false};  // replies close their connections from now on
  mutable Mutex mu_;
  std::condition_variable ended_;  // open_, tasks_ or evicting_ fell to 0
  size_t open_ GUARDED_BY(mu_) = 0;
  size_t tasks_ GUARDED_BY(mu_) = 0;
  size_t evicting_ GUARDED_BY(mu_) = 0;  // of open_, taken to be closed for a new one
  // Connections waiting for a request, the one waiting longest first: those never answered
  // with a success, then the others.
  struct IdleSpot {
    IdleList* list;
    IdleList::iterator at;
  };
  IdleList idle_[2] GUARDED_BY(mu_);
  std::unordered_map<Conn*, IdleSpot> where_ GUARDED_BY(mu_);
};

}  // namespace qv::http::server
