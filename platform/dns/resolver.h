// Resolver: looks names up at one chosen name server, by UDP only, under an overall deadline.
// Safe for any number of threads at once. A c-ares channel must never be used by two threads at
// a time, so each look-up takes an idle channel of the Resolver for itself (opening one when
// all are busy) and gives it back afterwards: concurrent look-ups run in parallel, each on its
// own channel, and a slow name never makes another look-up wait. Channels (and their sockets)
// live as long as the Resolver, so a look-up costs its queries, not a channel's set-up.
//
// Errors have the kind kDnsError and read "lookup NAME on SERVER: REASON". A name that does not
// exist or has no records of the type asked for gives the reason "no such host" (with a cause
// of kind::kNotFound); running out of time gives an error with timeout() true.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"
#include "platform/loop/event_loop.h"
#include "platform/sync/mutex.h"

namespace qv::dns {

inline constexpr std::string_view kDnsError = "DNSError";
inline constexpr std::string_view kNoSuchHost = "no such host";

// How queries are retried before the deadline ends them. Zero keeps what the system resolver
// configuration says (resolv.conf "options timeout: attempts:", else the c-ares defaults).
struct ResolverOptions {
  std::chrono::milliseconds attempt_timeout{0};
  int attempts = 0;
};

class Resolver {
 public:
  // `server` is "host:port" or "[ipv6]:port"; a bare host or address uses port 53. A host name
  // is itself resolved through the system's resolver configuration at each look-up.
  explicit Resolver(std::string server, ResolverOptions options = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The IPv4 and IPv6 addresses of `name` (A and AAAA are asked together), as text. Fails with
  // the not-found error when neither type has a record.
  Result<std::vector<std::string>> LookupHost(std::string_view name,
                                              std::chrono::steady_clock::time_point deadline) const;

  // The TXT records of `name`, the strings of each record joined.
  Result<std::vector<std::string>> LookupTXT(std::string_view name,
                                             std::chrono::steady_clock::time_point deadline) const;

  const std::string& server() const { return server_; }
  // Channels opened so far (idle or in use); grows only with the look-ups running at once.
  size_t ChannelsOpened() const EXCLUDES(mu_);

  // Idle channels kept for later look-ups; beyond that a returned channel is closed.
  static constexpr size_t kMaxIdleChannels = 64;

  // The c-ares channels one look-up uses at a time (defined in resolver.cc).
  struct Channel;

 private:
  // A channel for one look-up: an idle one or a new one.
  Result<std::unique_ptr<Channel>> take() const EXCLUDES(mu_);
  void giveBack(std::unique_ptr<Channel> ch) const EXCLUDES(mu_);

  // Constant after construction.
  const std::string server_;
  const ResolverOptions options_;

  mutable Mutex mu_;  // guards the idle list only; never held during a look-up
  mutable std::vector<std::unique_ptr<Channel>> idle_ GUARDED_BY(mu_);
  mutable size_t opened_ GUARDED_BY(mu_) = 0;
};

// LoopResolver: look-ups at one name server, given as an address, driven by an event loop: the
// loop watches the channel's socket and runs its retries, so no thread waits for an answer. One
// c-ares channel, kept open for the resolver's life; loop thread only (a channel is never used
// by two threads). Each look-up has its own deadline: then its callback gets the time-out error,
// and an answer that comes later is dropped. Destroying the resolver (on the loop's thread, or
// once the loop has stopped) fails the look-ups still running: their callers are told then.
// Answers and errors read as Resolver's.
class LoopResolver {
 public:
  using Done = std::function<void(Result<std::vector<std::string>>)>;

  // Fails for a server given as a host name: finding its address would be a wait of its own.
  static Result<std::unique_ptr<LoopResolver>> Open(loop::EventLoop& loop,
                                                    const std::string& server,
                                                    ResolverOptions options = {});
  ~LoopResolver();
  LoopResolver(const LoopResolver&) = delete;
  LoopResolver& operator=(const LoopResolver&) = delete;

  // The loop's clock, which the deadlines below are of.
  const Clock& clock() const;
  // As Resolver's; `done` runs on the loop, at the latest at `deadline` (at once when it has
  // passed).
  void LookupHost(std::string_view name, std::chrono::steady_clock::time_point deadline, Done done);
  void LookupTXT(std::string_view name, std::chrono::steady_clock::time_point deadline, Done done);

  struct Impl;

 private:
  explicit LoopResolver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True for the not-found outcome (no such name, or no record of the type asked for).
bool IsNotFound(const Error& err);

}  // namespace qv::dns
