// Recorder: what a front end does with the outcome of a log-in it saw — the store write, the
// metrics, the statistics event and, when the store does not take it, the error line — by the
// rules of the front end's path. Safe from any thread at once; the parts it borrows must
// outlive it.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/result.h"

namespace qv::agent {

class Database;
class Metrics;
class Stats;

// The peer's process name, looked up when first called.
using PeerName = std::function<const std::string&()>;

// How one front end records.
struct OutcomePath {
  // Whether each outcome also counts as a request of its type ("failed", "success").
  bool countsRequests;
  // true: a success the store did not take is an error for the caller, and neither counted nor
  // sent; false: it is counted and sent all the same.
  bool unwrittenSuccessFails;
};

// The module's "failed" and "success" (and Dovecot's reports, which are recorded as those).
inline constexpr OutcomePath kModuleOutcomes{true, true};
// The control panel's verdicts relayed by the FTP proxy.
inline constexpr OutcomePath kFtpOutcomes{false, false};

// One log-in: `user` at the client address `ip` (normalised). Its events are named "%s[%s]"
// with `service` and the peer's name, which is looked up only when an event is sent.
struct LogIn {
  std::string_view ip;
  std::string_view user;
  std::string_view service;
  const PeerName& peer;
};

class Recorder {
 public:
  // `metrics` and `stats` may be null (none).
  Recorder(Database& db, Metrics* metrics, Stats* stats)
      : db_(db), metrics_(metrics), stats_(stats) {}

  // Records the failed `attempts` with one store write, counts them and sends an event for
  // each; a write the store refuses is logged and the rest goes on. None: nothing recorded.
  void Failed(const OutcomePath& path, const LogIn& login,
              std::span<const std::string_view> attempts) const;
  // Clears the user's and the pair's attempts and grants the autowhitelist, counts it and sends
  // its event. The store's error when it refused and the path makes that the caller's.
  Status Succeeded(const OutcomePath& path, const LogIn& login) const;

 private:
  bool sendsEvents(std::string_view ip) const;
  void count(bool success, size_t n) const;

  Database& db_;
  Metrics* const metrics_;
  Stats* const stats_;
};

}  // namespace qv::agent
