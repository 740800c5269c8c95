// The log-in decision: whether a user may log in from an address now, and if not, which cause
// is reported with which message. Every front end decides through Decide; what differs between
// them (the rank of the causes, what a lock database failure means, the message prefix) is a
// DecisionPath. Decide records nothing: recording a verdict is the caller's job. It holds no
// state; it is as thread-safe as the sources it is given.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "agent/decision/cause.h"
#include "agent/decision/rbl.h"
#include "agent/lists/iplist/iplist_client.h"
#include "agent/store/database.h"
#include "platform/error/result.h"

namespace qv::agent {

// The parties a decision asks, in this order.
class DecisionSources {
 public:
  virtual ~DecisionSources() = default;
  // Whether the IP-list daemon reports the address as white.
  virtual Result<bool> QueryIplist(std::string_view ip) = 0;
  virtual Result<LockReport> CheckLocks(std::string_view ip, std::string_view user) = 0;
  // nullopt while blocklists are off.
  virtual std::optional<RBLResult> CheckBlocklist(std::string_view ip) = 0;
};

// How one front end decides.
struct DecisionPath {
  std::string_view name;
  // The cause reported when several apply: the first of these that applies.
  std::array<CauseId, kCauseCount> precedence;
  // true: a failed lock check is answered as an internal error; false: decided as if no lock
  // were in force.
  bool lockFailureIsInternalError;
  // Whether the blocklist is asked for the empty address (it never lists it).
  bool blocklistAskedWithoutAddress;
  std::string_view messagePrefix;  // put before the cause's message
};

// The module check (and what answers like it): the blocklist wins over every lock, then the
// user-IP lock, the IP lock, the user lock and last the fleet's lock. A failed lock check is an
// internal error.
inline constexpr DecisionPath kModulePath{
    "module",
    {CauseId::kBlocklist, CauseId::kUserIPLock, CauseId::kIPLock, CauseId::kUserLock,
     CauseId::kFleetIPLock},
    true,
    true,
    ""};

// The FTP proxy: the user lock wins, then the IP lock and the user-IP lock; the blocklist only
// counts when no lock of the store is in force (so it is not asked then), and ranks above the
// fleet's lock. A failed lock check refuses nobody: the control panel decides.
inline constexpr DecisionPath kFtpPath{"cpanel_ftp_auth",
                                       {CauseId::kUserLock, CauseId::kIPLock, CauseId::kUserIPLock,
                                        CauseId::kBlocklist, CauseId::kFleetIPLock},
                                       false,
                                       false,
                                       "pam_zentrok(cpanel_ftp_auth:auth): "};

enum class Verdict { kAllow, kRefuse, kInternalError };

// A decision and what each step found; a step that did not run stays nullopt.
struct Decision {
  Verdict verdict = Verdict::kAllow;
  const Cause* cause = nullptr;  // the reported cause, set with kRefuse
  std::string message;           // the path's prefix and the cause's message, set with kRefuse

  std::optional<Result<bool>> iplist;  // white: no further step ran
  std::optional<Result<LockReport>> locks;
  // Asked only when it can change the answer; nullopt inside also when blocklists are off.
  std::optional<std::optional<RBLResult>> blocklist;
};

// Decides for `user` at the client address `ip` (already normalised).
Decision Decide(const DecisionPath& path, DecisionSources& sources, std::string_view ip,
                std::string_view user);

// The sources a serving daemon asks: the IP-list daemon at `iplistSocket`, the lock database
// and the blocklist checker (null when off). Failures are logged and blocklist outcomes
// counted into `rblStats` as they happen. Borrowed parts must outlive it; as thread-safe as
// they are.
class LiveSources : public DecisionSources {
 public:
  // `iplistSkip` (may be null): the window in which a missing or refusing IP-list daemon is not
  // asked again.
  LiveSources(const std::string& iplistSocket, std::chrono::milliseconds iplistTimeout,
              Database& db, RBL* rbl, RBLCheckStats& rblStats,
              iplist::SkipWindow* iplistSkip = nullptr)
      : iplistSocket_(iplistSocket),
        iplistTimeout_(iplistTimeout),
        db_(db),
        rbl_(rbl),
        rblStats_(rblStats),
        iplistSkip_(iplistSkip) {}

  Result<bool> QueryIplist(std::string_view ip) override;
  Result<LockReport> CheckLocks(std::string_view ip, std::string_view user) override;
  std::optional<RBLResult> CheckBlocklist(std::string_view ip) override;

 protected:
  RBLCheckStats& rblStats() { return rblStats_; }

 private:
  const std::string& iplistSocket_;
  const std::chrono::milliseconds iplistTimeout_;
  Database& db_;
  RBL* const rbl_;
  RBLCheckStats& rblStats_;
  iplist::SkipWindow* const iplistSkip_;
};

// LiveSources whose IP-list answer, and maybe the blocklists' (`listed`), were obtained before
// the decision (by a loop, without a thread waiting for them); a failure is logged and an
// outcome counted as LiveSources does.
class AnsweredSources : public LiveSources {
 public:
  AnsweredSources(Result<bool> iplist, Database& db, RBL* rbl, RBLCheckStats& rblStats,
                  std::optional<RBLResult> listed = std::nullopt)
      : LiveSources(kNoSocket, std::chrono::milliseconds(0), db, rbl, rblStats),
        iplist_(std::move(iplist)),
        listed_(std::move(listed)) {}
  Result<bool> QueryIplist(std::string_view ip) override;
  std::optional<RBLResult> CheckBlocklist(std::string_view ip) override;

 private:
  static inline const std::string kNoSocket;
  Result<bool> iplist_;
  std::optional<RBLResult> listed_;
};

}  // namespace qv::agent
