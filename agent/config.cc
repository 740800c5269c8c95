/*
 * Turns an INI file and its drop-ins into a Config by walking one table, kKeys, whose entries hold
 * a key's type, default, bounds, help and setter. ConfigLoad has readKey produce a ConfigValue,
 * falling back to the default and recording a ConfigProblem for an unusable value, and passes it
 * to the setter. Table order matters, because standalone changes the defaults of later keys. After
 * the table, checkKeys reports keys without effect and checkFleet may switch the fleet off; both
 * add problems rather than fail, so only an unloadable file fails the load. The same table feeds
 * the default Config and the example file.
 */
#include "agent/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>

#include "agent/fleet/server_id.h"
#include "agent/fleet/settings.h"
#include "platform/file/file.h"
#include "platform/ini/ini.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "qv/build_config.h"

namespace qv::agent {

// What a setter receives. The key's type decides which member carries the value: text for kText,
// list for kList, number for kInteger, on for kSwitch. For numbers and switches, text still holds
// the default's text even when the file sets another value, so a setter of those types must not
// read it.
struct ConfigValue {
  std::string text;
  // Already parsed and within the key's bounds, but still in the unit of the file: setters of
  // minute keys multiply by 60 themselves.
  int64_t number = 0;
  bool on = false;
  // Filled from the file alone. defaultValue leaves it empty even for a list key with a default,
  // so such a key's setter has to supply that default, as the one of rbl does with orDefault.
  std::vector<std::string> list;
  std::string where;  // of the key's line, or the file when the key is not set
  // Where a setter reports trouble it meets itself, as loadKeyFile does. Set by readKey and null
  // in a value straight from defaultValue, so a setter that uses it must not be run by the Config
  // constructor.
  std::vector<ConfigProblem>* problems = nullptr;
};

namespace {

using Type = ConfigKey::Type;

// Upper bound of the keys given in minutes, whose setters store seconds: 9999999 * 60 = 599999940,
// which still fits a signed 32-bit number. Raising the bound means checking that product against
// whatever holds it.
constexpr int64_t kMaxMinutes = 9999999;
// Shared by the user, address, user-and-address and fleet locks. A larger number in the file is
// not clamped to 100 but replaced by the key's default, with a problem recorded.
constexpr int64_t kMaxAttempts = 100;

// Adds the port by looking for a colon and nothing else: with port "53", "ns1" becomes "ns1:53"
// while "ns1:5353" stays as it is. The text is not checked to be a host or a port here.
std::string loadHostPort(std::string text, std::string_view port) {
  if (text.find(':') == std::string::npos) text += ":" + std::string(port);
  return text;
}

// A key file is a few dozen bytes; anything near this is not one.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// Runs inside the setter of shared_key_file, so loading a configuration also reads this file. It
// cannot fail the load: whatever goes wrong adds a problem and yields the fallback.
// readableByOthers is assigned only after a usable key was read; on the fallback paths the
// caller's value stays untouched.
Secret loadKeyFile(const std::string& path, std::string_view fallback, const ConfigValue& v,
                   bool& readableByOthers) {
  // Records the error and returns the fallback in one go, so that a failing step can simply return
  // its result. The problem carries the message twice: once prefixed with the key's name, once
  // bare for the log.
  auto problem = [&](const Error& err) {
    std::string msg = fmt::format("Key file {} read error (default value used): {}", path, err);
    v.problems->push_back(
        {v.where, "shared_key_file: " + msg, msg, {{"error", err}, {"filename", path}}});
    return Secret(fallback);
  };
  // Opened without blocking and only as a regular file: a FIFO or a device (/dev/zero) is an
  // error like a missing file.
  file::ReadOptions opts;
  // Bounds the memory spent on a wrong path, for instance one that points at a large log file.
  opts.maxBytes = kMaxKeyFileBytes;
  Result<file::OpenFile> opened = file::OpenRegular(AT_FDCWD, path, opts);
  if (!opened) return problem(opened.error());
  // A key read only in part must not become the key: any read error takes the fallback.
  opts.name = path;
  // Reads from the descriptor opened above instead of opening the path again, so the file that
  // passed the regular-file check is the one whose content becomes the key.
  Result<Secret> read = file::ReadSecretFrom(opened->fd(), opts);
  if (!read) return problem(read.error());
  // The trimmed content is a view into the Secret just read and is valid only as long as that
  // lives. Trimming lets a key file end in a newline, as most editors write it, without changing
  // the key.
  std::string_view content = text::TrimAsciiSpace(*read);
  // Tested after trimming, so a file of nothing but blanks and newlines counts as empty too and
  // does not produce an empty signing key.
  if (content.empty()) return problem(Error("empty"));
  // Whoever reads the key signs requests as the modules do.
  const mode_t mode = opened->Stat().st_mode;
  // Looks at the read bit for others alone: mode 0644 gives the warning, 0640 and 0600 do not. The
  // mode comes from the opened file, so it describes the file the key was read from even if the
  // path is replaced meanwhile.
  readableByOthers = (mode & S_IROTH) != 0;
  if (readableByOthers) {
    std::string msg = fmt::format(
        "Key file {} is readable by others (mode {:04o}): any local user can sign module "
        "requests; make it root's only (chmod 0600 {})",
        path, mode & 07777, path);
    // A warning and no more: the key from the file is still used, because switching to the
    // fallback would break the modules that sign with this key.
    v.problems->push_back({v.where, "shared_key_file: " + msg, msg, {{"filename", path}}});
  }
  return Secret(content);
}

// Replaces an empty list with one element holding def as it stands. Nothing splits def at commas,
// so it has to be a single entry.
std::vector<std::string> orDefault(std::vector<std::string> list, std::string_view def) {
  if (list.empty()) list = {std::string(def)};
  return list;
}

// The group names are headings of the example file. ConfigExample prints one whenever the group
// differs from that of the key before, so keys of a group must stay next to each other in kKeys or
// their heading appears twice.
constexpr std::string_view kStandalone = "A server outside the suite";
constexpr std::string_view kLogging = "Logging and error reporting";
constexpr std::string_view kStore = "Lock database and module socket";
constexpr std::string_view kStats = "Statistics";
constexpr std::string_view kRbl = "DNS blocklists";
constexpr std::string_view kUser =
    "User lock: a user is locked after ATTEMPTS distinct failed passwords within MINUTES";
constexpr std::string_view kIP =
    "Address lock: an address is locked after ATTEMPTS distinct failed passwords within MINUTES";
constexpr std::string_view kUserIP =
    "User-and-address lock, and the autowhitelist after a successful log-in";
constexpr std::string_view kFtp = "FTP authentication relay (cPanel)";
constexpr std::string_view kProcess = "Process";
constexpr std::string_view kAdmin = "Administration";
constexpr std::string_view kDovecot = "Dovecot authentication policy";
constexpr std::string_view kFleet =
    "Fleet: servers share the attempts and locks of addresses through a NATS JetStream cluster";

// The keys; the order is the reading order (and that of the example file).
const std::array kKeys = {
    // Read first: it changes the defaults of the keys below.
    ConfigKey{"standalone", Type::kSwitch, "off", ConfigKey::kNoMin, ConfigKey::kNoMax, kStandalone,
              "On for a server outside the suite: statistics (send_stats), error reporting "
              "(sentry), the own-address look-up (own_ip_lookup) and blocklist checks "
              "(RBL_timeout) then default to off; any of them set in the file or a drop-in still "
              "wins",
              "", [](Config& c, const ConfigValue& v) { c.Standalone = v.on; }},
    ConfigKey{"log", Type::kText, "", ConfigKey::kNoMin, ConfigKey::kNoMax, kLogging,
              "Log file, written down to trace level while set. Empty: entries of info level "
              "and above go to standard error (the journal under systemd)",
              "", [](Config& c, const ConfigValue& v) { c.LogFilename = v.text; }},
    ConfigKey{"sentry", Type::kText, build::kSentryDsn, ConfigKey::kNoMin, ConfigKey::kNoMax,
              kLogging,
              "Error reporting to the built-in endpoint. Exactly \"off\" disables it; any other "
              "value leaves it on and is not otherwise used. Off by default with standalone = on",
              "QV_SENTRY_DSN", [](Config& c, const ConfigValue& v) { c.Sentry = v.text; }},
    ConfigKey{
        "own_ip_lookup", Type::kSwitch, "on", ConfigKey::kNoMin, ConfigKey::kNoMax, kLogging,
        "Ask the own-address service for the server's public address once, when error "
        "reporting is set up, to tag the reports with it. Off by default with standalone = on",
        "", [](Config& c, const ConfigValue& v) { c.OwnIpLookup = v.on; }},
    ConfigKey{"mod_db_path", Type::kText, "/opt/qzx_pam_zentrok/db", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kStore,
              "Directory of the lock database; the store lives in its sub-directory \"leveldb\"",
              "", [](Config& c, const ConfigValue& v) { c.Database = v.text; }},
    ConfigKey{"store_outage_max_keys", Type::kInteger, "100000", 1, 10000000, kStore,
              "Keys whose failures and successes are kept in memory while the lock database "
              "cannot be written (a full or read-only file system), to be written once it can. "
              "Past it, the key recorded longest ago is dropped",
              "", [](Config& c, const ConfigValue& v) { c.StoreOutageMaxKeys = v.number; }},
    ConfigKey{"socket", Type::kText, "/opt/qzx_pam_zentrok/pam_quorvane.sock", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kStore,
              "Module socket for the PAM and Dovecot modules. Under socket activation it must be "
              "the first ListenStream= of quorvane-pam.socket",
              "", [](Config& c, const ConfigValue& v) { c.Socket = v.text; }},
    ConfigKey{"module_in_timeout", Type::kInteger, "5", ConfigKey::kNoMin, ConfigKey::kNoMax,
              kStore, "Time limit for reading a module request, seconds (0 or less: no limit)", "",
              [](Config& c, const ConfigValue& v) { c.ModuleInTimeout = v.number; }},
    ConfigKey{"shared_key_file", Type::kText, "/opt/qzx_pam_zentrok/key", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kStore,
              "File holding the key that signs module requests; white space around it is "
              "ignored. When it cannot be read or is empty, the built-in fallback key is used "
              "after a warning",
              "",
              [](Config& c, const ConfigValue& v) {
                // The one setter that does file work and can add problems, which is why it needs
                // v.problems and v.where. It fills two members at once: the key as the return
                // value and the readable-by-others flag through the reference.
                c.SharedKey =
                    loadKeyFile(v.text, build::kFallbackSharedKey, v, c.SharedKeyReadableByOthers);
              }},
    ConfigKey{
        "send_stats", Type::kSwitch, "on", ConfigKey::kNoMin, ConfigKey::kNoMax, kStats,
        "Send aggregated log-in events to the statistics API. Off by default with standalone = on",
        "", [](Config& c, const ConfigValue& v) { c.SendStats = v.on; }},
    ConfigKey{"send_stats_success_agg_time", Type::kInteger, "1800", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kStats, "Aggregation window of successful log-ins, seconds", "",
              [](Config& c, const ConfigValue& v) { c.SendStatsSuccessfulAggTime = v.number; }},
    ConfigKey{"send_stats_unsuccess_agg_time", Type::kInteger, "60", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kStats, "Aggregation window of failed log-ins, seconds", "",
              [](Config& c, const ConfigValue& v) { c.SendStatsUnsuccessfulAggTime = v.number; }},
    ConfigKey{"RBL_nameserver", Type::kText, build::kRblNameserver, ConfigKey::kNoMin,
              ConfigKey::kNoMax, kRbl,
              "Name server asked for blocklist look-ups, host:port (\":53\" is added when the "
              "value has no colon)",
              "QV_RBL_NAMESERVER",
              [](Config& c, const ConfigValue& v) { c.ResolvConf = loadHostPort(v.text, "53"); }},
    ConfigKey{"rbl", Type::kList, build::kRblZone, ConfigKey::kNoMin, ConfigKey::kNoMax, kRbl,
              "Blocklist zones, separated by commas. Empty: the default zone", "QV_RBL_ZONE",
              [](Config& c, const ConfigValue& v) { c.RBL = orDefault(v.list, build::kRblZone); }},
    ConfigKey{"RBL_timeout", Type::kInteger, "1", ConfigKey::kNoMin, ConfigKey::kNoMax, kRbl,
              "Time limit of one blocklist look-up, seconds. 0 or less switches blocklist checks "
              "off; 0 by default with standalone = on",
              "", [](Config& c, const ConfigValue& v) { c.RBLTimeout = v.number; }},
    ConfigKey{"RBL_cache_ttl", Type::kInteger, "600", ConfigKey::kNoMin, ConfigKey::kNoMax, kRbl,
              "Lifetime of a cached \"listed\" answer, seconds", "",
              [](Config& c, const ConfigValue& v) { c.RBLCacheTTL = v.number; }},
    ConfigKey{"RBL_cache_size", Type::kInteger, "65535", ConfigKey::kNoMin, ConfigKey::kNoMax, kRbl,
              "Number of addresses the blocklist cache holds", "",
              [](Config& c, const ConfigValue& v) { c.RBLCacheSize = v.number; }},
    ConfigKey{"RBL_refusal_is_listing", Type::kSwitch, "off", ConfigKey::kNoMin, ConfigKey::kNoMax,
              kRbl,
              "Take answers in 127.255.255.0/24 (the blocklist refused the query or rate-limits "
              "it) as listings. Off: they count as look-up errors and refuse no one",
              "", [](Config& c, const ConfigValue& v) { c.RBLRefusalIsListing = v.on; }},
    ConfigKey{"USER_LOCK_TIMEOUT", Type::kInteger, "5", 0, kMaxMinutes, kUser,
              "How long a user lock lasts, minutes; 0 switches the user lock off", "",
              [](Config& c, const ConfigValue& v) { c.UserLock.Timeout = v.number * 60; }},
    ConfigKey{"USER_LOCK_ATTEMPTS", Type::kInteger, "10", 0, kMaxAttempts, kUser,
              "Distinct failed passwords that lock a user; 0 switches the user lock off", "",
              [](Config& c, const ConfigValue& v) { c.UserLock.Attempts = v.number; }},
    ConfigKey{"USER_LOCK_MINUTES", Type::kInteger, "5", 0, kMaxMinutes, kUser,
              "Window in which failed passwords of a user count, minutes", "",
              [](Config& c, const ConfigValue& v) { c.UserLock.Period = v.number * 60; }},
    ConfigKey{"whitelisted_users_path", Type::kText, "/var/qzx_pam_zentrok/users/users.txt",
              ConfigKey::kNoMin, ConfigKey::kNoMax, kUser, "User names never locked, one per line",
              "", [](Config& c, const ConfigValue& v) { c.UserLock.WhitelistFileName = v.text; }},
    ConfigKey{"IP_LOCK_TIMEOUT", Type::kInteger, "5", 0, kMaxMinutes, kIP,
              "How long an address lock lasts, minutes; 0 switches the address lock off", "",
              [](Config& c, const ConfigValue& v) { c.IPLock.Timeout = v.number * 60; }},
    ConfigKey{"IP_LOCK_ATTEMPTS", Type::kInteger, "10", 0, kMaxAttempts, kIP,
              "Distinct failed passwords that lock an address; 0 switches the address lock off", "",
              [](Config& c, const ConfigValue& v) { c.IPLock.Attempts = v.number; }},
    ConfigKey{"IP_LOCK_MINUTES", Type::kInteger, "5", 0, kMaxMinutes, kIP,
              "Window in which failed passwords from an address count, minutes", "",
              [](Config& c, const ConfigValue& v) { c.IPLock.Period = v.number * 60; }},
    ConfigKey{"IP_LOCK_IPV6_PREFIX", Type::kInteger, "0", 0, 128, kIP,
              "Count and lock IPv6 addresses per network of this prefix length (64: a /64, "
              "inside which an attacker changes addresses for free); 0: each address on its own. "
              "User-and-address locks and whitelists keep whole addresses",
              "", [](Config& c, const ConfigValue& v) { c.IPLockIPv6Prefix = v.number; }},
    ConfigKey{"USER_IP_LOCK_TIMEOUT", Type::kInteger, "5", 0, kMaxMinutes, kUserIP,
              "How long a user-and-address lock lasts, minutes; 0 switches it off", "",
              [](Config& c, const ConfigValue& v) { c.UserIPLock.Timeout = v.number * 60; }},
    ConfigKey{"USER_IP_LOCK_ATTEMPTS", Type::kInteger, "10", 0, kMaxAttempts, kUserIP,
              "Distinct failed passwords that lock a user at one address; 0 switches it off", "",
              [](Config& c, const ConfigValue& v) { c.UserIPLock.Attempts = v.number; }},
    ConfigKey{"USER_IP_LOCK_MINUTES", Type::kInteger, "5", 0, kMaxMinutes, kUserIP,
              "Window in which failed passwords of a user at one address count, minutes", "",
              [](Config& c, const ConfigValue& v) { c.UserIPLock.Period = v.number * 60; }},
    ConfigKey{"whitelisted_user_ip_path", Type::kText, "", ConfigKey::kNoMin, ConfigKey::kNoMax,
              kUserIP, "Pairs of user and address range never locked. Empty: no such list", "",
              [](Config& c, const ConfigValue& v) { c.UserIPLock.WhitelistFileName = v.text; }},
    ConfigKey{
        "USER_IP_LOCK_AUTOWHITELIST_TIMEOUT", Type::kInteger, "20160", 0, kMaxMinutes, kUserIP,
        "After a successful log-in, the user and address are exempt from all locks for this "
        "long, minutes (20160: 14 days); 0 switches the autowhitelist off",
        "",
        [](Config& c, const ConfigValue& v) { c.UserIPLock.AutowhitelistTimeout = v.number * 60; }},
    ConfigKey{"cpanel_ftp_auth_in_socket", Type::kText, "/var/run/ftpd.quorvane.sock",
              ConfigKey::kNoMin, ConfigKey::kNoMax, kFtp,
              "Socket on which the FTP daemon sends its authentication messages. Under socket "
              "activation it must be the second ListenStream= of quorvane-pam.socket",
              "", [](Config& c, const ConfigValue& v) { c.CPanelFtpAuthInSocket = v.text; }},
    ConfigKey{"cpanel_ftp_auth_in_timeout", Type::kInteger, "5", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kFtp,
              "Time limit for reading an FTP authentication message, seconds (0 or less: no "
              "limit)",
              "", [](Config& c, const ConfigValue& v) { c.CPanelFtpAuthInTimeout = v.number; }},
    ConfigKey{"cpanel_ftp_auth_out_socket", Type::kText, "/var/run/ftpd.sock", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kFtp,
              "The control panel's authentication socket, to which accepted messages are relayed",
              "", [](Config& c, const ConfigValue& v) { c.CPanelFtpAuthOutSocket = v.text; }},
    ConfigKey{"cpanel_ftp_auth_out_timeout", Type::kInteger, "15", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kFtp,
              "Time limit of the relay, seconds. 0 or less: the FTP authentication socket is not "
              "served",
              "", [](Config& c, const ConfigValue& v) { c.CPanelFtpAuthOutTimeout = v.number; }},
    ConfigKey{"idle_timeout", Type::kInteger, "600", ConfigKey::kNoMin, ConfigKey::kNoMax, kProcess,
              "Exit after this many seconds without a connection, under systemd only; socket "
              "activation starts the daemon again on the next connection. 0 or less: never. Not "
              "while dovecot_policy_listen or metrics_listen is set, since nothing would start "
              "it again for Dovecot or a scrape",
              "", [](Config& c, const ConfigValue& v) { c.IdleTimeout = v.number; }},
    ConfigKey{"failure_watchdog_enabled", Type::kSwitch, "on", ConfigKey::kNoMin, ConfigKey::kNoMax,
              kProcess,
              "Count the daemon's own failures (failed starts and stops, fatal errors) across "
              "restarts",
              "", [](Config& c, const ConfigValue& v) { c.FailureWatchdogEnabled = v.on; }},
    // A negative limit means nothing sensible for the watchdog: it falls back to the default
    // with the range warning, like the other bounded keys.
    ConfigKey{"failure_watchdog_limit", Type::kInteger, "10", 0, ConfigKey::kNoMax, kProcess,
              "More failures than this within the period switch the FTP integration off", "",
              [](Config& c, const ConfigValue& v) { c.FailureWatchdogLimit = v.number; }},
    ConfigKey{"failure_watchdog_period", Type::kInteger, "3600", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kProcess, "Period in which failures count, seconds", "",
              [](Config& c, const ConfigValue& v) { c.FailureWatchdogPeriod = v.number; }},
    ConfigKey{"max_connections", Type::kInteger, "4096", 1, 1000000, kProcess,
              "Open connections each socket keeps at most. At the cap, the connection that has "
              "waited longest for a request is closed for the new one (an FTP socket instead "
              "lets new connections wait until one ends)",
              "", [](Config& c, const ConfigValue& v) { c.MaxConnections = v.number; }},
    ConfigKey{"admin_socket", Type::kText, "/run/quorvane-pam/admin.sock", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kAdmin,
              "Admin socket (root only) of quorvane-pam-cli: status, locks, explain, unlock and "
              "metrics. Empty: none",
              "", [](Config& c, const ConfigValue& v) { c.AdminSocket = v.text; }},
    ConfigKey{"metrics_listen", Type::kText, "", ConfigKey::kNoMin, ConfigKey::kNoMax, kAdmin,
              "Loopback host:port serving GET /metrics in the Prometheus text format. Empty: "
              "off. While it is set the daemon does not exit when idle, so that scrapes keep "
              "finding it",
              "", [](Config& c, const ConfigValue& v) { c.MetricsListen = v.text; }},
    ConfigKey{"admin_max_connections", Type::kInteger, "64", 1, 1000000, kAdmin,
              "Open connections the admin socket keeps at most, with the rules of "
              "policy_max_connections",
              "", [](Config& c, const ConfigValue& v) { c.AdminMaxConnections = v.number; }},
    ConfigKey{"metrics_max_connections", Type::kInteger, "64", 1, 1000000, kAdmin,
              "Open connections metrics_listen keeps at most, with the rules of "
              "policy_max_connections",
              "", [](Config& c, const ConfigValue& v) { c.MetricsMaxConnections = v.number; }},
    ConfigKey{"dovecot_policy_listen", Type::kText, "", ConfigKey::kNoMin, ConfigKey::kNoMax,
              kDovecot,
              "Loopback HOST:PORT on which Dovecot's authentication policy is served over HTTP "
              "(Dovecot's auth_policy_server_url points here). Empty: off. Only loopback "
              "addresses are accepted, since the API key and the log-ins cross the connection in "
              "clear",
              "", [](Config& c, const ConfigValue& v) { c.DovecotPolicyListen = v.text; }},
    ConfigKey{"dovecot_policy_key_file", Type::kText, "/etc/pam_zentrok/dovecot-policy.key",
              ConfigKey::kNoMin, ConfigKey::kNoMax, kDovecot,
              "File of the API key that Dovecot sends in auth_policy_server_api_header (as "
              "X-API-Key). It must be readable only by root and the group dovecot (root:dovecot "
              "0640) and hold the key without a line end; otherwise the listener stays off and an "
              "error is logged",
              "", [](Config& c, const ConfigValue& v) { c.DovecotPolicyKeyFile = v.text; }},
    ConfigKey{"policy_max_connections", Type::kInteger, "1024", 1, 1000000, kDovecot,
              "Open connections the Dovecot policy listener keeps at most. A connection must "
              "send a whole request within 5 seconds; at the cap, the one idle the longest "
              "between requests is closed for the new one (one that had a successful answer "
              "only when no other waits). Other sockets are not affected",
              "", [](Config& c, const ConfigValue& v) { c.PolicyMaxConnections = v.number; }},
    ConfigKey{"fleet_nats_url", Type::kList, "", ConfigKey::kNoMin, ConfigKey::kNoMax, kFleet,
              "NATS servers of the fleet's JetStream cluster, nats://HOST:PORT or tls://HOST:PORT "
              "separated by commas. Empty: the fleet is off. Without fleet_nats_ca_file and "
              "fleet_nats_creds_file only loopback servers are taken",
              "", [](Config& c, const ConfigValue& v) { c.FleetNatsUrls = v.list; }},
    ConfigKey{"fleet_server_id", Type::kText, "", ConfigKey::kNoMin, ConfigKey::kNoMax, kFleet,
              "This server's name in the fleet, 1 to 64 of A-Z a-z 0-9 _ -. Empty: a hash of "
              "/etc/machine-id (the machine id itself is never published)",
              "", [](Config& c, const ConfigValue& v) { c.FleetServerId = v.text; }},
    ConfigKey{"fleet_key_file", Type::kText, "/etc/pam_zentrok/fleet.key", ConfigKey::kNoMin,
              ConfigKey::kNoMax, kFleet,
              "File of the key that every server of the fleet signs its messages with, at least "
              "32 bytes (openssl rand -hex 32), root's only (0600)",
              "", [](Config& c, const ConfigValue& v) { c.FleetKeyFile = v.text; }},
    ConfigKey{"fleet_admin_key_file", Type::kText, "", ConfigKey::kNoMin, ConfigKey::kNoMax, kFleet,
              "Ed25519 key of the fleet's administrators in PEM: the public key on the servers, "
              "whose own address locks an unlock --fleet clears only when signed with it; the "
              "private key (root's only) where quorvane-pam-cli signs. Empty: fleet unlocks "
              "clear fleet state only",
              "", [](Config& c, const ConfigValue& v) { c.FleetAdminKeyFile = v.text; }},
    ConfigKey{"fleet_stream", Type::kText, "QV_FLEET", ConfigKey::kNoMin, ConfigKey::kNoMax, kFleet,
              "The JetStream stream of the fleet's messages", "",
              [](Config& c, const ConfigValue& v) { c.FleetStream = v.text; }},
    ConfigKey{"fleet_subject", Type::kText, "qvfleet", ConfigKey::kNoMin, ConfigKey::kNoMax, kFleet,
              "Subject prefix of the fleet's messages: a server publishes on "
              "SUBJECT.SERVER_ID.KIND",
              "", [](Config& c, const ConfigValue& v) { c.FleetSubject = v.text; }},
    ConfigKey{"fleet_replicas", Type::kInteger, "3", 1, 5, kFleet,
              "Replicas of the stream when the daemon creates it", "",
              [](Config& c, const ConfigValue& v) { c.FleetReplicas = v.number; }},
    ConfigKey{"fleet_duplicate_window", Type::kInteger, "120", 1, 86400, kFleet,
              "The stream's duplicate window, seconds: a message sent again within it is stored "
              "once",
              "", [](Config& c, const ConfigValue& v) { c.FleetDuplicateWindow = v.number; }},
    ConfigKey{"fleet_outbox_limit", Type::kInteger, "1000000", 1, 100000000, kFleet,
              "Messages kept for NATS while it cannot be reached; past it the oldest are dropped",
              "", [](Config& c, const ConfigValue& v) { c.FleetOutboxLimit = v.number; }},
    ConfigKey{"fleet_nats_ca_file", Type::kText, "", ConfigKey::kNoMin, ConfigKey::kNoMax, kFleet,
              "CA certificates (PEM) that the NATS servers' certificates are checked against; "
              "set, the connection uses TLS. Empty: no TLS",
              "", [](Config& c, const ConfigValue& v) { c.FleetNatsCaFile = v.text; }},
    ConfigKey{"fleet_nats_creds_file", Type::kText, "", ConfigKey::kNoMin, ConfigKey::kNoMax,
              kFleet,
              "Credentials for NATS, root's only: an NKey .creds file as nsc writes it, or "
              "user:password on one line. Empty: none",
              "", [](Config& c, const ConfigValue& v) { c.FleetNatsCredsFile = v.text; }},
    ConfigKey{"FLEET_IP_LOCK_ATTEMPTS", Type::kInteger, "30", 0, kMaxAttempts, kFleet,
              "Distinct failed passwords across the fleet that lock an address on every server "
              "(each server counts for at most IP_LOCK_ATTEMPTS - 1); 0 switches the fleet lock "
              "off",
              "", [](Config& c, const ConfigValue& v) { c.FleetIPLock.Attempts = v.number; }},
    ConfigKey{"FLEET_IP_LOCK_MINUTES", Type::kInteger, "60", 0, kMaxMinutes, kFleet,
              "Window in which the fleet's failed passwords from an address count, minutes", "",
              [](Config& c, const ConfigValue& v) { c.FleetIPLock.Period = v.number * 60; }},
    ConfigKey{"FLEET_IP_LOCK_TIMEOUT", Type::kInteger, "60", 0, kMaxMinutes, kFleet,
              "How long a fleet lock lasts, and the longest a lock received from another server "
              "holds, minutes; 0 switches the fleet lock off",
              "", [](Config& c, const ConfigValue& v) { c.FleetIPLock.Timeout = v.number * 60; }},
};

// Defaults that replace those of kKeys while standalone is on. The key must match the table's name
// exactly, or the entry has no effect. The value is text parsed by the type of the key, so
// RBL_timeout needs a number here and send_stats a switch word.
constexpr StandaloneDefault kStandaloneDefaults[] = {
    {"send_stats", "off", "statistics"},
    {"sentry", "off", "error reporting"},
    {"own_ip_lookup", "off", "the own-address look-up"},
    {"RBL_timeout", "0", "blocklist checks"},
};

// Gives "FILE:LINE" for a key that was set, naming the drop-in when the value came from one. An
// origin without a file means the key was not set, and then the path of the main file stands in
// without a line.
std::string where(const ini::IniFile::Origin& o, const std::string& path) {
  return o.file.empty() ? path : fmt::format("{}:{}", o.file, o.line);
}

// Edit distance with case ignored, so that a key written in the wrong case is found.
size_t distance(std::string_view a, std::string_view b) {
  // Folds ASCII letters only, by the fixed distance of 32 between 'A' and 'a', so the result does
  // not depend on the process's locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // One row of the edit-distance table is enough: while a character of a is handled, row[j]
  // changes from the cost for the characters before it to the cost including it, always against
  // the first j characters of b.
  std::vector<size_t> row(b.size() + 1);
  // Starting costs for an empty a: reaching the first j characters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the upper-left neighbour before it is overwritten; with a single row it would
    // otherwise be lost once row[0] is set.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old value becomes the upper-left neighbour of the next column, so it must be saved
      // before row[j] is assigned and moved to diag afterwards.
      size_t up = row[j];
      size_t subst = diag + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1);
      // The cheapest of dropping a character of a, inserting one of b, or substituting, which is
      // free for equal letters. "Log" against "log" gives 0, "rbls" against "rbl" gives 1 for the
      // extra letter.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, subst});
      diag = up;
    }
  }
  // The last cell compares both whole strings. With an empty b the row has one cell, and the
  // result is the length of a.
  return row[b.size()];
}

