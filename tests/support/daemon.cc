/*
 * Sets up the files, sockets and configuration a daemon test needs, then runs the daemon binary as
 * a child process and collects its exit status and standard error. LocalOptions only names
 * qzx.ini, so a test that uses it has to write that file, for instance with the text from
 * LocalConfig, before it constructs a Daemon, whose constructor forks at once. From then on pid_
 * and status_ carry the state: WaitExit reaps the child and records its status, and the destructor
 * kills and reaps a child that has none recorded.
 */
#include "tests/support/daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/file/file.h"

namespace qv::testsupport {

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::pair<int, std::string> Shell(const std::string& command) {
  std::pair<int, std::string> r{-1, ""};
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  // Reads to the end before pclose, so a command with much output cannot stall on a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.second.append(buf, n);
  const int st = ::pclose(p);
  r.first = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void WriteKeyFile(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  ::chmod(path.c_str(), 0600);
}

std::string ReadFile(const std::string& path) {
  // Logs of long runs may pass the reader's usual cap.
  file::ReadOptions opts;
  opts.maxBytes = SIZE_MAX;
  // A file that cannot be read gives the same result as an empty one.
  return file::ReadAll(path, opts).value_or("");
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

size_t CountEntries(const std::string& dir) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator(dir, ec);
  // For the caller's own /proc/self/fd the count includes the descriptor the iterator itself holds
  // open.
  return ec ? 0 : static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tried before the clock is looked at, so it runs at least once even with a
  // zero time-out.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string LocalConfig(const TempDir& dir, const std::string& extra) {
  return "socket = " + dir / "mod.sock" + "\n" + "cpanel_ftp_auth_in_socket = " + dir / "ftp.sock" +
         "\n" + "mod_db_path = " + dir / "db" + "\n" + "shared_key_file = " + dir / "key" + "\n" +
         "log = " + dir / "daemon.log" + "\n" + "admin_socket = " + dir / "admin.sock" + "\n" +
         "send_stats = off\nRBL_timeout = 0\nsentry = off\n" + extra;
}

DaemonOptions LocalOptions(const TempDir& dir) {
  DaemonOptions o;
  o.args = {"-f", dir / "qzx.ini"};
  o.stderrPath = dir / "stderr.txt";
  o.endpoints["systemd-dir"] = dir / "no-systemd";
  return o;
}

int ListenUnixAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address was zeroed and its last byte is left alone, so the path stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  EXPECT_EQ(::listen(fd, 16), 0) << path;
  return fd;
}

std::string DaemonPath() {
  const char* p = std::getenv("QV_DAEMON");
  return p ? p : "quorvane-pam";
}

Daemon::Daemon(DaemonOptions opts) : opts_(std::move(opts)) {
  std::string bin = DaemonPath();
  // Every outside party the test did not set up itself points at loopback or nowhere, so no
  // daemon under test reaches the network or writes outside its test's files.
  std::map<std::string, std::string> endpoints = {
      {"own-ip-url", "https://127.0.0.1:9/"},
      {"sentry-dsn", "https://0123456789abcdef@127.0.0.1:9/1"},
      {"stats-url", "https://127.0.0.1:9"},
      {"identity-file", "/nonexistent/qv-test/identity.json"},
      {"vexd-socket", "/nonexistent/qv-test/vexd.sock"},
      {"watchdog-file", "/nonexistent/qv-test/pam_zentrok.watch"},
      {"agent-command", "/bin/false"},
      {"syslog-socket", "/nonexistent/qv-test/log.sock"}};
  // The test's own endpoints replace the defaults key by key, so each option is passed once.
  for (const auto& [k, v] : opts_.endpoints) endpoints[k] = v;
  std::vector<std::string> argv_s = {bin};
  for (const auto& [k, v] : endpoints) argv_s.push_back("--" + k + "=" + v);
  argv_s.insert(argv_s.end(), opts_.args.begin(), opts_.args.end());
  pid_ = ::fork();
  // The parent, or a failed fork with pid_ at -1, leaves here; the child never returns from the
  // constructor but ends in execv or _exit.
  if (pid_ != 0) return;
  // Child: only async-signal-safe-ish work from here until exec.
  for (const auto& [k, v] : opts_.env) ::setenv(k.c_str(), v.c_str(), 1);
  if (!opts_.stderrPath.empty()) {
    int fd = ::open(opts_.stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  if (!opts_.passFds.empty()) {
    // Move the descriptors out of the way first, then into place from 3 on.
    std::vector<int> tmp;
    // With passFds {4, 3}, copying 4 straight onto 3 would destroy the old 3 before its turn.
    // Copies at 100 or above avoid that, and dup2 then leaves 3 and 4 without close-on-exec, so
    // they survive execv.
    for (int fd : opts_.passFds) tmp.push_back(::fcntl(fd, F_DUPFD, 100));
    for (size_t i = 0; i < tmp.size(); ++i) {
      ::dup2(tmp[i], 3 + static_cast<int>(i));
      ::close(tmp[i]);
    }
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", std::to_string(tmp.size()).c_str(), 1);
    if (!opts_.passFdNames.empty()) {
      std::string names;
      for (const std::string& n : opts_.passFdNames) names += (names.empty() ? "" : ":") + n;
      ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
    }
  }
  // Comes after the copies above, since F_DUPFD fails when the limit is 100 or lower. Status 126
  // tells this failure from 127, a failed execv.
  if (opts_.openFiles && ::setrlimit(RLIMIT_NOFILE, &*opts_.openFiles) != 0) ::_exit(126);
  // Set after standard error is opened, so it does not affect that file's mode.
  if (opts_.umask) ::umask(*opts_.umask);
  std::vector<char*> argv;
  // The pointers refer into argv_s, which must not change from here on.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(bin.c_str(), argv.data());
  ::_exit(127);
}

Daemon::~Daemon() {
  // A recorded status means the child is already reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Daemon::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Daemon::WaitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Daemon::Stderr() const {
  return opts_.stderrPath.empty() ? "" : ReadFile(opts_.stderrPath);
}

}  // namespace qv::testsupport
