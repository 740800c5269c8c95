// Config: the configuration of one generation, read from the INI file by ConfigLoad. Read-only
// once loaded and shared by reference; every duration is in whole seconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error/result.h"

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
  std::string LogFilename;
  std::string Sentry;
  std::string Database;    // mod_db_path
  std::string Socket;      // module socket path
  std::string ResolvConf;  // blocklist name server, host:port
  std::string SharedKey;
  bool SendStats = true;
  int64_t SendStatsSuccessfulAggTime = 1800;
  int64_t SendStatsUnsuccessfulAggTime = 60;
  std::vector<std::string> RBL;
  int64_t RBLTimeout = 1;
  int64_t RBLCacheTTL = 600;
  int64_t RBLCacheSize = 65535;
  LockConfig UserLock;
  LockConfig IPLock;
  UserIPLockConfig UserIPLock;
  int64_t ModuleInTimeout = 5;
  std::string CPanelFtpAuthInSocket;
  int64_t CPanelFtpAuthInTimeout = 5;
  std::string CPanelFtpAuthOutSocket;
  int64_t CPanelFtpAuthOutTimeout = 15;
  int64_t IdleTimeout = 600;

  // Open connections each listening socket keeps at most; at the cap the connection idle the
  // longest is closed for a new one. 0 or less: no cap.
  int64_t MaxConnections = 4096;

  bool FailureWatchdogEnabled = true;
  int64_t FailureWatchdogLimit = 10;
  int64_t FailureWatchdogPeriod = 3600;

  bool operator==(const Config&) const = default;
};

// Reads the file at `path` and its drop-ins `path`.d/*.ini (later values win); every missing or
// bad value takes its default. Fails only with "fail to read config: %v" when a file cannot be
// read or is not valid INI.
Result<Config> ConfigLoad(const std::string& path);

}  // namespace qv::agent
