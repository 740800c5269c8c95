/*
 * Builds the JSON answers to an administrator's questions about the running generation and carries
 * out unlocks. The operations share one borrowed context: the status is put together from it
 * section by section, and a listing walks the store in pages, each call going on where the last
 * one stopped. An explanation runs the common decision function against sources that keep what
 * they learn, then retells the result step by step. Local unlocks first work out the exact store
 * keys and hand them to one routine that deletes, reports and logs; a fleet unlock goes through
 * the store's own call instead.
 */
#include "agent/admin/admin.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "agent/decision/decision.h"
#include "agent/lists/iplist/iplist_client.h"
#include "agent/reporting/sentryhook/sentry_hook.h"
#include "agent/reporting/stats.h"
#include "agent/store/fleet_keys.h"
#include "agent/wire/request.h"
#include "platform/dns/resolver.h"
#include "platform/log/log.h"
#include "platform/sentry/transport.h"
#include "platform/text/text.h"
#include "qv/build_config.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// RFC 3339 in UTC; empty for 0.
std::string TimeText(int64_t unix) {
  // Negative times give the empty text too, which covers a start worked out as end minus timeout
  // for a record that holds no lock. 86400 gives "1970-01-02T00:00:00Z".
  if (unix <= 0) return "";
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // Fills the caller's own tm; gmtime would use a buffer shared by the process, which requests on
  // other threads could overwrite.
  gmtime_r(&t, &tm);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", tm);
}

int64_t UnixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Null for an autowhitelist, which refuses nobody and so has no cause or message. lockEntry relies
// on that null to pick its other branch.
const Cause* CauseOfKind(KeyKind k) {
  switch (k) {
    case KeyKind::kUser:
      return &CauseOf(CauseId::kUserLock);
    case KeyKind::kIP:
      return &CauseOf(CauseId::kIPLock);
    case KeyKind::kUserIP:
      return &CauseOf(CauseId::kUserIPLock);
    case KeyKind::kAutowhitelist:
      break;
  }
  return nullptr;
}

// An attempt counts while its stored time is not before `now`: with now = 100, the times 99, 100
// and 130 count as 2. A record without an attempts container counts as 0.
size_t CountingAttempts(const Record& r, int64_t now) {
  if (!r.Attempts) return 0;
  return static_cast<size_t>(std::count_if(r.Attempts->begin(), r.Attempts->end(),
                                           [now](const auto& a) { return a.second >= now; }));
}

// The sources of an explanation: they ask what the live ones ask, log nothing, and ask each
// blocklist zone uncached so that the per-zone answers can be shown.
class ExplainSources final : public DecisionSources {
 public:
  ExplainSources(const AdminContext& ctx) : ctx_(ctx) {}

  Result<bool> QueryIplist(std::string_view ip) override {
    return iplist::Query(ip, ctx_.iplistSocket, ctx_.iplistTimeout);
  }
  Result<LockReport> CheckLocks(std::string_view ip, std::string_view user) override {
    return ctx_.db->InspectLocks(ip, user);
  }
  // Folds the zones into one result for the decision and keeps them in `zones` for Explain to
  // show. With blocklists off it gives nullopt and asks nothing.
  std::optional<RBLResult> CheckBlocklist(std::string_view ip) override {
    const Config& cfg = *ctx_.cfg;
    if (cfg.RBLTimeout <= 0) return std::nullopt;
    zones = CheckRBLZones(cfg.ResolvConf, cfg.RBL, ip, std::chrono::seconds(cfg.RBLTimeout), {},
                          cfg.RBLRefusalIsListing);
    RBLResult r;
    for (const RBLZoneResult& z : zones) {
      if (z.listed) r.listed = true;
      if (z.error) r.error = z.error;
    }
    // One listing outweighs failures elsewhere: if zone A lists the address and zone B times out,
    // the result is listed with no error. Without a listing, the error of the last failing zone
    // stands.
    if (r.listed) r.error.reset();
    return r;
  }

  // Filled only when the decision gets as far as the blocklists, so Explain must read it after
  // Decide has returned.
  std::vector<RBLZoneResult> zones;

 private:
  const AdminContext& ctx_;
};

