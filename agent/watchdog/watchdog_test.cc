/*
 * Checks the failure watchdog end to end, from a reported failure to the stamps on disk, the
 * callback and the log. The fixture gives a test its own temporary directory, a hand-driven clock
 * and an emptied log capture. A typical test builds a watchdog, may seed its file, calls
 * RecordFailure and then compares those three results. Seeding and reading back go through
 * FailureWatchdogRecord, while two tests compare raw bytes to pin the encoding itself. Later tests
 * cover the exception guard, shell scripts acting as the agent command, and the process-wide
 * defaults.
 */
#include "agent/watchdog/watchdog.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/watchdog/watchdog_record.h"
#include "platform/log/log.h"
#include "platform/sync/mutex.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Keeps the entries of the process-wide logger from the moment a test clears it.
class CaptureHook : public log::Hook {
 public:
  struct Line {
    log::Level level;
    std::string message;
    std::string error;
  };
  std::vector<log::Level> Levels() const override {
    return {log::Level::kError, log::Level::kWarn, log::Level::kInfo, log::Level::kDebug};
  }
  void Fire(log::Entry& entry) override {
    // Find gives null for an entry without an "error" field; such a line is kept with an empty
    // error text. The strings are copied, so a captured line does not depend on the entry after
    // Fire returns.
    const log::Value* err = entry.Find("error");
    MutexLock lock(mu_);
    lines_.push_back({entry.level, entry.message, err ? err->Text() : ""});
  }
  void Clear() {
    MutexLock lock(mu_);
    lines_.clear();
  }
  // Returns a copy made under the lock, so callers can walk the lines while other threads go on
  // logging.
  std::vector<Line> Lines() {
    MutexLock lock(mu_);
    return lines_;
  }
  // Takes no lock itself: Lines() already does, and holding mu_ around that call would acquire it
  // twice in one thread.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const Line& l : Lines()) out.push_back(l.message);
    return out;
  }

 private:
  Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

// Registers the hook with the process-wide logger on the first call only. A registration per test
// would capture one message several times and break the exact line counts below.
CaptureHook& Captured() {
  static CaptureHook* hook = [] {
    auto h = std::make_shared<CaptureHook>();
    log::Default().AddHook(h);
    return h.get();  // the logger keeps it alive
  }();
  return *hook;
}

// Takes ints because values such as 0x81 would be a narrowing error in a list of signed chars.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

class FailureWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string; afterwards
    // it holds the real directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-watchdog-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/pam_zentrok.watch";
    // Drops lines left by earlier tests in this process; the first call also installs the hook.
    Captured().Clear();
    // Debug level lets checks for an exact set of messages also notice low-level ones. TearDown
    // puts the level back to info.
    log::Default().SetLevel(log::Level::kDebug);
  }
  void TearDown() override {
    log::Default().SetLevel(log::Level::kInfo);
    std::filesystem::remove_all(dir_);
  }

  // The returned callback holds a pointer to the fixture and succeeds, so it adds no error line of
  // its own. The counter is atomic because failures may be recorded from several threads.
  FailureWatchdog::Callback Counting() {
    return [this] {
      ++callbacks_;
      return Ok();
    };
  }
  // Nanoseconds since the clock's epoch, the form in which stamps are stored.
  int64_t NowNs() const {
    return std::chrono::duration_cast<nanoseconds>(clock_.Now().time_since_epoch()).count();
  }
  // Raw bytes of the watchdog file; a file that cannot be opened reads as an empty string.
  std::string Content() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void WriteStamps(std::vector<int64_t> stamps) {
    ASSERT_TRUE(FailureWatchdogRecord{std::move(stamps)}.DumpToFile(path_));
  }
  // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  std::vector<int64_t> Stamps() const {
    FailureWatchdogRecord record;
    Status st = record.ReadFromFile(path_);
    EXPECT_TRUE(st) << st.error().message();
    return record.Timestamps;
  }
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  std::string dir_;
  std::string path_;
  // Stands still until a test advances it, so expectations computed after RecordFailure see the
  // same "now" as the call did.
  ManualClock clock_;
  std::atomic<int> callbacks_{0};
};

TEST_F(FailureWatchdogTest, FirstFailureCreatesTheFile) {
  FailureWatchdog watchdog(path_, Counting(), clock_);
  watchdog.RecordFailure(clock_.Now());
  // MessagePack: a map of one entry, a ten-character key, an array of one element and the marker
  // of a signed 64-bit integer.
  std::string want = Bytes({0x81, 0xaa}) + "timestamps" + Bytes({0x91, 0xd3});
  // MessagePack integers are big-endian, so the top byte (shift 56) goes first.
  for (int shift = 56; shift >= 0; shift -= 8) want.push_back(static_cast<char>(NowNs() >> shift));
  EXPECT_EQ(Content(), want);
  EXPECT_EQ(callbacks_, 0);
}

