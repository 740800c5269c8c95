#include "agent/decision/decision.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/lists/iplist/iplist_client.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

// Whether a cause ranked above `id` on `path` applies already.
bool Outranked(const DecisionPath& path, CauseId id, const std::array<bool, kCauseCount>& applies) {
  for (CauseId above : path.precedence) {
    if (above == id) return false;
    if (applies[static_cast<size_t>(above)]) return true;
  }
  return false;
}

}  // namespace

Decision Decide(const DecisionPath& path, DecisionSources& sources, std::string_view ip,
                std::string_view user) {
  Decision d;
  // An address the IP-list daemon reports as white skips every check; a failed query decides
  // as if it were not white.
  d.iplist = sources.QueryIplist(ip);
  if (*d.iplist && **d.iplist) return d;

  std::array<bool, kCauseCount> applies{};
  d.locks = sources.CheckLocks(ip, user);
  if (*d.locks) {
    const LockReport& report = **d.locks;
    for (const Cause& cause : kCauses) {
      if (cause.lock) applies[static_cast<size_t>(cause.id)] = report.Of(*cause.lock).locked;
    }
    applies[static_cast<size_t>(CauseId::kFleetIPLock)] = report.fleetLock.has_value();
  } else if (path.lockFailureIsInternalError) {
    d.verdict = Verdict::kInternalError;
    return d;
  }

  // The blocklist is a network round trip: it is asked only when its answer could count.
  const size_t rbl = static_cast<size_t>(CauseId::kBlocklist);
  if ((!ip.empty() || path.blocklistAskedWithoutAddress) &&
      !Outranked(path, CauseId::kBlocklist, applies)) {
    d.blocklist = sources.CheckBlocklist(ip);
    applies[rbl] = d.blocklist->has_value() && (*d.blocklist)->listed;
  }

  auto first = std::find_if(path.precedence.begin(), path.precedence.end(),
                            [&applies](CauseId id) { return applies[static_cast<size_t>(id)]; });
  if (first == path.precedence.end()) return d;
  d.verdict = Verdict::kRefuse;
  d.cause = &CauseOf(*first);
  d.message = std::string(path.messagePrefix) + CauseMessage(*d.cause, user, ip);
  return d;
}

namespace {

void LogIplistFailure(const Result<bool>& white) {
  if (!white) {
    log::Error(fmt::format("failed to query vexd: {}", white.error()), {{"error", white.error()}});
  }
}

}  // namespace

Result<bool> LiveSources::QueryIplist(std::string_view ip) {
  std::optional<Result<bool>> white = iplist::AnswerWithoutAsking(ip);
  if (!white && iplistSkip_) {
    if (auto skipped = iplistSkip_->Skipped()) white = Result<bool>(Fail(std::move(*skipped)));
  }
  if (!white) {
    white = iplist::Query(ip, iplistSocket_, iplistTimeout_);
    if (iplistSkip_) iplistSkip_->Observe(*white);
  }
  LogIplistFailure(*white);
  return std::move(*white);
}

Result<bool> AnsweredSources::QueryIplist(std::string_view) {
  LogIplistFailure(iplist_);
  return iplist_;
}

Result<LockReport> LiveSources::CheckLocks(std::string_view ip, std::string_view user) {
  auto report = db_.InspectLocks(ip, user);
  if (!report) {
    std::string message = fmt::format("check lock: {}", report.error());
    if (HasKind(report.error(), kStoreUnavailable)) {
      // A check of any unknown pair fails while the store is unavailable: under the repeat
      // limit, the outage itself is logged once.
      log::Default().LogLimited(log::Level::kError, std::move(message),
                                {{"error", report.error()}});
    } else {
      log::Error(std::move(message), {{"error", report.error()}});
    }
  }
  return report;
}

std::optional<RBLResult> LiveSources::CheckBlocklist(std::string_view ip) {
  if (rbl_ == nullptr) return std::nullopt;
  RBLResult r = rbl_->Check(ip);
  AccountRBLOutcome(rblStats_, r);
  return r;
}

std::optional<RBLResult> AnsweredSources::CheckBlocklist(std::string_view ip) {
  // The inherited check counts its own outcome, so returning here keeps it from being counted
  // twice.
  if (!listed_) return LiveSources::CheckBlocklist(ip);
  AccountRBLOutcome(rblStats(), *listed_);
  return listed_;
}

}  // namespace qv::agent
