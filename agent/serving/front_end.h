// FrontEndContext: what a generation gives its front ends (module, FTP, Dovecot policy): the
// configuration and the parts that decide and record their log-ins, with the steps of a decision
// that every front end takes the same way. Borrowed parts outlive it; constant while the
// generation serves, and as thread-safe as the parts it lends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/decision/decision.h"
#include "agent/decision/rbl.h"
#include "agent/decision/recorder.h"
#include "agent/lists/iplist/iplist_client.h"
#include "agent/store/database.h"
#include "agent/watchdog/task_guard.h"
#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/loop/event_loop.h"

namespace qv::agent {

class Metrics;

struct FrontEndContext {
  const Config& cfg;
  const Clock& clock;
  TaskGuard guard;  // the failure watchdog's guard of the work done for a request
  Database& db;
  const Recorder& recorder;
  Metrics* metrics;  // null: none
  // The IP-list daemon, and the window in which one that is missing or refusing is not asked.
  std::string iplistSocket;
  std::chrono::milliseconds iplistTimeout;
  iplist::SkipWindow& iplistSkip;
  RBL* rbl;  // null while blocklists are off
  RBLCheckStats& rblStats;

  // The IP-list answer for `ip` known without asking the daemon (see AnswerWithoutAsking), or
  // the failure it is skipped with; nullopt when it must be asked.
  std::optional<Result<bool>> KnownIplistAnswer(const std::string& ip) const;
  // Asks the IP-list daemon about `ip` on `loop` without blocking (QueryOnLoop), minding the
  // answer for the skip window.
  void QueryIplist(loop::EventLoop& loop, std::string ip,
                   std::function<void(Result<bool>)> done) const;
  // Whether a check of `ip` would wait for the blocklists' name server.
  bool WaitsOnNameServers(const std::string& ip) const;
  // The decision of a log-in on `path`, asking the IP-list daemon, the store and the
  // blocklists now.
  Decision Decide(const DecisionPath& path, std::string_view ip, std::string_view user) const;
  // The decision from the IP-list answer `white` and the blocklists' (`listed`) obtained
  // already.
  Decision DecideAnswered(const DecisionPath& path, Result<bool> white,
                          std::optional<RBLResult> listed, std::string_view ip,
                          std::string_view user) const;

 private:
  // The decision from `sources`, timed into the metrics; a blocklist refusal is logged.
  Decision decideWith(const DecisionPath& path, DecisionSources& sources, std::string_view ip,
                      std::string_view user) const;
};

}  // namespace qv::agent