TEST_F(FailureWatchdogTest, KeepsRecentStampsAndRunsTheCallbackPastTheLimit) {
  constexpr int64_t kMinute = 60'000'000'000;
  constexpr int64_t kHour = 60 * kMinute;
  struct Case {
    std::string name;
    int64_t limit;
    std::vector<int64_t> before;  // offsets from now
    std::vector<int64_t> after;
    int callbacks;
  };
  // Offsets come out newest first: minutes(1, 3) gives -1, -2 and -3 minutes.
  auto minutes = [](int from, int to) {
    std::vector<int64_t> v;
    for (int m = from; m <= to; ++m) v.push_back(-m * kMinute);
    return v;
  };
  std::vector<int64_t> ten_within = minutes(1, 10);
  std::reverse(ten_within.begin(), ten_within.end());  // oldest first
  // Skipping the first element drops the stamp ten minutes old. With limit 10, ten old stamps plus
  // the new one make 11, so the oldest goes and the callback runs.
  std::vector<int64_t> nine_newest_and_now(ten_within.begin() + 1, ten_within.end());
  nine_newest_and_now.push_back(0);
  std::vector<int64_t> nine_within(ten_within.begin() + 1, ten_within.end());
  std::vector<int64_t> nine_within_and_now = nine_within;
  nine_within_and_now.push_back(0);
  std::vector<int64_t> ten_older;
  // Runs from 70 down to 61 minutes ago, so the whole list lies outside the one-hour period.
  for (int i = 10; i >= 1; --i) ten_older.push_back(-kHour - i * kMinute);

  // The period's edge is exclusive: a stamp exactly one hour old goes, one a nanosecond younger
  // stays. A new stamp is appended without sorting, so it follows even a stamp five minutes ahead
  // of it. With limit 1, the old and new stamps make two, so the callback runs and only the new
  // one is kept.
  const Case cases[] = {
      {"ten within, limit 10", 10, ten_within, nine_newest_and_now, 1},
      {"nine within, limit 10", 10, nine_within, nine_within_and_now, 0},
      {"ten older than the period", 10, ten_older, {0}, 0},
      {"exactly the period old is dropped", 10, {-kHour, -kHour + 1}, {-kHour + 1, 0}, 0},
      {"a stamp after now stays", 10, {5 * kMinute}, {5 * kMinute, 0}, 0},
      {"limit 0", 0, {-kMinute}, {}, 1},
      {"negative limit counts as 0", -3, {-kMinute}, {}, 1},
      {"limit 1 keeps the newest", 1, {-kMinute}, {0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callbacks_ = 0;
    FailureWatchdog watchdog(path_, Counting(), clock_);
    // The period is given in seconds; the last argument enables the watchdog.
    watchdog.Configure(c.limit, 3600, true);
    std::vector<int64_t> before;
    for (int64_t off : c.before) before.push_back(NowNs() + off);
    // The cases share one path, so this also replaces what the previous case left behind.
    WriteStamps(before);

    watchdog.RecordFailure(clock_.Now());

    std::vector<int64_t> want;
    for (int64_t off : c.after) want.push_back(NowNs() + off);
    EXPECT_EQ(Stamps(), want);
    EXPECT_EQ(callbacks_, c.callbacks);
  }
}

TEST_F(FailureWatchdogTest, LimitZeroLeavesAnEmptyArray) {
  FailureWatchdog watchdog(path_, Counting(), clock_);
  watchdog.Configure(0, 3600, true);
  watchdog.RecordFailure(clock_.Now());
  watchdog.RecordFailure(clock_.Now());
  // The same map and key followed by an empty array: at limit 0 even the new stamp is trimmed, and
  // both failures run the callback.
  EXPECT_EQ(Content(), Bytes({0x81, 0xaa}) + "timestamps" + Bytes({0x90}));
  EXPECT_EQ(callbacks_, 2);
}

TEST_F(FailureWatchdogTest, EleventhFailureWithinTheHourRunsTheCallback) {
  // Not configured, so this relies on the default limit of 10 and period of one hour.
  FailureWatchdog watchdog(path_, Counting(), clock_);
  for (int i = 0; i < 10; ++i) {
    watchdog.RecordFailure(clock_.Now());
    clock_.Advance(1min);
  }
  EXPECT_EQ(callbacks_, 0);
  // Failures at minutes 0 to 9 fill the limit; this one, at minute 10, is the eleventh. Trimming
  // leaves ten stamps, so the next failure exceeds the limit again and runs the callback a second
  // time.
  watchdog.RecordFailure(clock_.Now());
  EXPECT_EQ(callbacks_, 1);
  watchdog.RecordFailure(clock_.Now());
  EXPECT_EQ(callbacks_, 2);
  EXPECT_EQ(Stamps().size(), 10u);
}

TEST_F(FailureWatchdogTest, DisabledTouchesNothing) {
  FailureWatchdog watchdog(path_, Counting(), clock_);
  // With limit 0 an enabled watchdog would run the callback at the first failure, so a count of
  // zero shows that the flag alone stops it.
  watchdog.Configure(0, 3600, false);
  watchdog.RecordFailure(clock_.Now());
  EXPECT_FALSE(std::filesystem::exists(path_));
  WriteStamps({1});
  watchdog.RecordFailure(clock_.Now());
  EXPECT_EQ(Stamps(), (std::vector<int64_t>{1}));
  EXPECT_EQ(callbacks_, 0);
}

TEST_F(FailureWatchdogTest, UnreadableFileIsLeftAloneAndNothingRuns) {
  // MessagePack never uses the byte 0xc1, so decoding fails at once. The hex escape ends there
  // because "g" is not a hex digit.
  std::ofstream(path_, std::ios::binary) << "\xc1garbage";
  FailureWatchdog watchdog(path_, Counting(), clock_);
  watchdog.Configure(0, 3600, true);
  watchdog.RecordFailure(clock_.Now());
  // The content must survive: a failed read stops the call before the file is rewritten or the
  // callback is considered, even at limit 0.
  EXPECT_EQ(Content(), "\xc1garbage");
  EXPECT_EQ(callbacks_, 0);
  std::vector<CaptureHook::Line> lines = Captured().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "failed to read failure watchdog file: " + lines[0].error);
  EXPECT_NE(lines[0].error.find("msgpack: invalid type byte 0xc1"), std::string::npos)
      << lines[0].error;
}

// An absent file counts as no earlier failures. The directory is not created and nothing is
// logged, yet the new failure still exceeds limit 0 and runs the callback.
TEST_F(FailureWatchdogTest, MissingDirectoryKeepsNothingButStillCounts) {
  std::string path = dir_ + "/missing/pam_zentrok.watch";
  FailureWatchdog watchdog(path, Counting(), clock_);
  watchdog.Configure(0, 3600, true);
  watchdog.RecordFailure(clock_.Now());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
  EXPECT_EQ(callbacks_, 1);
  EXPECT_EQ(Captured().Messages(), std::vector<std::string>{});
}

TEST_F(FailureWatchdogTest, CallbackErrorIsLoggedAfterTheWrite) {
  std::vector<int64_t> seen_by_callback;
  FailureWatchdog watchdog(
      path_,
      [&] {
        // Reads the file from inside the callback, which shows that the trimmed stamps are on disk
        // before it runs: {now - 1, now} at limit 1 has already become {now}.
        seen_by_callback = Stamps();
        return Status(Fail(Errorf("boom")));
      },
      clock_);
  watchdog.Configure(1, 3600, true);
  WriteStamps({NowNs() - 1});
  watchdog.RecordFailure(clock_.Now());
  EXPECT_EQ(seen_by_callback, (std::vector<int64_t>{NowNs()}));
  std::vector<CaptureHook::Line> lines = Captured().Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "failed to execute callback: boom");
  EXPECT_EQ(lines[0].error, "boom");
}

