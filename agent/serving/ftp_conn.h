// The FTP daemon's connections, served by the event loop that accepted them: one message is read
// a read at a time, decided like a module check (the IP-list daemon and the blocklists' name
// server asked by the loop; a host name to resolve, or a name server given by name, on the wait
// pool), relayed to the control panel by the loop without blocking, and answered. Waiting for a
// message or for the control panel costs a descriptor and a small buffer, not a thread. Each object
// lives on its loop's thread; a wait-pool thread only holds a reference until its result is posted
// back.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/decision/decision.h"
#include "agent/wire/cpanel_msg.h"
#include "platform/error/result.h"
#include "platform/loop/event_loop.h"

namespace qv::agent {

class FtpFrontEnd;
struct ServingLoop;

// One exchange with the control panel's socket, driven by a loop: connect within `timeout`, then
// write the message and read the reply within `timeout` again. `done` runs on the loop, once,
// with the step that failed ("connect", "write" or "read") and its error, or with the reply.
// Destroying it before then ends the exchange; `done` is not called. Loop thread only.
class FtpRelay final : public loop::Watcher {
 public:
  using Done = std::function<void(std::string_view step, Result<std::string> reply)>;

  FtpRelay(loop::EventLoop& loop, std::string path, std::chrono::seconds timeout, Done done);
  ~FtpRelay() override;
  FtpRelay(const FtpRelay&) = delete;
  FtpRelay& operator=(const FtpRelay&) = delete;

  void Start(std::string_view message);

 private:
  enum class Step { kConnect, kWrite, kRead, kDone };

  void OnEvents(uint32_t events) override;
  void connect();
  void connected();
  void write();
  void read();
  Status watch(uint32_t events);
  void finish(Result<std::string> reply);
  std::string_view stepName() const;

  loop::EventLoop& loop_;
  const std::string path_;
  const std::chrono::seconds timeout_;
  Done done_;
  Step step_ = Step::kConnect;
  int fd_ = -1;
  bool watched_ = false;
  std::string out_;  // the message bytes not yet written
  CPanelMsgFramer reply_;
  loop::EventLoop::Timer deadline_;
  loop::EventLoop::Timer retry_;
};

// One connection of the FTP daemon: one message, one verdict (or none), then the end.
class FtpConn final : public loop::Watcher, public std::enable_shared_from_this<FtpConn> {
 public:
  FtpConn(FtpFrontEnd& frontEnd, ServingLoop& sl, int fd);
  ~FtpConn() override;

  // Loop thread only.
  void Start();
  // Ends the read side: a connection still waiting for its message ends; one already read is
  // answered.
  void ShutdownRead();
  // Closes the connection now, ending its relay.
  void Close();

 private:
  enum class State { kReading, kDeciding, kWriting, kClosed };

  void OnEvents(uint32_t events) override;
  void read();
  // Removes the descriptor from the loop while nothing is read or written: a peer that hangs up
  // meanwhile would otherwise wake the loop again and again.
  void unwatch();
  bool watch(uint32_t events);

  // The steps of one log-in, in order; each runs on the loop.
  void started(std::string message);
  void addressKnown(std::string ip);
  void decide(Result<bool> white);
  // The decision from the IP-list answer `white` and the blocklists' answer when it was asked
  // already (without it, a look-up the cache cannot answer waits for the name server).
  Decision decision(const Result<bool>& white, std::optional<RBLResult> listed = std::nullopt);
  void decideOnLoop(const Result<bool>& white, std::optional<RBLResult> listed = std::nullopt);
  void decided(Decision d);
  void relayed(std::string_view step, Result<std::string> reply);
  // Writes `reply` and closes; nullopt: closes without a verdict.
  void answer(std::optional<std::string> reply);
  void flush();
  // Runs `work` on the wait pool and `then` with its result back on the loop, unless the
  // connection has closed meanwhile. Nothing comes back from work that the failure guard ended:
  // the connection closes.
  template <typename T>
  void offLoop(std::function<T()> work, void (FtpConn::*then)(T));
  // Runs `work` under the failure guard; false after it ended the work (the connection is then
  // closed).
  bool guarded(const std::function<void()>& work);
  const std::string& procName();
  void close();

  FtpFrontEnd& frontEnd_;
  ServingLoop& sl_;
  const int fd_;
  const Result<int32_t> pid_;  // of the process that connected, taken at the accept
  std::optional<std::string> procName_;

  State state_ = State::kReading;
  bool watched_ = false;
  uint32_t armed_ = 0;
  CPanelMsgFramer framer_;
  loop::EventLoop::Timer deadline_;

  // the log-in, once its message is read
  uint32_t id_ = 0;
  std::string message_;
  CPanelAuthMsg msg_;
  std::string ip_;
  std::unique_ptr<FtpRelay> relay_;
  std::string pending_;  // reply bytes not yet written
};

}  // namespace qv::agent
