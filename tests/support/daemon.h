// Helpers for daemon-level tests: temporary directories, files, and the built daemon run as a
// child process with its standard error captured. Not thread-safe; one test thread uses them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qv::testsupport {

void WriteFile(const std::string& path, const std::string& content);
// A key file as an installation has it: readable by its owner only.
void WriteKeyFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// The environment variable `name`, empty when unset.
std::string Env(const char* name);
// Runs `command` through the shell, its standard error dropped; its exit status (-1 when it
// did not exit) and standard output.
std::pair<int, std::string> Shell(const std::string& command);
// The entries of a folder (0 when it cannot be read): /proc/PID/task counts a process's
// threads, /proc/PID/fd its open descriptors.
size_t CountEntries(const std::string& dir);

// Polls `pred` until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A listening Unix stream socket bound at `path`, as the socket unit hands it over; the caller
// owns the descriptor. Failures are test failures.
int ListenUnixAt(const std::string& path);

// The daemon binary under test (QV_DAEMON).
std::string DaemonPath();

struct DaemonOptions {
  std::vector<std::string> args;                 // after the program name
  std::map<std::string, std::string> env;        // added to the test's environment
  std::map<std::string, std::string> endpoints;  // daemon options ("vexd-socket" = path, ...)
  std::vector<int> passFds;                      // become 3, 4, ... with LISTEN_PID/LISTEN_FDS set
  std::vector<std::string> passFdNames;          // LISTEN_FDNAMES, when not empty
  std::string stderrPath;                        // where standard error goes
  std::optional<rlimit> openFiles;               // the daemon's RLIMIT_NOFILE
  std::optional<mode_t> umask;                   // the daemon's file-creation mask
};

// A configuration that keeps the sockets ("mod.sock", "ftp.sock", "admin.sock"), the store ("db"),
// the key file ("key") and the log ("daemon.log") in `dir`, with statistics, blocklists and error
// reporting off; `extra` lines follow and, the later key winning, override any of these.
std::string LocalConfig(const TempDir& dir, const std::string& extra = "");

// Options that start the daemon on `dir`/qzx.ini, standard error in `dir`/stderr.txt, on a
// system that does not count as booted with systemd.
DaemonOptions LocalOptions(const TempDir& dir);

class Daemon {
 public:
  explicit Daemon(DaemonOptions opts);
  ~Daemon();  // kills a daemon that still runs
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status, 128+N for a signal N, nullopt when still running at the time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Stderr() const;

 private:
  DaemonOptions opts_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace qv::testsupport
