// Admin: the administrator's operations on a serving generation — its status, the locks in
// force, the explanation of what a check would answer, and unlocking — as JSON values. Pure
// logic over the generation's parts; the admin socket's HTTP front (Handle) routes to it. The
// operations read the store from snapshots and record nothing, except Unlock, which deletes
// the keys it names. Safe from any number of threads as long as the parts it borrows are.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/admin/metrics.h"
#include "agent/config.h"
#include "agent/decision/rbl.h"
#include "agent/fleet/service.h"
#include "agent/store/database.h"
#include "platform/clock/clock.h"
#include "platform/error/result.h"

namespace qv::agent {

class Stats;
namespace sentryhook {
class SentryHook;
}

// What the operations read. Borrowed parts must outlive the Admin; null ones are reported
// as absent.
struct AdminContext {
  const Config* cfg = nullptr;
  std::string configPath;
  Database* db = nullptr;
  const Clock* clock = &RealClock();
  std::chrono::system_clock::time_point processStart, generationStart;
  std::string iplistSocket;
  std::chrono::milliseconds iplistTimeout{1000};
  const RBLCheckStats* rblStats = nullptr;  // null while blocklists are off
  Stats* stats = nullptr;
  const sentryhook::SentryHook* sentryHook = nullptr;
  std::function<size_t()> connectionsOpen;
  // Turns a host given to explain into the client address a check would use.
  std::function<std::string(std::string_view)> toIP;
  // The fleet's link; null while the fleet is off.
  const fleet::FleetService* fleet = nullptr;
};

class Admin {
 public:
  explicit Admin(AdminContext ctx) : ctx_(std::move(ctx)) {}

  // Version, uptime, configuration, store, connections, the shared key's origin and whether
  // the outside parties answer. Asks the IP-list daemon and the name server once each.
  nlohmann::json Status();
  // Every lock and autowhitelist in force, optionally only those of `user` and/or `ip`, in key
  // order after the key `after` (empty: from the first), read from one snapshot of the store a
  // page at a time. One listing runs at a time: this one waits a few seconds for the running
  // one to end, then fails with kind kWalkBusy.
  class LockListing;
  Result<std::unique_ptr<LockListing>> ListLocks(std::string_view user, std::string_view ip,
                                                 std::string_view after = {});
  // What a module "check" of `user` from `host` would answer now, and each step that led
  // there. Records nothing and asks the blocklist zones without the cache.
  Result<nlohmann::json> Explain(std::string_view user, std::string_view host);
  // Clears the counters and locks of `user` (its user key and every user-IP key of it), of
  // `ip` (its IP key and every user-IP key at it), or of the pair when both are given (its
  // user-IP key). Autowhitelists are neither granted nor removed. Logs each removed key at
  // info level with `peerUid`.
  Result<nlohmann::json> Unlock(std::string_view user, std::string_view ip, uid_t peerUid);
  // Removes the autowhitelist of the pair, so that its failures lock it again; its counters
  // stay. Logged as Unlock logs.
  Result<nlohmann::json> UnlockAutowhitelist(std::string_view user, std::string_view ip,
                                             uid_t peerUid);
  // Ends the fleet's state of `ip` here and sends the unlock to every server, signed with the
  // admin key when this server holds its private half (then the others end their own IP locks
  // of it too). Logged with `peerUid`.
  Result<nlohmann::json> FleetUnlock(std::string_view ip, uid_t peerUid);

 private:
  // Deletes `keys` and gives, and logs, what they held.
  Result<nlohmann::json> removeKeys(std::span<const std::string> keys, uid_t peerUid);
  nlohmann::json lockEntry(const ParsedKey& key, const Record& r, int64_t now) const;
  // A fleet lock in force of the address `ip` (kind "fleet", with the server it came from).
  nlohmann::json fleetLockEntry(std::string_view ip, const fleet::FleetRecord& r,
                                int64_t now) const;
  // The sections of Status.
  nlohmann::json storeStatus() const;
  nlohmann::json sharedKeyStatus() const;
  nlohmann::json iplistStatus() const;
  nlohmann::json blocklistStatus() const;
  nlohmann::json statisticsStatus() const;
  nlohmann::json errorReportingStatus() const;
  // Present while fleet_nats_url is set.
  nlohmann::json fleetStatus() const;

  const AdminContext ctx_;
};

// A listing of locks in force, written as JSON piece by piece so that a store of any size is
// listed in bounded memory. Used by one thread at a time; it must not outlive its Admin.
class Admin::LockListing {
 public:
  // Appends the next piece of {"locks":[...],"now":N} and a line end to `out`: the members and
  // escapes of the whole listing as one JSON value would have them. False after the last piece.
  Result<bool> Stream(std::string& out);
  // The next page of at most `limit` locks, {"cursor":C,"locks":[...],"now":N}; the cursor, for
  // ListLocks's `after` (as CursorKey decodes it), only when more may follow.
  Result<nlohmann::json> Page(size_t limit);

 private:
  friend class Admin;
  LockListing(const Admin& admin, std::string user, std::string ip, int64_t now,
              std::unique_ptr<Database::RecordWalk> walk);
  // Calls `emit` with each lock in force of the walk's next page of at most `max` records;
  // false after the last page.
  Result<bool> next(size_t max,
                    const std::function<void(const std::string& key, const nlohmann::json&)>& emit);

  const Admin& admin_;
  const std::string user_, ip_;
  const int64_t now_;
  const std::unique_ptr<Database::RecordWalk> walk_;
  std::vector<Database::StoredRecord> page_;  // reused from page to page
  bool opened_ = false;
  size_t listed_ = 0;
};

// A key kind's name, as listings, the log and the metrics show it.
std::string_view KeyKindName(KeyKind k);

// A page's cursor: the hexadecimal of the last key listed. CursorKey decodes it; nullopt for
// text that no cursor has.
std::string CursorOf(std::string_view key);
std::optional<std::string> CursorKey(std::string_view cursor);

// The admin socket's requests and answers, apart from the transport that carries them.
struct AdminRequest {
  std::string method;
  std::string target;  // path and query, as in the request line
  std::string body;
};
struct AdminResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A body too large to hold, produced piece by piece as http::server::Response's stream is;
  // `body` is then empty.
  std::function<Result<bool>(std::string& out)> stream;
};

// Routes one request: GET /status, /locks[?user=&ip=&limit=&cursor=], /explain?user=&ip=,
// /metrics and POST /unlock with the JSON body {"user":..,"ip":..} (with "autowhitelist":true,
// the pair's autowhitelist instead). /locks streams the whole listing, or with `limit` answers
// one page and the cursor of the next; while another listing runs it gets 503 with Retry-After.
// Only root and the daemon's own user (`self`) are served; any other peer gets 403. `metrics`
// may be null (404 for /metrics).
AdminResponse Handle(Admin& admin, Metrics* metrics, const AdminRequest& req, uid_t peerUid,
                     uid_t self);

}  // namespace qv::agent
