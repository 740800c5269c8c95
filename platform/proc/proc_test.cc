#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/proc/process.h"

namespace qv::proc {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LookupProcessTest, OwnProcess) {
  Result<ProcessInfo> info = LookupProcess(getpid());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->pid, getpid());
  std::string comm = ReadFile("/proc/self/comm");
  ASSERT_FALSE(comm.empty());
  comm.pop_back();  // the trailing newline
  ASSERT_TRUE(info->name) << info->name.error().message();
  EXPECT_EQ(*info->name, comm);
  ASSERT_TRUE(info->exe) << info->exe.error().message();
  EXPECT_EQ(*info->exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_GT(info->start_time, 0u);
  EXPECT_TRUE(StillRuns(*info));

  // Same pid, other start time: what a reused pid looks like.
  ProcessInfo reused = *info;
  reused.start_time += 1;
  EXPECT_FALSE(StillRuns(reused));
}

TEST(LookupProcessTest, MissingProcess) {
  int pid_max = std::stoi(ReadFile("/proc/sys/kernel/pid_max"));
  for (int pid : {-1, 0, pid_max}) {
    Result<ProcessInfo> info = LookupProcess(pid);
    ASSERT_FALSE(info) << pid;
    EXPECT_EQ(info.error().message(), "process does not exist");
    EXPECT_TRUE(HasKind(info.error(), kind::kNotFound));
    ProcessInfo never_seen;
    never_seen.pid = pid;
    EXPECT_FALSE(StillRuns(never_seen));
    Result<ProcessHandle> handle = ProcessHandle::Open(pid);
    ASSERT_FALSE(handle) << pid;
    EXPECT_TRUE(HasKind(handle.error(), kind::kNotFound));
  }
}

// A child whose command name holds blanks and ')' runs until the test closes `release`, then
// exits and stays a zombie until reaped.
TEST(LookupProcessTest, ChildThroughItsLife) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    prctl(PR_SET_NAME, "a) b (c) 1 2");
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  Result<ProcessInfo> info = LookupProcess(child);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->name);
  EXPECT_EQ(*info->name, "a) b (c) 1 2");
  Result<ProcessInfo> self = LookupProcess(getpid());
  ASSERT_TRUE(self);
  EXPECT_GE(info->start_time, self->start_time);
  EXPECT_TRUE(StillRuns(*info));
  Result<ProcessHandle> handle = ProcessHandle::Open(child);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_TRUE(handle->Running());

  close(release[1]);
  siginfo_t si{};
  ASSERT_EQ(waitid(P_PID, child, &si, WEXITED | WNOWAIT), 0);
  // A zombie still has its pid and start time, but no executable.
  Result<ProcessInfo> zombie = LookupProcess(child);
  ASSERT_TRUE(zombie) << zombie.error().message();
  EXPECT_EQ(zombie->start_time, info->start_time);
  EXPECT_FALSE(zombie->exe);
  EXPECT_TRUE(StillRuns(*info));
  // The handle tells the exit at once, before the pid is free for reuse.
  EXPECT_FALSE(handle->Running());

  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  close(ready[0]);
  EXPECT_FALSE(StillRuns(*info));
  Result<ProcessInfo> gone = LookupProcess(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "process does not exist");
}

}  // namespace
}  // namespace qv::proc
