// The connection side of a generation's serving engine: the watchers its event loops run for
// the listening sockets and for every open module connection (FTP connections: ftp_conn.h). A loop
// owns what it accepted: each object here lives on one loop's thread, except where a member says
// otherwise. A loop decodes and verifies a request, asks the IP-list daemon for a check without
// blocking, and decides it (ModuleFrontEnd, agent/serving/module.h): the store answers in
// microseconds, and a loop held by it holds only its own connections while the other loops accept.
// What waits on name servers (a blocklist look-up, a host name to resolve) is decided on the
// generation's wait pool instead, and its reply comes back to the loop through EventLoop::Post.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/serving/peer.h"
#include "agent/wire/request.h"
#include "platform/dns/resolver.h"
#include "platform/error/result.h"
#include "platform/loop/event_loop.h"
#include "platform/net/unix.h"
#include "platform/sync/mutex.h"

namespace qv::agent {

class FtpConn;
class ModuleConn;
class ModuleFrontEnd;
class SocketCap;
struct ServingLoop;

// What the decision of one module request made: the reply to write, or nothing (the connection
// is then closed), or a check (of client address `ip`) that needs the IP-list daemon's answer
// first (`askIplist`: the loop asks, then decides). The request is kept for the decision
// and for the log line of a failed write.
struct ModuleReply {
  std::optional<std::string> bytes;
  std::optional<Request> request;
  bool askIplist = false;
  std::string ip;
  uint32_t id = 0;  // the request number
  // What a wait-pool thread wrote of `bytes` itself, and the errno that stopped it (0: none, or
  // only a full socket buffer, which leaves the rest to the loop).
  size_t sent = 0;
  int sendErrno = 0;
};

class Acceptor;

// What a listening socket's accepted connections are handed to (a front end).
class ConnOpener {
 public:
  virtual ~ConnOpener() = default;
  // Serves the accepted descriptor `fd` on `sl` (loop thread), counted in `cap`.
  virtual void Open(ServingLoop& sl, SocketCap& cap, int fd) = 0;
  // An accept on a socket that takes the place in its cap first failed.
  virtual void AcceptFailed() {}
};

// The connection cap of one listening socket, shared by its acceptors on every loop: how many
// connections are open, and the module connections waiting for a request, the one waiting
// longest first. Thread-safe.
class SocketCap {
 public:
  explicit SocketCap(int64_t max) : max_(max > 0 ? static_cast<size_t>(max) : 0) {}

  void Opened() EXCLUDES(mu_);
  // Opened() unless the socket is at its cap (then false): the loops accepting on one socket
  // cannot together pass the cap.
  bool TryOpen() EXCLUDES(mu_);
  // Returns true when the count fell below the cap again.
  bool Closed() EXCLUDES(mu_);
  bool AtCap() const EXCLUDES(mu_);
  // The idle connection to close for a new one, taken off the idle list; null when none.
  std::shared_ptr<ModuleConn> TakeOldestIdle() EXCLUDES(mu_);
  // `conn` waits for a request from now on / no longer does.
  void Idle(const std::shared_ptr<ModuleConn>& conn) EXCLUDES(mu_);
  void Busy(ModuleConn* conn) EXCLUDES(mu_);