// Matches exactly, including case, so "Log" is not found although "log" exists; checkKeys then
// reports it with "log" as the nearest. The pointer leads into kKeys and must not be freed.
const ConfigKey* findKey(std::string_view name) {
  for (const ConfigKey& k : kKeys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Sets no limit on the distance, so even a name unlike every key gets a suggestion. It serves the
// message only; the value is never applied to the suggested key.
std::string_view nearestKey(std::string_view name) {
  std::string_view best;
  size_t bestDistance = SIZE_MAX;
  for (const ConfigKey& k : kKeys) {
    size_t d = distance(name, k.name);
    // Strictly smaller, so among keys at the same distance the one that comes first in the table
    // wins and the message stays the same from run to run.
    if (d < bestDistance) {
      bestDistance = d;
      best = k.name;
    }
  }
  return best;
}

// Wording of a range for messages and help: 0 and 100 give "0 to 100", a minimum of 0 without a
// maximum gives "0 or more". A key without either bound would print the kNoMin number, so callers
// ask only for keys that have a bound.
std::string bounds(const ConfigKey& k) {
  if (k.max == ConfigKey::kNoMax) return fmt::format("{} or more", k.min);
  if (k.min == ConfigKey::kNoMin) return fmt::format("at most {}", k.max);
  return fmt::format("{} to {}", k.min, k.max);
}

// The key's default, or its standalone one.
std::string_view defaultOf(const ConfigKey& k, bool standalone) {
  // Changes the default and nothing else. A usable value in the file overrides it later in
  // readKey, while an unusable one falls back to the standalone default, not the usual one.
  if (standalone) {
    for (const StandaloneDefault& d : kStandaloneDefaults) {
      if (d.key == k.name) return d.def;
    }
  }
  return k.def;
}

// The key's default as its setter takes it.
ConfigValue defaultValue(const ConfigKey& k, bool standalone = false) {
  ConfigValue v;
  v.text = defaultOf(k, standalone);
  // Dereferenced without a check: the default of an integer key, in kKeys and in
  // kStandaloneDefaults, must be text that ParseInt accepts. An empty default is therefore allowed
  // for texts and lists only.
  if (k.type == Type::kInteger) v.number = *ini::ParseInt(v.text);
  // The same rule for switches: the default must be a word that ParseBool knows.
  if (k.type == Type::kSwitch) v.on = *ini::ParseBool(v.text);
  return v;
}

// Reads one key by its type; a value that is present but unusable takes the default and adds
// a problem.
ConfigValue readKey(const ini::IniFile& f, const ConfigKey& k, const std::string& path,
                    bool standalone, std::vector<ConfigProblem>& problems) {
  // Starts from the complete default, so the branches below only have to act when the file holds a
  // usable value; leaving early or recording a problem keeps the default in place.
  ConfigValue v = defaultValue(k, standalone);
  // A copy, since v.text is assigned in the text branch while the messages and the look-up still
  // need the default's text.
  const std::string def = v.text;
  v.problems = &problems;
  v.where = where(f.OriginOf(k.name), path);
  std::optional<std::string> raw = f.Get(k.name);
  std::string name(k.name);
  switch (k.type) {
    case Type::kText:
      // The default handed over already takes standalone into account: with standalone on, sentry
      // falls back to "off" here and not to the built-in endpoint. Texts are not validated at this
      // point; checkFleet does so for some of the fleet's.
      v.text = f.String(k.name, def);
      break;
    case Type::kList:
      // No default is passed. For fleet_nats_url an empty list is meaningful, since it keeps the
      // fleet off, and rbl gets its default zone in its setter.
      v.list = f.Strings(k.name);
      break;
    case Type::kInteger: {
      // A key written with nothing behind the "=" counts as not set: the default holds and no
      // problem is recorded.
      if (!raw || raw->empty()) break;
      std::optional<int64_t> n = ini::ParseInt(*raw);
      if (!n) {
        // The {:?} format quotes the value and escapes control characters, so a stray byte in the
        // file shows up in the message without breaking the line. The log message is a fixed text,
        // with key and value in the fields.
        problems.push_back(
            {v.where,
             fmt::format("{}: {:?} is not a number; the default {} is used", name, *raw, def),
             "Value in config file is not a number",
             {{"key", name}, {"value", *raw}}});
      } else if (*n < k.min || *n > k.max) {
        // Out-of-range values are not pulled to the nearest bound. USER_LOCK_ATTEMPTS = 500 fails
        // the check against 0 and 100, v.number keeps 10, and the text says "500 is out of range
        // (0 to 100); the default 10 is used".
        problems.push_back({v.where,
                            fmt::format("{}: {} is out of range ({}); the default {} is used", name,
                                        *n, bounds(k), def),
                            fmt::format("Value in config file is out of range {}", *n),
                            {{"key", name}}});
      } else {
        v.number = *n;
      }
      break;
    }
    case Type::kSwitch: {
      // As for integers, an empty value silently means the default, which for the
      // standalone-dependent switches is the one chosen above.
      if (!raw || raw->empty()) break;
      std::optional<bool> b = ini::ParseBool(*raw);
      if (!b) {
        // An unknown word must not quietly count as off: for a switch that defaults to on, such as
        // failure_watchdog_enabled, a typing error would then disable it.
        problems.push_back({v.where,
                            fmt::format("{}: {:?} is not a switch word (on or off); the default "
                                        "{} is used",
                                        name, *raw, def),
                            "Value in config file is not a switch word",
                            {{"key", name}, {"value", *raw}}});
      } else {
        v.on = *b;
      }
      break;
    }
  }
  return v;
}

// Keys the daemon does not know, and keys it does not read because of their section.
void checkKeys(const ini::IniFile& f, const std::string& path,
               std::vector<ConfigProblem>& problems) {
  // Goes through the names found in the file, the reverse of the main loop, which goes through the
  // table and so never notices a name it does not know.
  for (const std::string& key : f.Keys()) {
    if (findKey(key) != nullptr) continue;
    std::string_view nearest = nearestKey(key);
    problems.push_back(
        {where(f.OriginOf(key), path),
         fmt::format("unknown key {:?} (the nearest known key is {:?})", key, nearest),
         "Unknown key in config file",
         {{"key", key}, {"nearest", std::string(nearest)}}});
  }
  // A known key in the wrong section is reported separately, because its name is right and a
  // nearest-key suggestion would only mislead.
  for (const ini::IniFile::UnreadKey& u : f.Unread()) {
    problems.push_back(
        {where(u.origin, path),
         fmt::format("key {:?} under section [{}] is not read: keys belong before the first "
                     "section header or under [DEFAULT]",
                     u.key, u.section),
         "Key outside the default section of config file is not read",
         {{"key", u.key}, {"section", u.section}}});
  }
}

// A fleet setting that fails its check leaves the fleet off: log-ins stay protected locally.
void checkFleet(Config& c, const std::string& path, const ConfigWhere* whereSet,
                std::vector<ConfigProblem>& problems) {
  // Without servers the fleet is off, and the other fleet settings are then not checked, so a bad
  // fleet_stream left in the file causes no problem until a server is set.
  if (c.FleetNatsUrls.empty()) return;
  // Reports the key that failed and turns the fleet off. The position is taken from whereSet when
  // the caller asked for one and it has the key; otherwise the problem names only the main file.
  auto refuse = [&](std::string_view key, const std::string& why) {
    std::string at = path;
    if (whereSet != nullptr) {
      if (auto w = whereSet->find(key); w != whereSet->end()) at = w->second;
    }
    problems.push_back({at,
                        fmt::format("{}: {}; the fleet stays off", key, why),
                        "Fleet setting refused, the fleet stays off",
                        {{"key", std::string(key)}, {"error", why}}});
    // Emptying the server list is what switches the fleet off, since an empty list has that
    // meaning everywhere. The other fleet settings keep their values.
    c.FleetNatsUrls.clear();
  };
  // Needs to know whether a CA file and credentials are configured, as servers beyond loopback are
  // taken only with both. Those keys come after fleet_nats_url in the table, so the check cannot
  // be part of its setter. The checks form one chain: the first that fails is reported and the
  // rest are skipped, so a second mistake shows up only after the first is corrected.
  if (auto st = fleet::CheckNatsUrls(c.FleetNatsUrls, !c.FleetNatsCaFile.empty(),
                                     !c.FleetNatsCredsFile.empty());
      !st) {
    refuse("fleet_nats_url", st.error().message());
  } else if (!c.FleetServerId.empty() && !fleet::ValidServerId(c.FleetServerId)) {
    // An empty id passes, because it asks for the hash of the machine id; only an id somebody
    // wrote is held to the character rule.
    refuse("fleet_server_id",
           fmt::format("{:?} is not 1 to 64 of A-Z a-z 0-9 _ -", c.FleetServerId));
  } else if (!fleet::ValidStreamName(c.FleetStream)) {
    refuse("fleet_stream", fmt::format("{:?} is not 1 to 64 of A-Z a-z 0-9 _ -", c.FleetStream));
  } else if (!fleet::ValidSubjectPrefix(c.FleetSubject)) {
    refuse("fleet_subject",
           fmt::format("{:?} is not dot-separated tokens of A-Z a-z 0-9 _ -", c.FleetSubject));
  }
}

// Greedy word wrap for comment lines: words are added until the next would pass the width, and
// each line starts with the prefix. Only spaces separate words, so a newline inside text would
// produce a line without the comment sign.
void appendWrapped(std::string& out, std::string_view text, std::string_view prefix) {
  // The width includes the prefix. A line of 90 characters takes a word of 5 (90 + 1 + 5 = 96),
  // while a word of 6 would make 97 and starts a new line.
  constexpr size_t kWidth = 96;
  std::string line(prefix);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    std::string_view word = text.substr(pos, space == std::string_view::npos ? space : space - pos);
    // A line longer than the prefix already holds a word. Without that first test, a word too long
    // for the width would push out a line with nothing but the prefix; as it is, such a word
    // stands whole on an overlong line.
    if (line.size() > prefix.size() && line.size() + 1 + word.size() > kWidth) {
      out += line + "\n";
      line = std::string(prefix);
    }
    if (line.size() > prefix.size()) line += ' ';
    line += word;
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  // The loop writes a line only when the next one begins, so the last is always still pending
  // here. For an empty text this gives the prefix alone.
  out += line + "\n";
}

constexpr std::string_view kExampleHeader =
    R"(# quorvane-pam configuration. See quorvane-pam(8).
#
# Every key is shown with its built-in default and commented out: this file as shipped gives
# exactly the defaults. Remove the "#" in front of a key to change it, or better, put the keys
# you change into a drop-in, FILE.d/*.ini next to the configuration file. The file is read at
# start and on every reload (systemctl reload quorvane-pam, or SIGHUP); quorvane-pam -t
# checks it.
#
# Keys are case-sensitive. Do not add section headers: keys below a header other than
# [DEFAULT] are not read. A "#" or ";" ends a value. A missing or empty value takes the
# default; a value that does not parse, or a bounded value outside its range, takes the
# default with a warning. Lock times are minutes, other times seconds; switches are on or off.
)";

}  // namespace