TEST_F(FailureWatchdogTest, ConcurrentFailuresAllReachTheFile) {
  FailureWatchdog watchdog(path_, Counting(), clock_);
  // A limit far above the 40 failures keeps trimming and the callback out of the way, so a missing
  // stamp can only mean a lost update between threads.
  watchdog.Configure(1000, 3600, true);
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives a distinct offset per failure: thread 2 at i = 3 records now + 13 microseconds,
        // found below as 13 * 1000 nanoseconds.
        watchdog.RecordFailure(clock_.Now() + std::chrono::microseconds(t * kEach + i));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int64_t> stamps = Stamps();
  // Threads reach the file in no fixed order, so only the set of stamps is compared.
  std::sort(stamps.begin(), stamps.end());
  std::vector<int64_t> want;
  for (int i = 0; i < kThreads * kEach; ++i) want.push_back(NowNs() + i * 1000);
  EXPECT_EQ(stamps, want);
  EXPECT_EQ(callbacks_, 0);
}

TEST_F(FailureWatchdogTest, GuardRunsABodyThatEndsNormally) {
  FailureWatchdog watchdog(path_, Counting(), clock_);
  bool ran = false;
  RunGuarded(watchdog.Guard(), [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(FailureWatchdogTest, DisabledGuardAbsorbsAndCleanUpRuns) {
  FailureWatchdog watchdog(path_, Counting(), clock_);
  watchdog.Configure(0, 3600, false);
  std::atomic<bool> cleaned_up{false};
  // An exception that left the thread's function would terminate the process, so reaching the line
  // after RunGuarded proves that the disabled guard absorbed it.
  std::thread task([&] {
    RunGuarded(watchdog.Guard(), [] { throw std::runtime_error("boom"); });
    cleaned_up = true;
  });
  task.join();
  EXPECT_TRUE(cleaned_up);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(callbacks_, 0);
}

// The "threadsafe" style runs the test again in a fresh process for the dying statement, so
// no lock of a thread the test binary has can be inherited in a held state. That child finds
// the watchdog file through the environment, which the parent sets first.
TEST(FailureWatchdogDeathTest, EnabledGuardRecordsAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kPathVar = "QV_WATCHDOG_DEATH_TEST_FILE";
  std::string dir;
  // Only the parent creates the directory; the child inherits the variable, skips this block and
  // writes to the same file.
  if (getenv(kPathVar) == nullptr) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-watchdog-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    setenv(kPathVar, (dir + "/pam_zentrok.watch").c_str(), 1);
  }
  // Copied into a string, since the pointer from getenv must not be used after unsetenv.
  const std::string path = getenv(kPathVar);
  ManualClock clock;
  FailureWatchdog watchdog(
      path, [] { return Ok(); }, clock);
  // Passes only if the child ends with a failure and its stderr matches the pattern. The child
  // never gets past this statement, so the checks below run in the parent alone.
  EXPECT_DEATH(
      {
        log::Default().SetLevel(log::Level::kDebug);
        std::thread task([&] {
          RunGuarded(watchdog.Guard(), [] { throw std::runtime_error("boom"); });
          log::Info("clean-up ran");
        });
        task.join();
      },
      "msg=\"Failure: boom\"");
  // Lets a repeated run in this process create a new directory instead of taking itself for the
  // child.
  unsetenv(kPathVar);

  FailureWatchdogRecord record;
  Status st = record.ReadFromFile(path);
  EXPECT_TRUE(st) << st.error().message();
  const int64_t now =
      std::chrono::duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count();
  // The stamp was written by the child with its own clock, so this relies on a new ManualClock
  // starting at the same time in both processes.
  EXPECT_EQ(record.Timestamps, (std::vector<int64_t>{now}));
  std::filesystem::remove_all(dir);
}

class DisableFtpIntegrationTest : public FailureWatchdogTest {};

TEST_F(DisableFtpIntegrationTest, RunsTheAgentCommandWithTheRequest) {
  std::string out = dir_ + "/args";
  // Writes one argument per line; quoting "$@" keeps the JSON, which contains spaces, as a single
  // argument.
  std::string agent = Script("agent", "for a in \"$@\"; do echo \"$a\"; done > " + out);
  Status st = disableFtpIntegration(agent);
  ASSERT_TRUE(st) << st.error().message();
  std::ifstream in(out);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{"config", "update",
                                            "{\"PAM\": {\"ftp_protection\": false}}"}));
  EXPECT_EQ(args.back().size(), 34u);
  EXPECT_EQ(Captured().Messages(), std::vector<std::string>{"Disabling ftp integration"});
}

