// Process information by process id, read from /proc: the name, the executable path and the
// start time, and whether a process seen earlier still runs. All functions are thread-safe;
// a ProcessInfo is a plain value, a ProcessHandle safe to query from several threads.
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

// A hold on one process (a pidfd): whether that very process has ended is known with one system
// call and no /proc read, and while it has not, its id names no other process. Owns the
// descriptor; movable, not copyable.
class ProcessHandle {
 public:
  // A handle on the process that has the id now. Errors: "process does not exist" (kind
  // NotFound); the errno of pidfd_open otherwise (ENOSYS before Linux 5.3, EMFILE).
  static Result<ProcessHandle> Open(int pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // False once the process has exited (a zombie has), or when it cannot be told.
  bool Running() const;

 private:
  explicit ProcessHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qv::proc