// A view of the table itself, which lives as long as the program, so callers may keep the span and
// pointers into it.
std::span<const ConfigKey> ConfigKeys() { return kKeys; }

std::span<const StandaloneDefault> StandaloneDefaults() { return kStandaloneDefaults; }

// Gives a Config built in code the same numbers and switches as an empty file without standalone.
// Running the text setters too would make the constructor read the key file, and loadKeyFile would
// report through a problems pointer that is null here.
Config::Config() {
  // Texts would name files and sockets that a Config built in code has no business with; the
  // setters of numbers and switches only assign.
  for (const ConfigKey& k : kKeys) {
    // A new setter for an integer or switch key must therefore use nothing but the parsed value:
    // v.where is empty and v.problems null at this point.
    if (k.type == Type::kInteger || k.type == Type::kSwitch) k.set(*this, defaultValue(k));
  }
}

// Problems are added to what the list already holds, and a successful result may come with many of
// them; a caller that wants a strict check has to look at the list as well. whereSet is optional
// and receives a position for each key in the table, set or not.
Result<Config> ConfigLoad(const std::string& path, std::vector<ConfigProblem>& problems,
                          ConfigWhere* whereSet) {
  auto file = ini::IniFile::LoadWithDropIns(path);
  // Leaves before a problem is added or whereSet is touched, so after a failure both are as the
  // caller passed them.
  if (!file) return Fail(Errorf("fail to read config: {}", file.error()));
  Config c;
  for (const ConfigKey& k : kKeys) {
    // c.Standalone is read anew for each key. It is off from the constructor while standalone
    // itself is read, and holds the file's value from the second key on; moving standalone down
    // the table would give the keys above it the wrong defaults.
    ConfigValue v = readKey(*file, k, path, c.Standalone, problems);
    // Has to be filled before checkFleet runs, which looks up the position of a refused key here.
    if (whereSet) (*whereSet)[std::string(k.name)] = v.where;
    k.set(c, v);
  }
  checkKeys(*file, path, problems);
  // Comes last because it compares several settings with each other and needs them all in their
  // final state.
  checkFleet(c, path, whereSet, problems);
  return c;
}