json ZoneJson(const RBLZoneResult& z) {
  json j = {{"zone", z.zone}, {"listed", z.listed}};
  if (!z.text.empty()) j["text"] = z.text;
  // A zone that does not know the address also comes back as an error, so the end of the message
  // tells this ordinary "not listed" from a real failure. Only a real failure gets an "error"
  // member.
  if (z.error) {
    bool notFound = z.error->message().ends_with(dns::kNoSuchHost);
    j["answer"] = notFound ? "not listed" : (IsTimeout(*z.error) ? "timeout" : "error");
    if (!notFound) j["error"] = z.error->message();
  } else {
    j["answer"] = "listed";
  }
  return j;
}

}  // namespace

std::string_view KeyKindName(KeyKind k) {
  switch (k) {
    case KeyKind::kUser:
      return "user";
    case KeyKind::kIP:
      return "ip";
    case KeyKind::kUserIP:
      return "user+ip";
    case KeyKind::kAutowhitelist:
      return "autowhitelist";
  }
  // Reached only by a value that is none of the enumerators; the function must still return
  // something then.
  return "user";
}

json Admin::storeStatus() const {
  // Without an open store the path is worked out from the configuration, so the status still says
  // where the store belongs.
  json store = {{"path", ctx_.db ? ctx_.db->Path() : Database::StorePath(*ctx_.cfg)}};
  if (ctx_.db) {
    // A failed count puts "error" in place of "records"; the rest of the status is still answered.
    if (auto n = ctx_.db->CountRecords()) {
      store["records"] = *n;
    } else {
      store["error"] = n.error().message();
    }
    store["bytes"] = ctx_.db->StoreBytes();
    if (auto since = ctx_.db->UnavailableSince()) store["unavailable_since"] = TimeText(*since);
  }
  return store;
}

json Admin::sharedKeyStatus() const {
  const Config& cfg = *ctx_.cfg;
  // Never the key itself: only where it comes from.
  bool builtIn = cfg.SharedKey == build::kFallbackSharedKey;
  std::string keyText = "own key file";
  if (builtIn) {
    keyText =
        "built-in fallback key: any local user who can reach the module socket can sign "
        "requests; write a random key to the file named by shared_key_file and reload";
  } else if (cfg.SharedKeyReadableByOthers) {
    keyText =
        "own key file, readable by others: any local user can sign requests; make the file "
        "named by shared_key_file root's only (chmod 0600) and reload";
  }
  // "readable_by_others" speaks of an own key file only: with the built-in key it is false
  // whatever the configuration's flag holds.
  return {{"source", builtIn ? "built-in" : "file"},
          {"readable_by_others", !builtIn && cfg.SharedKeyReadableByOthers},
          {"text", std::move(keyText)}};
}

json Admin::iplistStatus() const {
  // A question about the loopback address shows whether the daemon answers.
  json iplist = {{"socket", ctx_.iplistSocket}};
  // Only success matters here; whether the daemon calls the address white is thrown away.
  if (auto q = iplist::Query("127.0.0.1", ctx_.iplistSocket, ctx_.iplistTimeout)) {
    iplist["reachable"] = true;
  } else {
    iplist["reachable"] = false;
    iplist["error"] = q.error().message();
  }
  return iplist;
}

json Admin::blocklistStatus() const {
  const Config& cfg = *ctx_.cfg;
  json bl = {{"enabled", cfg.RBLTimeout > 0}, {"nameserver", cfg.ResolvConf}, {"zones", cfg.RBL}};
  // Returning here leaves out "servers" and "checks", so with blocklists off a status request
  // causes no look-ups.
  if (cfg.RBLTimeout <= 0) return bl;
  // Any answer of the name server for the conventional test address, listed or not found,
  // shows that it answers.
  json zones = json::array();
  for (const RBLZoneResult& z :
       CheckRBLZones(cfg.ResolvConf, cfg.RBL, "127.0.0.2", std::chrono::seconds(cfg.RBLTimeout))) {
    bool answered = !z.error || z.error->message().ends_with(dns::kNoSuchHost);
    json zj = {{"zone", z.zone}, {"reachable", answered}};
    if (!answered) zj["error"] = z.error->message();
    zones.push_back(std::move(zj));
  }
  bl["servers"] = std::move(zones);
  // The counters are loaded one after another while checks may be running, so together they need
  // not show a single instant.
  if (ctx_.rblStats) {
    bl["checks"] = {{"success", ctx_.rblStats->Success.load()},
                    {"timeout", ctx_.rblStats->Timeout.load()},
                    {"errors", ctx_.rblStats->Errors.load()}};
  }
  return bl;
}

