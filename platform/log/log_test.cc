#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qv::log {
namespace {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    unsetenv("TZ");
    tzset();
  }
};

Entry At(Level level, std::string msg, Fields fields) {
  // 2026-12-20T10:11:12Z
  return Entry{level, std::chrono::system_clock::from_time_t(1797761472), std::move(msg),
               std::move(fields)};
}

TEST(LogFormatTest, TimeLevelMessageThenSortedFields) {
  ScopedTz tz("UTC");
  Entry e = At(Level::kWarn, "Value in config file is out of range 101",
               {{"zeta", 1}, {"alpha", "a/b@c^d+e-f.g_h"}, {"error", qv::Error("boom")}});
  EXPECT_EQ(FormatLine(e),
            "time=\"2026-12-20T10:11:12Z\" level=warning "
            "msg=\"Value in config file is out of range 101\" alpha=a/b@c^d+e-f.g_h "
            "error=boom zeta=1\n");
}

TEST(LogFormatTest, LocalOffset) {
  ScopedTz tz("XST-05:30");
  Entry e = At(Level::kInfo, "x", {});
  EXPECT_EQ(FormatLine(e), "time=\"2026-12-20T15:41:12+05:30\" level=info msg=x\n");
}

TEST(LogFormatTest, Quoting) {
  ScopedTz tz("UTC");
  struct Case {
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "v=plain"},
      {"", "v="},
      {"with space", "v=\"with space\""},
      {"a\"b\\c", "v=\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "v=\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "v=\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "v=\"caf\xc3\xa9\""},
      {"bad\xff", "v=\"bad\\xff\""},
      {Value::Strings{"a", "b"}, "v=\"[a b]\""},
      {true, "v=true"},
      {int64_t{-5}, "v=-5"},
  };
  for (const Case& c : cases) {
    std::string line = FormatLine(At(Level::kInfo, "m", {{"v", c.value}}));
    std::string tail = line.substr(line.find(" v=") + 1);
    EXPECT_EQ(tail, c.want + "\n") << c.want;
  }
}

class RecordingHook : public Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::kError, Level::kInfo}; }
  void Fire(Entry& entry) override { seen.push_back(entry.message); }
  std::vector<std::string> seen;
};

TEST(LoggerTest, ThresholdHooksAndFatal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger logger;
  logger.SetOutput(fds[1]);
  auto hook = std::make_shared<RecordingHook>();
  logger.AddHook(hook);
  int exit_status = -1;
  logger.SetExitFunc([&](int s) { exit_status = s; });

  logger.Log(Level::kDebug, "hidden");
  logger.Log(Level::kInfo, "shown");
  logger.Log(Level::kWarn, "warned");
  logger.SetLevel(Level::kTrace);
  logger.Log(Level::kTrace, "traced");
  logger.Log(Level::kError, "failed");
  EXPECT_EQ(exit_status, -1);
  logger.Log(Level::kFatal, "start: x");
  EXPECT_EQ(exit_status, 1);
  close(fds[1]);

  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  for (const char* m : {"msg=shown", "msg=warned", "msg=traced", "msg=failed", "level=fatal"}) {
    EXPECT_NE(out.find(m), std::string::npos) << m;
  }
  EXPECT_EQ(hook->seen, (std::vector<std::string>{"shown", "failed"}));
}

}  // namespace
}  // namespace qv::log
