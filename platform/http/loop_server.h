// LoopServer: HTTP/1.1 for local services that outside bytes reach (an admin socket, a policy
// endpoint or metrics on loopback), served from event loops it is lent: an acceptor on each
// loop for a listener it borrows, and connections owned by the loop that accepted them, so an
// idle connection costs a descriptor and a buffer, not a thread. The server keeps its own cap:
// a connection must send a complete request within requestTimeout of its accept (or of its
// first byte after a kept-alive wait), and at the cap the connection waiting longest for a
// request is closed for the new one; only with none waiting is a new one refused with 503.
// Handlers and the pieces of streamed bodies run where the executor puts them (on the loop
// without one), at most one at a time per connection; replies are written by the loop.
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
// Whether a request is handled on the loop that read it (it waits on nothing) rather than
// handed to the executor. Called on the loop.
using Placement = std::function<bool(const Request&)>;

class LoopServer {
 public:
  // Without `onLoop`, every request goes to `run` (when set).
  LoopServer(std::vector<loop::EventLoop*> loops, net::Listener& listener, Handler handler,
             LoopServerOptions options = {}, Executor run = nullptr, Placement onLoop = nullptr);
  // Stops the server if it still runs.
  ~LoopServer();
  LoopServer(const LoopServer&) = delete;
  LoopServer& operator=(const LoopServer&) = delete;

  // Starts accepting on every loop. Once only.
  Status Start();
  // Ends accepting; the listener keeps listening and queues new connections for whoever accepts
  // next. The open connections are served on. Idempotent.
  void StopAccepting();
  // StopAccepting, then ends every connection: one waiting for a request is closed (a request
  // whose bytes are already there is read and answered first), a request read or being
  // answered gets its reply with "Connection: close"; past drainTimeout the rest are closed.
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
  // The idle list of the cap: `conn` waits for a request from now on / no longer does.
  void idle(const std::shared_ptr<Conn>& conn) EXCLUDES(mu_);
  void busy(Conn* conn) EXCLUDES(mu_);
  void closed(Conn* conn) EXCLUDES(mu_);
  // A handler or producer handed to the executor, and its reply back on the loop.
  void taskStarted() EXCLUDES(mu_);
  void taskDone() EXCLUDES(mu_);
  // The handler's reply and the stream's next piece, with what they throw made an answer.
  Response callHandler(const Request& req, const PeerInfo& peer) const;
  Result<bool> callProducer(const std::function<Result<bool>(std::string&)>& stream,
                            std::string& out) const;

  // Constant after construction.
  net::Listener& listener_;
  const Handler handler_;
  const LoopServerOptions options_;
  const Executor run_;  // null: on the loop
  const Placement onLoop_;
  const bool unix_;
  std::vector<std::unique_ptr<LoopState>> loops_;

  // Used by the owning thread only.
  bool started_ = false;
  bool acceptStopped_ = false;
  bool stopped_ = false;

  std::atomic<bool> stopping_{false};  // replies close their connections from now on
  mutable Mutex mu_;
  std::condition_variable ended_;  // open_ or tasks_ fell to 0
  size_t open_ GUARDED_BY(mu_) = 0;
  size_t tasks_ GUARDED_BY(mu_) = 0;
  // Connections waiting for a request, the one waiting longest first.
  IdleList idle_ GUARDED_BY(mu_);
  std::unordered_map<Conn*, IdleList::iterator> where_ GUARDED_BY(mu_);
};

}  // namespace qv::http::server