json Admin::statisticsStatus() const {
  json stats = {{"enabled", ctx_.cfg->SendStats}};
  if (ctx_.stats && ctx_.cfg->SendStats) {
    stats["batches_sent"] = ctx_.stats->Sent();
    stats["batches_failed"] = ctx_.stats->Failed();
    stats["batches_dropped"] = ctx_.stats->Dropped();
    if (auto st = ctx_.stats->SenderState()) {
      stats["breaker"] = breaker::StateName(*st);
      // Any breaker state but closed shows as not reachable. When the sender gives no state, both
      // members are left out.
      stats["reachable"] = *st == breaker::State::kClosed;
    }
  }
  return stats;
}

json Admin::errorReportingStatus() const {
  json reports = {{"enabled", ctx_.sentryHook != nullptr && ctx_.sentryHook->IsEnabled()}};
  if (ctx_.sentryHook) {
    // The counters belong to the queued transport alone. With any other transport, or none, the
    // cast gives null and the section holds just "enabled".
    if (auto* q = dynamic_cast<const sentry::QueuedTransport*>(
            ctx_.sentryHook->client().Options().transport.get())) {
      reports["delivered"] = q->Delivered();
      reports["failed"] = q->Failed();
      reports["dropped"] = q->Dropped();
      // Before the first delivery or failure nothing is known about the other end, so "reachable"
      // is left out rather than guessed. Dropped reports do not count as a try.
      if (q->Delivered() + q->Failed() > 0) reports["reachable"] = !q->LastFailed();
    }
  }
  return reports;
}

json Admin::fleetStatus() const {
  // Status asks for this section only when fleet URLs are configured, so a null service here means
  // a fleet that was wanted but is not running.
  if (ctx_.fleet == nullptr) return json{{"state", "off: it did not start (see the log)"}};
  const fleet::FleetService::Status st = ctx_.fleet->status();
  json j = {{"server_id", st.serverId}, {"stream", st.stream}};
  if (st.off) {
    j["state"] = "off: another store published under this server id";
    return j;
  }
  j["state"] = "on";
  j["connected_node"] = st.connectedUrl;
  const fleet::FleetService::Stats s = ctx_.fleet->stats();
  j["consumer_lag_messages"] = s.lagMessages;
  j["consumer_lag_seconds"] = s.lagSeconds;
  if (ctx_.db) {
    j["outbox_depth"] = ctx_.db->OutboxDepth();
    j["outbox_dropped"] = ctx_.db->OutboxDropped();
  }
  // Starts as an object so that a fleet without measured servers shows {} and not null. The values
  // turn from milliseconds to seconds: 1500 becomes 1.5.
  json skew = json::object();
  for (const auto& [server, ms] : s.skewMs) skew[server] = static_cast<double>(ms) / 1000.0;
  j["skew_seconds"] = std::move(skew);
  return j;
}

json Admin::Status() {
  // Read before the sections, some of which wait for outside parties, so that their delay does not
  // add to the uptime.
  const int64_t now = ctx_.clock->UnixSeconds();
  json j;
  j["version"] = build::kPackageVersion;
  j["uptime_seconds"] = now - UnixOf(ctx_.processStart);
  j["started_at"] = TimeText(UnixOf(ctx_.processStart));
  j["config_file"] = ctx_.configPath;
  j["generation_started_at"] = TimeText(UnixOf(ctx_.generationStart));
  j["store"] = storeStatus();
  j["connections_open"] = ctx_.connectionsOpen ? ctx_.connectionsOpen() : 0;
  j["shared_key"] = sharedKeyStatus();
  j["iplist"] = iplistStatus();
  j["blocklists"] = blocklistStatus();
  j["statistics"] = statisticsStatus();
  j["error_reporting"] = errorReportingStatus();
  if (!ctx_.cfg->FleetNatsUrls.empty()) j["fleet"] = fleetStatus();
  return j;
}