 private:
  using IdleList = std::list<std::shared_ptr<ModuleConn>>;
  const size_t max_;  // 0: no cap
  mutable Mutex mu_;
  size_t open_ GUARDED_BY(mu_) = 0;
  IdleList idle_ GUARDED_BY(mu_);
  std::unordered_map<ModuleConn*, IdleList::iterator> where_ GUARDED_BY(mu_);
};

// One event loop of the engine, its listening sockets and the connections it owns (loop thread
// only, but for the loop itself).
struct ServingLoop {
  explicit ServingLoop(const Clock& clock);
  loop::EventLoop loop;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::unordered_map<ModuleConn*, std::shared_ptr<ModuleConn>> conns;
  std::unordered_map<FtpConn*, std::shared_ptr<FtpConn>> ftpConns;
  // The blocklists' name server, asked without blocking; opened at the first need (none when
  // the name server is given by name: its checks are then decided on the wait pool).
  std::unique_ptr<dns::LoopResolver> resolver;
  bool resolverOpened = false;
};

// A listening socket on one loop: accepts while the generation serves, pausing after a
// shortage of descriptors or memory (EMFILE and the like) and ending for good on another
// accept error.
class Acceptor final : public loop::Watcher {
 public:
  enum class Kind { kModule, kFtp };
  Acceptor(ConnOpener& opener, ServingLoop& sl, net::Listener& listener, Kind kind, SocketCap& cap)
      : opener_(opener), sl_(sl), listener_(listener), kind_(kind), cap_(cap) {}
  // Loop thread only.
  Status Start();
  void Stop();
  // An FTP socket at its cap stops accepting (connections wait in its queue, and the FTP daemon
  // waits for its verdict rather than being closed) until one of its connections ends.
  void Resume();
  Kind kind() const { return kind_; }

 private:
  void OnEvents(uint32_t events) override;
  void pause();
  void watch();

  ConnOpener& opener_;
  ServingLoop& sl_;
  net::Listener& listener_;
  const Kind kind_;
  SocketCap& cap_;
  bool watching_ = false;
  bool full_ = false;  // an FTP socket at its cap
  bool stopped_ = false;
  std::chrono::milliseconds retry_;
  loop::EventLoop::Timer resume_;
};

// A module connection: one read of up to 2,048 bytes is one request, decided by the loop that
// read it, or by a thread of the generation's wait pool when it waits on name servers; the next
// read waits until the reply is written. Deadlines are timers of the loop.
class ModuleConn final : public loop::Watcher, public std::enable_shared_from_this<ModuleConn> {
 public:
  ModuleConn(ModuleFrontEnd& frontEnd, ServingLoop& sl, SocketCap& cap, int fd);
  ~ModuleConn() override;

  // Loop thread only.
  void Start();
  // Ends the read side when the connection waits for a further request after an answer
  // (`answeredOnly`), or in any case: what the peer wrote before is still read and answered.
  void ShutdownRead(bool answeredOnly);
  // Closes the connection now, or, while its request waits on an outside party, once the reply is
  // back.
  void Close();
  // Closes the connection for a new one when it still waits for a request.
  void Evict();

  // A thread of the wait pool deciding the request writes its reply at once, as far as the
  // socket takes it without waiting, or ends the stream when there is none: the client need
  // not wait for the loop to wake. The loop writes the rest and closes.
  void SendFromWorker(ModuleReply& reply);
  // Loop thread only: the reply to the request, decided on the loop or off it.
  void replied(ModuleReply reply);
  ServingLoop& servingLoop() const { return sl_; }

  // The peer as the logs name it, from the socket's credentials and /proc at the first need. Used
  // by the thread that owns the connection at the time: the loop, or the wait-pool thread deciding
  // its request.
  const PeerDescription& Peer();

 private:
  enum class State { kReading, kDeciding, kWriting, kClosed };

  void OnEvents(uint32_t events) override;
  // Reads and starts one request; false when nothing was there to read.
  bool read();
  void flush();
  // Watches the descriptor for `events` (0: for nothing); false after closing the connection
  // when that fails.
  bool arm(uint32_t events);
  void awaitRequest();
  void logWriteFailure(const Error& err);
  void close();

  ModuleFrontEnd& frontEnd_;
  ServingLoop& sl_;
  SocketCap& cap_;
  const int fd_;
  std::optional<PeerDescription> peer_;

  State state_ = State::kReading;
  bool watched_ = false;  // added to the loop (only once a request is not there at once)
  uint32_t armed_ = 0;    // the events the loop watches (level-triggered)
  bool answered_ = false;
  bool closeAfterReply_ = false;
  std::string pending_;             // reply bytes not yet written
  std::optional<Request> request_;  // the request of the pending reply
  loop::EventLoop::Timer deadline_;
};

}  // namespace qv::agent
