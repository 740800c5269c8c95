// Process information by process id, read from /proc: the name, the executable path and the
// start time, and whether a process seen earlier still runs. All functions are thread-safe;
// a ProcessInfo is a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error/result.h"

namespace qv::proc {

struct ProcessInfo {
  int pid = 0;
  // Field 22 of /proc/PID/stat: clock ticks since boot. Together with the pid it names one
  // process, since a pid is reused only by a process started later.
  uint64_t start_time = 0;
  // The command name (/proc/PID/comm, trimmed). Looked up apart from the rest, so that a
  // process that cannot be fully inspected is still identified.
  Result<std::string> name;
  // The executable path (/proc/PID/exe); an error for kernel threads, zombies and processes
  // whose link the caller may not read.
  Result<std::string> exe;
};

// Looks the process up; "process does not exist" (kind NotFound) when no process has that id.
Result<ProcessInfo> LookupProcess(int pid);

// True when a process with the same id exists and has the same start time.
bool StillRuns(const ProcessInfo& info);

}  // namespace qv::proc
