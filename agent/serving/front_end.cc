/*
 * Turns a client address and user into a log-in decision that is reached, timed and logged the
 * same way for each caller. A caller on an event loop first takes a known IP-list answer or
 * queries for one, then passes it to DecideAnswered; Decide instead lets its sources ask during
 * the call. Both end in decideWith, and the skip window carries what one query learned to later
 * ones.
 */
#include "agent/serving/front_end.h"

#include "agent/admin/metrics.h"
#include "platform/log/log.h"

namespace qv::agent {

std::optional<Result<bool>> FrontEndContext::KnownIplistAnswer(const std::string& ip) const {
  std::optional<Result<bool>> white = iplist::AnswerWithoutAsking(ip);
  if (!white) {
    // The window is consulted only after the local answer, so an address that needs no query never
    // gets the skip failure.
    if (auto skipped = iplistSkip.Skipped()) white = Result<bool>(Fail(std::move(*skipped)));
  }
  return white;
}

void FrontEndContext::QueryIplist(loop::EventLoop& loop, std::string ip,
                                  std::function<void(Result<bool>)> done) const {
  iplist::QueryOnLoop(loop, std::move(ip), iplistSocket, iplistTimeout,
                      [&skip = iplistSkip, done = std::move(done)](Result<bool> white) {
                        // Observe must come first, as the next line moves the answer away. The
                        // capture refers to the window itself, so that must outlive the query.
                        skip.Observe(white);
                        done(std::move(white));
                      });
}

bool FrontEndContext::WaitsOnNameServers(const std::string& ip) const {
  return cfg.RBLTimeout > 0 && rbl && !rbl->AnsweredWithoutAsking(ip);
}

Decision FrontEndContext::Decide(const DecisionPath& path, std::string_view ip,
                                 std::string_view user) const {
  // A timeout of 0 turns blocklists off here just as in WaitsOnNameServers.
  LiveSources sources(iplistSocket, iplistTimeout, db, cfg.RBLTimeout > 0 ? rbl : nullptr, rblStats,
                      &iplistSkip);
  return decideWith(path, sources, ip, user);
}

Decision FrontEndContext::DecideAnswered(const DecisionPath& path, Result<bool> white,
                                         std::optional<RBLResult> listed, std::string_view ip,
                                         std::string_view user) const {
  AnsweredSources sources(std::move(white), db, cfg.RBLTimeout > 0 ? rbl : nullptr, rblStats,
                          std::move(listed));
  return decideWith(path, sources, ip, user);
}

Decision FrontEndContext::decideWith(const DecisionPath& path, DecisionSources& sources,
                                     std::string_view ip, std::string_view user) const {
  const auto started = clock.Monotonic();
  Decision d = agent::Decide(path, sources, ip, user);
  // For DecideAnswered, time spent earlier obtaining `white` and `listed` is not counted.
  if (metrics) metrics->Decided(path, d, clock.Monotonic() - started);
  if (d.verdict == Verdict::kRefuse && d.cause->id == CauseId::kBlocklist) {
    // One line a kind per interval: a listed attacker repeats this at will.
    log::InfoLimited("Refused by blocklist", {{"kind", std::string(d.cause->name)},
                                              {"key", std::string(ip)},
                                              {"user", std::string(user)},
                                              {"path", std::string(path.name)}});
  }
  return d;
}

}  // namespace qv::agent
