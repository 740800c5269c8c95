// The configuration check of `-t`: what ConfigLoad reports, and what a start would refuse or
// leave off (sockets that cannot be bound, listeners that would not start, lists that would
// not be read), each marked fatal or a warning, run through the same functions the start uses
// and without opening a socket, the store or a connection. Stateless.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "agent/config.h"

namespace qv::agent {

// The problems of a start with `cfg` beyond those ConfigLoad reports (`where` says where each
// key was set); `dovecotGroup` is the group that may read the policy key.
std::vector<ConfigProblem> CheckStart(const Config& cfg, const ConfigWhere& where,
                                      const std::string& dovecotGroup);

enum class CheckVerdict {
  kClean,
  kWarnings,  // the daemon starts, with defaults or without a feature
  kFatal,     // the daemon would not start
};
CheckVerdict VerdictOf(std::span<const ConfigProblem> problems);
// The exit status of `-t`: 0 clean, 1 when the daemon would not start, 3 with warnings only (2
// stays the bad command line's), so that a reload can go on at 0 and 3 and refuse at 1.
int CheckExitStatus(CheckVerdict verdict);

// Runs the whole check of the file at `path` and prints each problem as "WHERE: fatal: TEXT" or
// "WHERE: warning: TEXT", then a summary line; returns the exit status.
int CheckConfig(const std::string& path, const std::string& dovecotGroup);

}  // namespace qv::agent
