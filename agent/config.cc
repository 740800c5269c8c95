#include "agent/config.h"

#include <fmt/format.h>

#include <limits>

#include "platform/file/file.h"
#include "platform/ini/ini.h"
#include "platform/log/log.h"
#include "qv/build_config.h"

namespace qv::agent {
namespace {

constexpr int64_t kMaxMinutes = 9999999;
constexpr int64_t kMaxAttempts = 100;

std::string loadHostPort(const ini::IniFile& f, std::string_view key, std::string_view def,
                         std::string_view port) {
  std::string text = f.String(key, def);
  if (text.find(':') == std::string::npos) text += ":" + std::string(port);
  return text;
}

std::string loadKeyFile(const std::string& path, std::string_view fallback) {
  // A key read only in part must not become the key: any read error takes the fallback.
  Result<std::string> read = file::ReadAll(path);
  if (!read) {
    const Error& err = read.error();
    log::Warn(fmt::format("Key file {} read error (default value used): {}", path, err),
              {{"error", err}, {"filename", path}});
    return std::string(fallback);
  }
  const std::string& content = *read;
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = content.size();
  while (b < e && is_space(content[b])) ++b;
  while (e > b && is_space(content[e - 1])) --e;
  if (b == e) {
    log::Warn(fmt::format("Key file {} read error (default value used): empty", path),
              {{"error", Error("empty")}, {"filename", path}});
    return std::string(fallback);
  }
  return content.substr(b, e - b);
}

int64_t rangeInt64(const ini::IniFile& f, std::string_view key, int64_t def, int64_t lo,
                   int64_t hi) {
  int64_t v = f.Int64(key, def);
  if (v < lo || v > hi) {
    log::Warn(fmt::format("Value in config file is out of range {}", v));
    return def;
  }
  return v;
}

int64_t rangeInt(const ini::IniFile& f, std::string_view key, int64_t def, int64_t lo, int64_t hi) {
  return rangeInt64(f, key, def, lo, hi);
}

LockConfig loadLockConfig(const ini::IniFile& f, std::string_view prefix) {
  LockConfig c;
  c.Timeout = rangeInt64(f, fmt::format("{}_LOCK_TIMEOUT", prefix), 5, 0, kMaxMinutes) * 60;
  c.Attempts = rangeInt(f, fmt::format("{}_LOCK_ATTEMPTS", prefix), 10, 0, kMaxAttempts);
  c.Period = rangeInt64(f, fmt::format("{}_LOCK_MINUTES", prefix), 5, 0, kMaxMinutes) * 60;
  return c;
}

LockConfig loadLockConfigUser(const ini::IniFile& f, std::string_view default_whitelist) {
  LockConfig c = loadLockConfig(f, "USER");
  c.WhitelistFileName = f.String("whitelisted_users_path", default_whitelist);
  return c;
}

LockConfig loadLockConfigIP(const ini::IniFile& f) { return loadLockConfig(f, "IP"); }

UserIPLockConfig loadLockConfigUserIP(const ini::IniFile& f, std::string_view default_whitelist) {
  UserIPLockConfig c;
  static_cast<LockConfig&>(c) = loadLockConfig(f, "USER_IP");
  c.WhitelistFileName = f.String("whitelisted_user_ip_path", default_whitelist);
  c.AutowhitelistTimeout =
      rangeInt64(f, "USER_IP_LOCK_AUTOWHITELIST_TIMEOUT", 20160, 0, kMaxMinutes) * 60;
  return c;
}

}  // namespace

Result<Config> ConfigLoad(const std::string& path) {
  auto file = ini::IniFile::LoadWithDropIns(path);
  if (!file) return Fail(Errorf("fail to read config: {}", file.error()));
  const ini::IniFile& f = *file;

  Config c;
  c.LogFilename = f.String("log", "");
  c.Sentry = f.String("sentry", build::kSentryDsn);
  c.Database = f.String("mod_db_path", "/opt/qzx_pam_zentrok/db");
  c.Socket = f.String("socket", "/opt/qzx_pam_zentrok/pam_quorvane.sock");
  c.ResolvConf = loadHostPort(f, "RBL_nameserver", build::kRblNameserver, "53");
  c.SharedKey = loadKeyFile(f.String("shared_key_file", "/opt/qzx_pam_zentrok/key"),
                            build::kFallbackSharedKey);
  c.SendStats = f.Bool("send_stats", true);
  c.SendStatsSuccessfulAggTime = f.Int64("send_stats_success_agg_time", 1800);
  c.SendStatsUnsuccessfulAggTime = f.Int64("send_stats_unsuccess_agg_time", 60);
  c.RBL = f.Strings("rbl");
  if (c.RBL.empty()) c.RBL = {std::string(build::kRblZone)};
  c.RBLTimeout = f.Int64("RBL_timeout", 1);
  c.RBLCacheTTL = f.Int64("RBL_cache_ttl", 600);
  c.RBLCacheSize = f.Int64("RBL_cache_size", 65535);
  c.UserLock = loadLockConfigUser(f, "/var/qzx_pam_zentrok/users/users.txt");
  c.IPLock = loadLockConfigIP(f);
  c.UserIPLock = loadLockConfigUserIP(f, "");
  c.ModuleInTimeout = f.Int64("module_in_timeout", 5);
  c.CPanelFtpAuthInSocket = f.String("cpanel_ftp_auth_in_socket", "/var/run/ftpd.quorvane.sock");
  c.CPanelFtpAuthInTimeout = f.Int64("cpanel_ftp_auth_in_timeout", 5);
  c.CPanelFtpAuthOutSocket = f.String("cpanel_ftp_auth_out_socket", "/var/run/ftpd.sock");
  c.CPanelFtpAuthOutTimeout = f.Int64("cpanel_ftp_auth_out_timeout", 15);
  c.IdleTimeout = f.Int64("idle_timeout", 600);
  c.MaxConnections = f.Int64("max_connections", 4096);
  c.FailureWatchdogEnabled = f.Bool("failure_watchdog_enabled", true);
  // A negative limit means nothing sensible for the watchdog: it falls back to the default
  // with the range warning, like the other bounded keys.
  c.FailureWatchdogLimit =
      rangeInt64(f, "failure_watchdog_limit", 10, 0, std::numeric_limits<int64_t>::max());
  c.FailureWatchdogPeriod = f.Int64("failure_watchdog_period", 3600);
  return c;
}

}  // namespace qv::agent
