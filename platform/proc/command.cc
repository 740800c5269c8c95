#include "platform/proc/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace qv::proc {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// posix_spawn's file actions and attributes, destroyed on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns 0 or the errno of the step that failed.
  int Prepare() {
    int err = 0;
    auto step = [&err](int rc) {
      if (err == 0 && rc != 0) err = rc;
    };
    step(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0));
    step(posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0));
    // Descriptors the daemon opened without close-on-exec must not reach the child.
    step(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));

    // The daemon blocks or ignores signals for its own handling; the child gets a clean slate.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    step(posix_spawnattr_setsigmask(&attr_, &none));
    step(posix_spawnattr_setsigdefault(&attr_, &all));
    // Its own process group, so that a time-out also kills what the program started.
    step(posix_spawnattr_setpgroup(&attr_, 0));
    step(posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
    return err;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reaps the child if it has ended; returns true with its status then.
bool TryReap(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void Reap(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

milliseconds Remaining(steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
  return left.count() > 0 ? left : milliseconds(0);
}

// Waits until the child has ended (reaping it) or the deadline has passed.
bool WaitWithPidfd(int pidfd, pid_t pid, steady_clock::time_point deadline, int* status) {
  for (;;) {
    if (TryReap(pid, status)) return true;
    milliseconds left = Remaining(deadline);
    if (left.count() == 0) return false;
    pollfd pfd{pidfd, POLLIN, 0};
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    int r = ::poll(&pfd, 1, wait_ms);
    if (r < 0 && errno != EINTR) return false;
  }
}

bool WaitByPolling(pid_t pid, steady_clock::time_point deadline, int* status) {
  milliseconds pause(1);
  for (;;) {
    if (TryReap(pid, status)) return true;
    milliseconds left = Remaining(deadline);
    if (left.count() == 0) return false;
    std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, milliseconds(50));
  }
}

Status StatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Ok();
    return Fail(Errorf("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Fail(Errorf("signal: {}", strsignal(WTERMSIG(status))));
  return Fail(Errorf("unexpected wait status {}", status));
}

}  // namespace

namespace detail {

Status RunCommand(const std::string& path, const std::vector<std::string>& args,
                  milliseconds timeout, WaitMethod method) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  if (int err = setup.Prepare(); err != 0) {
    return Fail(SystemError(err, fmt::format("start {}", path)));
  }
  const steady_clock::time_point deadline = steady_clock::now() + timeout;
  pid_t pid = 0;
  if (int err =
          ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
      err != 0) {
    return Fail(SystemError(err, fmt::format("start {}", path)));
  }

  int status = 0;
  bool ended = false;
  // The child is not reaped before we do, so its pid cannot be reused in between.
  // (glibc's pidfd_open wrapper lacks C linkage in its header, hence the raw call.)
  int pidfd =
      method == WaitMethod::kPidfd ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (pidfd >= 0) {
    ended = WaitWithPidfd(pidfd, pid, deadline, &status);
    ::close(pidfd);
  } else {
    ended = WaitByPolling(pid, deadline, &status);
  }
  if (ended) return StatusError(status);

  // The group id is the child's pid, which stays ours until the reap below. A child that has
  // left its group is killed on its own.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  Reap(pid, &status);
  return Fail(Error(fmt::format("killed after the time-out of {} ms", timeout.count()),
                    kind::kTimeout, 0, true));
}

}  // namespace detail

Status RunCommand(const std::string& path, const std::vector<std::string>& args,
                  milliseconds timeout) {
  return detail::RunCommand(path, args, timeout, detail::WaitMethod::kPidfd);
}

}  // namespace qv::proc