// Does not test whether the lock is still in force: the listing drops ended ones before calling,
// while removeKeys passes them too and adds its own "locked" member.
json Admin::lockEntry(const ParsedKey& key, const Record& r, int64_t now) const {
  json j = {{"kind", KeyKindName(key.kind)}};
  if (!key.user.empty()) j["user"] = key.user;
  if (!key.ip.empty()) j["ip"] = key.ip;
  j["attempts"] = CountingAttempts(r, now);
  j["ends_at"] = r.LockExpireAt;
  j["ends_at_text"] = TimeText(r.LockExpireAt);
  if (const Cause* cause = CauseOfKind(key.kind)) {
    // The record holds only the end, so the start is reckoned back with the timeout now
    // configured: an end of 1000 and a timeout of 600 give 400. A lock set under a different
    // timeout therefore shows a shifted start. Without a positive timeout the start is 0 and its
    // text empty.
    int64_t timeout = cause->lock->settings(*ctx_.cfg).Timeout;
    j["started_at"] = timeout > 0 ? r.LockExpireAt - timeout : 0;
    j["started_at_text"] = timeout > 0 ? TimeText(r.LockExpireAt - timeout) : "";
    // A user lock's message names the address of the log-in; "<ip>" stands for it.
    j["message"] = CauseMessage(*cause, key.user, key.ip.empty() ? "<ip>" : key.ip);
  } else {
    int64_t timeout = ctx_.cfg->UserIPLock.AutowhitelistTimeout;
    j["started_at"] = timeout > 0 ? r.LockExpireAt - timeout : 0;
    j["started_at_text"] = timeout > 0 ? TimeText(r.LockExpireAt - timeout) : "";
  }
  return j;
}

// Gives JSON null when no lock is in force, which LockListing::next tests for. Fleet records count
// in milliseconds, so `now` is scaled up for them.
json Admin::fleetLockEntry(std::string_view ip, const fleet::FleetRecord& r, int64_t now) const {
  const fleet::FleetLimits limits = FleetLimitsOf(*ctx_.cfg);
  const int64_t nowMs = now * 1000;
  const auto lock = r.LockAt(nowMs, limits);
  if (!lock) return nullptr;
  // Rounds down to whole seconds: an end at 1999 ms shows as 1, up to 999 ms before the lock
  // really ends.
  const int64_t ends = lock->endMs / 1000;
  return json{{"kind", "fleet"},
              {"ip", ip},
              {"server", lock->server},
              {"attempts", r.Count(nowMs, limits)},
              {"ends_at", ends},
              {"ends_at_text", TimeText(ends)},
              {"message", CauseMessage(CauseOf(CauseId::kFleetIPLock), "", ip)}};
}

