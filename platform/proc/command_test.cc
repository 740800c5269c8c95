#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "platform/proc/command.h"

namespace qv::proc {
namespace {

using detail::WaitMethod;
using namespace std::chrono_literals;

class RunCommandTest : public ::testing::TestWithParam<WaitMethod> {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-command-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Status Run(const std::string& path, const std::vector<std::string>& args,
             std::chrono::milliseconds timeout = 30s) {
    return detail::RunCommand(path, args, timeout, GetParam());
  }

  std::string dir_;
};

TEST_P(RunCommandTest, ArgumentsEnvironmentAndDescriptors) {
  // A descriptor left without close-on-exec must not reach the child.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  setenv("QV_COMMAND_TEST", "inherited value", 1);
  // The script reads its own descriptors before it redirects anything.
  std::string body =
      R"sh(fds="$(for fd in 0 1 2; do echo "fd$fd:$(readlink /proc/$$/fd/$fd)"; done)"
[ -e /proc/$$/fd/LEAKED ] && fds="$fds
leaked"
{ for a in "$@"; do echo "arg:$a"; done
  echo "env:$QV_COMMAND_TEST"
  echo "$fds"; } > DIR/out
echo to-stdout; echo to-stderr >&2; exit 0)sh";
  body.replace(body.find("LEAKED"), 6, std::to_string(leaked));
  body.replace(body.find("DIR"), 3, dir_);
  std::string script = Script("record", body);
  Status st = Run(script, {"config", "update", "{\"a b\": 1}", ""});
  close(leaked);
  unsetenv("QV_COMMAND_TEST");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Read("out"),
            "arg:config\narg:update\narg:{\"a b\": 1}\narg:\n"
            "env:inherited value\n"
            "fd0:/dev/null\nfd1:/dev/null\nfd2:/dev/null\n");
}

TEST_P(RunCommandTest, FailuresAreErrors) {
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"exit 1", "exit status 1"},
      {"exit 42", "exit status 42"},
      {"kill -TERM $$", "signal: Terminated"},
  };
  for (const Case& c : cases) {
    Status st = Run(Script("fail", c.body), {});
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(IsTimeout(st.error()));
  }
}

TEST_P(RunCommandTest, NotStartable) {
  std::string missing = dir_ + "/missing";
  Status st = Run(missing, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOENT);
  EXPECT_EQ(st.error().message(), "start " + missing + ": No such file or directory");

  std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "not a program\n";
  st = Run(plain, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), EACCES);
}

// A process reaped between the open and the read fails the read (ESRCH), which a stream
// would throw for: any failure to read its stat means it is gone.
bool GoneOrZombie(pid_t pid) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  return close != std::string_view::npos && stat.substr(close).starts_with(") Z");
}

TEST_P(RunCommandTest, TimeOutKillsTheGroupAndReaps) {
  std::string script = Script("slow", "sleep 60 &\necho $! > " + dir_ + "/child\nwait");
  auto start = std::chrono::steady_clock::now();
  Status st = Run(script, {}, 1500ms);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsTimeout(st.error())) << st.error().message();
  EXPECT_EQ(st.error().message(), "killed after the time-out of 1500 ms");
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LT(elapsed, 30s);

  // Reaped: the test process has no child left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // What the program started went with it.
  std::string child = Read("child");
  ASSERT_FALSE(child.empty()) << "the script did not start within the time-out";
  pid_t grandchild = std::stoi(child);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!GoneOrZombie(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(GoneOrZombie(grandchild));
}

INSTANTIATE_TEST_SUITE_P(WaitMethods, RunCommandTest,
                         ::testing::Values(WaitMethod::kPidfd, WaitMethod::kPoll),
                         [](const auto& info) {
                           return info.param == WaitMethod::kPidfd ? "Pidfd" : "Poll";
                         });

}  // namespace
}  // namespace qv::proc