TEST_F(DisableFtpIntegrationTest, FailuresReachTheWatchdogLog) {
  struct Case {
    std::string name;
    std::string agent;
    std::chrono::milliseconds timeout;
    std::string want;
  };
  // The slow script uses exec so that sleep replaces the shell and the kill hits it directly. The
  // last case names a file that does not exist, so the command fails to start.
  const Case cases[] = {
      {"exit 1", Script("fails", "exit 1"), 30s, "failed to execute callback: exit status 1"},
      {"too slow", Script("slow", "exec sleep 60"), 500ms,
       "failed to execute callback: killed after the time-out of 500 ms"},
      {"missing", dir_ + "/missing", 30s,
       "failed to execute callback: start " + dir_ + "/missing: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is emptied per case because the comparison below expects exactly this case's two
    // messages.
    Captured().Clear();
    FailureWatchdog watchdog(
        path_, [&] { return disableFtpIntegration(c.agent, c.timeout); }, clock_);
    // Limit 0 makes a single failure run the callback and leaves no stamps behind for the next
    // case, which uses the same file.
    watchdog.Configure(0, 3600, true);
    watchdog.RecordFailure(clock_.Now());
    EXPECT_EQ(Captured().Messages(),
              (std::vector<std::string>{"Disabling ftp integration", c.want}));
  }
}

// Only reads the shared instance: recording a failure or configuring it here would carry over to
// other users in the process.
TEST(FailureWatchdogDefaultsTest, ProcessWideInstance) {
  FailureWatchdog& watchdog = failureWatchdog();
  EXPECT_EQ(&watchdog, &failureWatchdog());
  EXPECT_TRUE(watchdog.Enabled());
  EXPECT_EQ(watchdog.Limit(), 10);
  EXPECT_EQ(watchdog.Period(), std::chrono::hours(1));
}

}  // namespace
}  // namespace qv::agent