namespace {

// How long a listing waits for the one running before it.
constexpr auto kListingWait = std::chrono::seconds(3);
// Records a piece of a streamed listing reads at most: a few hundred KB of JSON.
constexpr size_t kStreamPageRecords = 512;

// Bytes that are not UTF-8, as a stored user name may hold, become the replacement character; the
// default handler would throw. The text is compact and on one line.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// Hexadecimal lets a key of any bytes travel in a URL query without escaping: "user" becomes
// "75736572".
std::string CursorOf(std::string_view key) {
  return text::Hex(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

std::optional<std::string> CursorKey(std::string_view cursor) {
  std::string key(cursor.size() / 2, '\0');
  // An empty cursor is refused because an empty `after` means "from the first". Odd lengths are
  // refused before decoding, as the buffer holds only size / 2 bytes.
  if (cursor.empty() || cursor.size() % 2 != 0 ||
      !text::DecodeHex(cursor, std::span(reinterpret_cast<uint8_t*>(key.data()), key.size()))) {
    return std::nullopt;
  }
  return key;
}

Result<std::unique_ptr<Admin::LockListing>> Admin::ListLocks(std::string_view user,
                                                             std::string_view ip,
                                                             std::string_view after) {
  Database::WalkScope scope;
  scope.after = std::string(after);
  // Where the key forms allow it, only the keys asked for are read: an address's own key and
  // its pairs lie together, a user's keys are told by their form before their values are
  // decoded.
  if (!ip.empty()) {
    const std::string key(ip);
    const std::string fleetKey = FleetRecordKey(*ctx_.cfg, ip);
    // Fleet records sort after every address.
    scope.ranges = {{key, key + '\0'}, {key + "/", key + "0"}, {fleetKey, fleetKey + '\0'}};
  }
  if (!user.empty()) {
    // Neither an address nor a key's user part holds a "/": a pair's user part follows the
    // first one.
    scope.keep = [own = UserKey(user), pair = UserIPKey("", user),
                  autowhitelist = AutowhitelistKey("", user)](std::string_view key) {
      const size_t slash = key.find('/');
      if (slash == std::string_view::npos) return key == own;
      key.remove_prefix(slash);
      return key == pair || key == autowhitelist;
    };
  }
  auto walk = ctx_.db->Walk(std::move(scope), kListingWait);
  // The error is passed on with its kind, by which the HTTP front tells a busy walk (503) from
  // other failures (500).
  if (!walk) return Fail(walk.error());
  // After the wait, so that a lock that ended meanwhile is not listed.
  const int64_t now = ctx_.clock->UnixSeconds();
  // The constructor is private and open to Admin as a friend; make_unique could not call it.
  return std::unique_ptr<LockListing>(
      new LockListing(*this, std::string(user), std::string(ip), now, std::move(*walk)));
}

Admin::LockListing::LockListing(const Admin& admin, std::string user, std::string ip, int64_t now,
                                std::unique_ptr<Database::RecordWalk> walk)
    : admin_(admin),
      user_(std::move(user)),
      ip_(std::move(ip)),
      now_(now),
      walk_(std::move(walk)) {}

// `max` bounds the records read, not the locks emitted: a page may emit nothing and still return
// true. The last page's locks are emitted in the same call that returns false.
Result<bool> Admin::LockListing::next(
    size_t max, const std::function<void(const std::string& key, const json&)>& emit) {
  page_.clear();
  auto more = walk_->Next(page_, max);
  if (!more) return Fail(more.error());
  for (const Database::StoredRecord& stored : page_) {
    if (stored.fleet) {
      const std::string_view ip = std::string_view(stored.key).substr(kFleetRecordPrefix.size());
      // A fleet lock is of an address and belongs to no user, so asking for a user leaves it out.
      if (!user_.empty()) continue;
      json entry = admin_.fleetLockEntry(ip, *stored.fleet, now_);
      if (!entry.is_null()) emit(stored.key, entry);
      continue;
    }
    // A lock ending exactly at now_ is still in force, as in removeKeys. Records that only count
    // attempts, with no lock ahead, drop out here.
    if (stored.record.LockExpireAt < now_) continue;
    auto parsed = ParseKey(stored.key);
    if (!parsed) continue;
    // The decoded key has the last word over the narrowing done in ListLocks. With both user and
    // address given only the pair's entries pass, since a user key has no address and an address
    // key no user.
    if (!user_.empty() && parsed->user != user_) continue;
    if (!ip_.empty() && parsed->ip != ip_) continue;
    emit(stored.key, admin_.lockEntry(*parsed, stored.record, now_));
  }
  return *more;
}

Result<bool> Admin::LockListing::Stream(std::string& out) {
  if (!opened_) {
    // Set before the first read, so the opening text is written once even when the first piece
    // holds no lock.
    opened_ = true;
    out += "{\"locks\":[";
  }
  auto more = next(kStreamPageRecords, [&](const std::string&, const json& entry) {
    // listed_ lives across pieces, so the first lock of a later piece also gets its comma.
    if (listed_++ > 0) out += ',';
    out += Dump(entry);
  });
  // Text already handed out cannot be taken back: after a failure the JSON stays without its
  // closing bracket.
  if (!more) return Fail(more.error());
  // "}}" is fmt's escape for one brace: with now_ = 100 this writes ],"now":100} and a line end.
  if (!*more) out += fmt::format("],\"now\":{}}}\n", now_);
  return *more;
}

// `limit` must be at least 1: with 0 nothing is read and the cursor would name no key. The HTTP
// front calls this only with a positive limit.
Result<json> Admin::LockListing::Page(size_t limit) {
  json locks = json::array();
  std::string last;
  bool more = true;
  while (more && locks.size() < limit) {
    // Each record yields at most one lock, so asking for no more records than there is room left
    // keeps the page within `limit`. If the first 100 records of a limit of 100 yield 30 locks,
    // the next read takes at most 70.
    auto r = next(limit - locks.size(), [&](const std::string& key, const json& entry) {
      locks.push_back(entry);
      last = key;
    });
    if (!r) return Fail(r.error());
    more = *r;
  }
  json page = {{"now", now_}, {"locks", std::move(locks)}};
  // Built from the last key listed, not the last one read. More records do not promise more locks,
  // so the page after this cursor may be empty.
  if (more) page["cursor"] = CursorOf(last);
  return page;
}

namespace {

// The steps an explanation lists, in the order the check takes them.
class ExplainSteps {
 public:
  void Add(std::string_view name, std::string_view result, json detail = {}) {
    json s = {{"step", name}, {"result", result}};
    // A null detail, the default, is left out; an empty array is not null and is shown.
    if (!detail.is_null()) s["detail"] = std::move(detail);
    steps_.push_back(std::move(s));
  }
  // Moves the steps out, so it is called once, after the last Add.
  json Take() { return std::move(steps_); }

 private:
  json steps_ = json::array();
};

void AddLockSteps(ExplainSteps& steps, const Config& cfg, const LockReport& report) {
  if (!cfg.UserIPLock.IsAutowhitelistEnabled()) {
    steps.Add("autowhitelist", "off");
  } else if (report.autowhitelisted) {
    steps.Add(
        "autowhitelist",
        fmt::format("in force until {}: no lock applies", TimeText(report.autowhitelistUntil)),
        json{{"ends_at", report.autowhitelistUntil}});
    // An autowhitelist in force ends the walk: neither the lock kinds nor the fleet get a step.
    return;
  } else {
    steps.Add("autowhitelist", "none");
  }
  for (size_t i = 0; i < kLockKindCount; ++i) {
    const LockKind& kind = kLockKinds[i];
    // report.kinds runs parallel to kLockKinds, so one index must serve both.
    const LockReport::Kind& k = report.kinds[i];
    std::string result;
    json detail;
    // The order of these tests matters: a lock that is switched off shows as "off" even when there
    // was no address to check, and a whitelisted one is never shown as locked.
    if (!kind.settings(cfg).IsEnabled()) {
      result = "off";
    } else if (!k.looked) {
      result = "not checked (no address)";
    } else if (k.whitelisted) {
      result = kind.whitelist == ListFile::kUsers ? "whitelisted by the users file"
                                                  : "whitelisted by the user-IP file";
    } else if (k.locked) {
      result = fmt::format("locked until {}", TimeText(k.lockExpireAt));
      detail = json{{"ends_at", k.lockExpireAt}};
    } else {
      result = "not locked";
    }
    steps.Add(kind.name, result, std::move(detail));
  }
  // With the fleet off the walk is as it always was.
  if (cfg.FleetNatsUrls.empty()) return;
  const Cause& fleetCause = CauseOf(CauseId::kFleetIPLock);
  if (!report.fleetLooked) {
    steps.Add(fleetCause.name, "not checked (no address, or the fleet did not start)");
  } else if (report.fleetLock) {
    const int64_t ends = report.fleetLock->endMs / 1000;
    const std::string from = report.fleetLock->server.empty()
                                 ? std::string("counted across the fleet")
                                 : "started by server " + report.fleetLock->server;
    steps.Add(fleetCause.name, fmt::format("locked until {} ({})", TimeText(ends), from),
              json{{"ends_at", ends}, {"server", report.fleetLock->server}});
  } else {
    steps.Add(fleetCause.name, "not locked");
  }
}

// The answer, cause and message a module check gives for `d`.
void AddAnswer(json& j, const Decision& d) {
  switch (d.verdict) {
    case Verdict::kAllow:
      j["answer"] = kActionOK;
      break;
    case Verdict::kRefuse:
      j["answer"] = kActionBlocked;
      // A refusal must carry a cause, which is read here without a test.
      j["cause"] = d.cause->name;
      j["message"] = d.message;
      break;
    case Verdict::kInternalError:
      j["answer"] = kActionFailure;
      // The fixed text a module would get; what went wrong stands in the steps instead.
      j["message"] = kMessageInternalError;
      break;
  }
}

}  // namespace

Result<json> Admin::Explain(std::string_view user, std::string_view host) {
  // Without a converter the host is taken as it stands. An empty address is allowed and shows in
  // the steps as "no address".
  const std::string ip = ctx_.toIP ? ctx_.toIP(host) : std::string(host);
  ExplainSources sources(ctx_);
  Decision d = Decide(kModulePath, sources, ip, user);
  const Config& cfg = *ctx_.cfg;

  ExplainSteps steps;
  // The outer optional tells whether the question was asked at all, the Result inside it whether
  // it was answered, and the innermost value is the answer. A question that was never asked gets
  // no step.
  if (d.iplist) {
    if (!*d.iplist) {
      steps.Add("ip list", "error: decided as not white", d.iplist->error().message());
    } else {
      steps.Add("ip list", **d.iplist ? "white: allowed without further checks" : "not white");
    }
  }
  if (d.locks) {
    if (!*d.locks) {
      steps.Add("locks", "error: answered as an internal error", d.locks->error().message());
    } else {
      AddLockSteps(steps, cfg, **d.locks);
    }
  }
  // Unlike the two above, this step is always listed. An address that was never looked up was
  // settled by something earlier, hence "outranked".
  if (cfg.RBLTimeout <= 0) {
    steps.Add("blocklist", "off");
  } else if (!d.blocklist) {
    steps.Add("blocklist", ip.empty() ? "not asked (no address)" : "not asked (outranked)");
  } else {
    json zones = json::array();
    for (const RBLZoneResult& z : sources.zones) zones.push_back(ZoneJson(z));
    bool listed = d.blocklist->has_value() && (*d.blocklist)->listed;
    steps.Add("blocklist", listed ? "listed" : "not listed", std::move(zones));
  }

  json j = {{"user", user}, {"host", host}, {"ip", ip}, {"steps", steps.Take()}};
  AddAnswer(j, d);
  return j;
}

Result<json> Admin::Unlock(std::string_view user, std::string_view ip, uid_t peerUid) {
  if (user.empty() && ip.empty()) return Fail(Error("unlock needs a user, an address or both"));
  std::vector<std::string> keys;
  if (!user.empty() && !ip.empty()) {
    keys.push_back(UserIPKey(ip, user));
  } else {
    keys.push_back(user.empty() ? IPKey(ip) : UserKey(user));
    auto pairs = ctx_.db->Records([&](std::string_view key) {
      return key.find('/') != std::string_view::npos &&
             (ip.empty() || key.starts_with(std::string(ip) + "/"));
    });
    if (!pairs) return Fail(pairs.error());
    for (const auto& stored : *pairs) {
      auto parsed = ParseKey(stored.key);
      // Autowhitelist keys hold a slash as well and pass the filter above; this test keeps them
      // from being removed.
      if (!parsed || parsed->kind != KeyKind::kUserIP) continue;
      if (!user.empty() && parsed->user != user) continue;
      keys.push_back(stored.key);
    }
  }
  return removeKeys(keys, peerUid);
}

Result<json> Admin::UnlockAutowhitelist(std::string_view user, std::string_view ip, uid_t peerUid) {
  if (user.empty() || ip.empty()) return Fail(Error("an autowhitelist is a user's at an address"));
  const std::string key = AutowhitelistKey(ip, user);
  // The span points at the local `key`, which lives until the call returns.
  return removeKeys(std::span(&key, 1), peerUid);
}

Result<json> Admin::removeKeys(std::span<const std::string> keys, uid_t peerUid) {
  auto removed = ctx_.db->RemoveKeys(keys);
  if (!removed) return Fail(removed.error());
  const int64_t now = ctx_.clock->UnixSeconds();
  json list = json::array();
  for (const auto& stored : *removed) {
    auto parsed = ParseKey(stored.key);
    if (!parsed) continue;
    json entry = lockEntry(*parsed, stored.record, now);
    // Tells a lock that was cut short from one that had already ended or a mere count of attempts,
    // which "ends_at" alone leaves to the reader to work out.
    entry["locked"] = stored.record.LockExpireAt >= now;
    log::Info("unlock", {{"key", stored.key},
                         {"kind", std::string(KeyKindName(parsed->kind))},
                         {"attempts", static_cast<int64_t>(CountingAttempts(stored.record, now))},
                         {"lock_expire_at", stored.record.LockExpireAt},
                         {"peer_uid", static_cast<int64_t>(peerUid)}});
    list.push_back(std::move(entry));
  }
  return json{{"removed", std::move(list)}};
}

Result<json> Admin::FleetUnlock(std::string_view ip, uid_t peerUid) {
  if (ctx_.fleet == nullptr || ctx_.db == nullptr) return Fail(Error("the fleet is off"));
  const fleet::AdminKey* signer = ctx_.fleet->signingKey();
  if (auto s = ctx_.db->FleetUnlock(ip, signer); !s) return Fail(s.error());
  // Logged only after the store has taken the unlock; a failure has returned above.
  log::Info("unlock", {{"key", std::string(ip)},
                       {"kind", "fleet"},
                       {"signed", signer != nullptr},
                       {"peer_uid", static_cast<int64_t>(peerUid)}});
  return json{{"sent", true}, {"signed", signer != nullptr}};
}

}  // namespace qv::agent