// The form for callers that only want the Config: problems go to the log as warnings and do not
// fail the call.
Result<Config> ConfigLoad(const std::string& path) {
  std::vector<ConfigProblem> problems;
  Result<Config> c = ConfigLoad(path, problems);
  // Logs the message and its fields; the position and the longer text of a problem are left out.
  // Moving from the entries is fine since the list ends with this function.
  for (ConfigProblem& p : problems) log::Warn(std::move(p.message), std::move(p.fields));
  return c;
}

// Builds the example file from kKeys, so a key added there appears without further work. With
// placeholders, defaults that come from a build setting are written as its name between @ signs,
// for a later substitution step.
std::string ConfigExample(bool placeholders) {
  std::string out(kExampleHeader);
  std::string_view group;
  for (const ConfigKey& k : kKeys) {
    // Compares with the previous key's group only. It starts empty, so the first key prints its
    // heading.
    if (k.group != group) {
      group = k.group;
      out += fmt::format("\n## {}\n", group);
    }
    std::string help(k.help);
    // Appends the range to the help text, giving for instance "(0 to 100)" for the attempts keys,
    // so help texts need not repeat their bounds.
    if (k.Bounded()) help += fmt::format(" ({})", bounds(k));
    out += "\n";
    // The closing full stop is added here, after the range, which is why the help texts in the
    // table end without one.
    appendWrapped(out, help + ".", "# ");
    // Uses the plain default, not the standalone one. With placeholders, sentry is written as
    // @QV_SENTRY_DSN@; a key with an empty buildSetting shows its real default either way.
    std::string def = placeholders && !k.buildSetting.empty() ? fmt::format("@{}@", k.buildSetting)
                                                              : std::string(k.def);
    // An empty default is written as "#log =" so that no blank trails at the end of the line. The
    // "#" stands directly before the name, unlike the "# " of help lines, so removing that one
    // character activates the key.
    out += def.empty() ? fmt::format("#{} =\n", k.name) : fmt::format("#{} = {}\n", k.name, def);
  }
  return out;
}

}  // namespace qv::agent
