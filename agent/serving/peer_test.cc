#include "agent/serving/peer.h"

#include <linux/sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock/clock.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

// A child process under the command name `name`, running until the test ends it. With `pid`
// set it is created with that very pid (which needs the right to choose pids); failed()
// tells whether it could be started.
class NamedChild {
 public:
  explicit NamedChild(const char* name, pid_t pid = 0) {
    int ready[2];
    if (pipe(ready) != 0) return;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    if (pid != 0) {
      args.set_tid = reinterpret_cast<uint64_t>(&pid);
      args.set_tid_size = 1;
    }
    pid_ = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
    if (pid_ == 0) {
      close(ready[0]);
      prctl(PR_SET_NAME, name);
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that dies
      char c = 'x';
      (void)!write(ready[1], &c, 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c;
    if (pid_ > 0 && read(ready[0], &c, 1) != 1) End();
    close(ready[0]);
  }
  ~NamedChild() { End(); }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;

  bool failed() const { return pid_ <= 0; }
  pid_t pid() const { return pid_; }
  Result<ucred> cred() const { return ucred{pid_, getuid(), getgid()}; }

  // Kills and reaps it: its pid is free from here on.
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(PeerCacheTest, ReusedPidGetsItsOwnName) {
  ManualClock clock;
  PeerCache cache(8, 1h, clock);
  NamedChild old("qv-peer-old");
  ASSERT_FALSE(old.failed());
  const pid_t pid = old.pid();
  const Result<ucred> cred = old.cred();
  EXPECT_EQ(cache.Describe(cred).name, "qv-peer-old");
  EXPECT_EQ(cache.Describe(cred).name, "qv-peer-old");
  EXPECT_EQ(cache.size(), 1u);

  old.End();
  PeerDescription gone = cache.Describe(cred);
  EXPECT_EQ(gone.name, "process does not exist");
  EXPECT_FALSE(gone.process);

  NamedChild reused("qv-peer-new", pid);
  if (reused.failed()) GTEST_SKIP() << "no right to choose a pid: " << strerror(errno);
  ASSERT_EQ(reused.pid(), pid);
  PeerDescription now = cache.Describe(cred);
  EXPECT_EQ(now.name, "qv-peer-new");
  ASSERT_TRUE(now.process);
  EXPECT_EQ(now.process->pid, pid);
  EXPECT_EQ(now.path, ReadPeerDescription(cred).path);
}

TEST(PeerCacheTest, BoundedOldestFirst) {
  ManualClock clock;
  PeerCache cache(2, 1h, clock);
  NamedChild a("qv-peer-a"), b("qv-peer-b"), c("qv-peer-c");
  ASSERT_FALSE(a.failed() || b.failed() || c.failed());
  for (const NamedChild* child : {&a, &b, &c}) (void)cache.Describe(child->cred());
  EXPECT_EQ(cache.size(), 2u);
  // A peer described again after its entry went is read afresh and kept.
  EXPECT_EQ(cache.Describe(a.cred()).name, "qv-peer-a");
  EXPECT_EQ(cache.Describe(c.cred()).name, "qv-peer-c");
  EXPECT_EQ(cache.size(), 2u);

  // Expired entries make room first and the ones described since stay.
  clock.Advance(2h);
  EXPECT_EQ(cache.Describe(b.cred()).name, "qv-peer-b");
  EXPECT_EQ(cache.size(), 1u);
}

// A process may rename itself: a name is kept for the ttl, not longer.
TEST(PeerCacheTest, NameReadAgainAfterTtl) {
  ManualClock clock;
  PeerCache cache(8, 1s, clock);
  const Result<ucred> self = ucred{getpid(), getuid(), getgid()};
  const std::string before = cache.Describe(self).name;
  ASSERT_EQ(before, ReadPeerDescription(self).name);
  ASSERT_EQ(prctl(PR_SET_NAME, "qv-renamed"), 0);
  EXPECT_EQ(cache.Describe(self).name, before);
  clock.Advance(1s);
  EXPECT_EQ(cache.Describe(self).name, "qv-renamed");
  prctl(PR_SET_NAME, before.c_str());
}

TEST(PeerCacheTest, UndescribedPeersNotKept) {
  ManualClock clock;
  PeerCache cache(8, 1h, clock);
  const Result<ucred> noPid = ucred{0, 0, 0};
  const Result<ucred> unread = Fail(Error("bad descriptor"));
  for (const Result<ucred>* cred : {&noPid, &unread}) {
    PeerDescription cached = cache.Describe(*cred);
    PeerDescription read = ReadPeerDescription(*cred);
    EXPECT_EQ(cached.name, read.name);
    EXPECT_EQ(cached.path, read.path);
  }
  EXPECT_EQ(cache.Describe(noPid).name, "Something went wrong: cred.Pid = 0");
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace qv::agent
