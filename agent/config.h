// Config: the configuration of one generation, read from the INI file by ConfigLoad. Read-only
// once loaded and shared by reference; every duration is in whole seconds.
//
// Every key of the file is declared once, in the table that ConfigKeys() returns: its name,
// type, default, bounds and a line of help. The reader, the configuration check (`-t`), the
// example file and the manual page's key list all follow that table; the PAM module's defaults
// and the socket units are written from it at build time (tools/config_gen.cc).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"
#include "platform/file/secret.h"
#include "platform/log/log.h"

namespace qv::agent {

// Thresholds of one lock kind.
struct LockConfig {
  int64_t Timeout = 0;   // seconds a lock lasts
  int64_t Attempts = 0;  // distinct failures that start a lock
  int64_t Period = 0;    // seconds an attempt keeps counting
  std::string WhitelistFileName;

  bool IsEnabled() const { return Timeout > 0 && Attempts > 0 && Period > 0; }
  bool operator==(const LockConfig&) const = default;
};

struct UserIPLockConfig : LockConfig {
  int64_t AutowhitelistTimeout = 0;  // seconds

  bool IsAutowhitelistEnabled() const { return AutowhitelistTimeout > 0; }
  bool operator==(const UserIPLockConfig&) const = default;
};

struct Config {
  // Numbers and switches at their defaults in the key table; texts and lists (paths, sockets,
  // zones) empty, for the caller to name. ConfigLoad gives every key its default.
  Config();

  // A server outside the suite: statistics, error reporting, the own-address look-up and the
  // blocklists default to off (a key set in the file still wins).
  bool Standalone{};
  std::string LogFilename;
  std::string Sentry;
  // Error reports carry the server's public address, asked of the own-address service.
  bool OwnIpLookup{};
  std::string Database;  // mod_db_path
  // Keys whose outcomes are kept in memory while the store takes no writes.
  int64_t StoreOutageMaxKeys{};
  std::string Socket;      // module socket path
  std::string ResolvConf;  // blocklist name server, host:port
  Secret SharedKey;
  bool SharedKeyReadableByOthers = false;  // its file's mode lets every local user read it
  bool SendStats{};
  int64_t SendStatsSuccessfulAggTime{};
  int64_t SendStatsUnsuccessfulAggTime{};
  std::vector<std::string> RBL;
  int64_t RBLTimeout{};
  int64_t RBLCacheTTL{};
  int64_t RBLCacheSize{};
  LockConfig UserLock;
  LockConfig IPLock;
  UserIPLockConfig UserIPLock;
  int64_t ModuleInTimeout{};
  std::string CPanelFtpAuthInSocket;
  int64_t CPanelFtpAuthInTimeout{};
  std::string CPanelFtpAuthOutSocket;
  int64_t CPanelFtpAuthOutTimeout{};
  int64_t IdleTimeout{};

  bool FailureWatchdogEnabled{};
  int64_t FailureWatchdogLimit{};
  int64_t FailureWatchdogPeriod{};
  // 0: an IPv6 address is its own IP-lock key; else the IP lock counts per prefix of this length.
  int64_t IPLockIPv6Prefix{};
  // Blocklist answers in 127.255.255.0/24 ("query refused", "rate-limited") count as listings.
  bool RBLRefusalIsListing{};
  // Open connections each listening socket keeps at most; at the cap the connection idle the
  // longest is closed for a new one.
  int64_t MaxConnections{};
  std::string AdminSocket;
  std::string MetricsListen;        // empty: off
  std::string DovecotPolicyListen;  // empty: off
  std::string DovecotPolicyKeyFile;
  // Open connections of the policy listener, the admin socket and the metrics address, each cap
  // its own (the module socket's and the FTP socket's stay MaxConnections).
  int64_t PolicyMaxConnections{};
  int64_t AdminMaxConnections{};
  int64_t MetricsMaxConnections{};

  // The fleet: off while FleetNatsUrls is empty (also after a setting that fails its check).
  std::vector<std::string> FleetNatsUrls;
  std::string FleetServerId;  // empty: derived from the machine id
  std::string FleetKeyFile;
  std::string FleetAdminKeyFile;  // empty: unlocks clear fleet state only
  std::string FleetStream;
  std::string FleetSubject;
  int64_t FleetReplicas{};
  int64_t FleetDuplicateWindow{};  // seconds
  int64_t FleetOutboxLimit{};
  std::string FleetNatsCaFile;     // empty: no TLS
  std::string FleetNatsCredsFile;  // empty: no credentials
  // FLEET_IP_LOCK_*: the lock the fleet's attempts start (its whitelist name is not used).
  LockConfig FleetIPLock;

  bool operator==(const Config&) const = default;
};

// A key's value as read (its default when missing or bad), handed to the key's setter.
struct ConfigValue;

// One key of the configuration file.
struct ConfigKey {
  enum class Type { kText, kInteger, kSwitch, kList };
  static constexpr int64_t kNoMin = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();

  std::string_view name;
  Type type;
  std::string_view def;  // the default as the file would write it; "" for empty
  int64_t min = kNoMin;  // inclusive bounds of an integer
  int64_t max = kNoMax;
  std::string_view group;  // heading of the example file's section the key stands in
  std::string_view help;   // one line
  // The CMake setting that gives the default, when it is a build setting ("" otherwise).
  std::string_view buildSetting;
  void (*set)(Config&, const ConfigValue&) = nullptr;

  bool Bounded() const { return min != kNoMin || max != kNoMax; }
};

// Every key, in the order in which ConfigLoad reads them (its warnings come in this order).
std::span<const ConfigKey> ConfigKeys();

// A key whose default `standalone = on` changes: the default it gives, and what it switches off.
struct StandaloneDefault {
  std::string_view key;
  std::string_view def;
  std::string_view feature;
};
std::span<const StandaloneDefault> StandaloneDefaults();

// A value that ConfigLoad replaced by its default, a key it did not read, a key file it could
// not use or should not trust, or what a start would refuse (CheckStart). At start each is a
// warning (`message` with `fields`); the check prints `where` and `text`.
struct ConfigProblem {
  std::string where;  // "file:line", or the file
  std::string text;
  std::string message;
  log::Fields fields;
  // The daemon would not start; otherwise it starts with a default or without the feature.
  bool fatal = false;
};

// Reads the file at `path` and its drop-ins `path`.d/*.ini (later values win); every missing or
// bad value takes its default, and every problem is written as a warning. Fails only with
// "fail to read config: %v" when a file cannot be read or is not valid INI.
Result<Config> ConfigLoad(const std::string& path);
// The same, handing the problems to the caller instead of the log; with `where`, also where each
// key was set ("file:line", or the file for a default), for the checks of a loaded Config.
using ConfigWhere = std::map<std::string, std::string, std::less<>>;
Result<Config> ConfigLoad(const std::string& path, std::vector<ConfigProblem>& problems,
                          ConfigWhere* where = nullptr);

// The commented example file: every key at its default with its help. With `placeholders`
// build-setting defaults are written as "@SETTING@", as in the source that CMake configures.
std::string ConfigExample(bool placeholders);

}  // namespace qv::agent
