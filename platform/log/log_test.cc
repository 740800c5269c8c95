/*
 * Checks the logger from the text of one line up to its delivery: quoting and time, level
 * threshold, hooks, the repeat limit, lazily built lines, thread batches, the journal prefix and
 * the system log writer's time-out. The Logger tests give it a pipe, an unlinked temporary file or
 * /dev/null as output, then compare the bytes that arrived or the entries a hook recorded.
 * Rate-limit tests move a ManualClock instead of sleeping. A pipe read to its end needs its write
 * end closed first, or the read would wait forever. TZ and JOURNAL_STREAM belong to the whole
 * process, so guard objects unset them when a test ends.
 */
#include "platform/log/log.h"

#include "platform/log/syslog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::log {
namespace {

// Sets the process's time zone for one scope. tzset makes the C library take up the changed
// variable, both on entry and on exit. The object must outlive the FormatLine calls whose time
// text is compared; afterwards TZ is left unset.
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
  // Fields are given out of order and expected sorted by key: alpha, error, zeta. The alpha value
  // holds the punctuation that needs no quotes, while the message is quoted for its spaces.
  Entry e = At(Level::kWarn, "Value in config file is out of range 101",
               {{"zeta", 1}, {"alpha", "a/b@c^d+e-f.g_h"}, {"error", qv::Error("boom")}});
  EXPECT_EQ(FormatLine(e),
            "time=\"2026-12-20T10:11:12Z\" level=warning "
            "msg=\"Value in config file is out of range 101\" alpha=a/b@c^d+e-f.g_h "
            "error=boom zeta=1\n");
}

TEST(LogFormatTest, LocalOffset) {
  // POSIX zone strings count westward, so -05:30 means five and a half hours ahead of UTC:
  // 10:11:12 becomes 15:41:12 and prints as +05:30.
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
  // Quoting and escaping are separate matters here: valid UTF-8 beyond ASCII gets quotes but keeps
  // its bytes, whereas control bytes and invalid UTF-8 become \x escapes. An empty string stays
  // bare, unlike the missing value, which prints as a quoted <nil>. The long last value puts its
  // only special character at the very end.
  const Case cases[] = {
      {"plain", "v=plain"},
      {"", "v="},
      {"with space", "v=\"with space\""},
      {"a\"b\\c", "v=\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "v=\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "v=\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "v=\"caf\xc3\xa9\""},
      {"bad\xff", "v=\"bad\\xff\""},
      // Not UTF-8 though shaped like it: an overlong "/", a surrogate, each byte escaped.
      {"\xc0\xaf\xed\xa0\x80", "v=\"\\xc0\\xaf\\xed\\xa0\\x80\""},
      {Value::Strings{"a", "b"}, "v=\"[a b]\""},
      {true, "v=true"},
      {int64_t{-5}, "v=-5"},
      {uint64_t{18446744073709551615u}, "v=18446744073709551615"},
      {Value(), "v=\"<nil>\""},
      {qv::Error("dial: refused"), "v=\"dial: refused\""},
      {Value::StringMap{{"a", "1"}, {"b", "2"}}, "v=\"map[a:1 b:2]\""},
      {1.5, "v=1.5"},
      {std::string(300, 'x') + "\n", "v=\"" + std::string(300, 'x') + "\\n\""},
  };
  for (const Case& c : cases) {
    std::string line = FormatLine(At(Level::kInfo, "m", {{"v", c.value}}));
    // The search includes the leading space so that it matches the start of a field; adding 1 then
    // drops that space. What remains runs to the end of the line, so the newline is compared too.
    std::string tail = line.substr(line.find(" v=") + 1);
    EXPECT_EQ(tail, c.want + "\n") << c.want;
  }
}

class RecordingHook : public Hook {
 public:
  // Warnings are left out on purpose of the test below: a warning that is written but not recorded
  // shows that a hook's levels are applied apart from the logger's threshold.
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
  // Replaces the process exit, so the test survives the fatal entry. The starting value -1 lets
  // the check before that entry show that no earlier level called it.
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
  // The lines are few enough to sit in the pipe until now. Closing the write end lets the read
  // loop below see end of file.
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

// Hook that keeps whole entries, for the repeat limit's count field.
class EntryHook : public Hook {
 public:
  std::vector<Level> Levels() const override {
    return {Level::kError, Level::kWarn, Level::kInfo, Level::kFatal};
  }
  void Fire(Entry& entry) override { seen.push_back(entry); }
  std::vector<Entry> seen;
};

// "msg[suppressed]" of each entry the hook saw, e.g. "a" or "a[3]".
std::vector<std::string> Seen(const EntryHook& hook) {
  std::vector<std::string> out;
  for (const Entry& e : hook.seen) {
    // Find gives a null pointer when the entry has no such field, so an entry without a count
    // yields "a" and could not be confused with a count of zero, "a[0]".
    const Value* n = e.Find("suppressed");
    out.push_back(n ? e.message + "[" + n->Text() + "]" : e.message);
  }
  return out;
}

TEST(LoggerRateLimitTest, RepeatsAreCountedAndWithheldFromHooksAndOutput) {
  struct Step {
    int atMs;  // clock reading since the start
    Level level;
    std::string message;
    std::string error;  // empty: no error field
    bool limited = true;
    bool limitedAtEveryLevel = false;  // LogLimited
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const Level E = Level::kError, W = Level::kWarn, I = Level::kInfo;
  // In the first case the entry at 0 passes, those at 1, 5000 and 9999 are withheld, and the one
  // at exactly 10000 passes with a count of 3, so the interval's end is inclusive. The entry at
  // 10001 is withheld again, and no later entry reports it. In the last case the final info line
  // goes through plain Log and passes, although it comes 1 ms after a limited one.
  const Case cases[] = {
      {"a burst gives one line, the next after the interval carries the count",
       {{0, E, "disk", "full"},
        {1, E, "disk", "full"},
        {5000, E, "disk", "full"},
        {9999, E, "disk", "full"},
        {10000, E, "disk", "full"},
        {10001, E, "disk", "full"}},
       {"disk", "disk[3]"}},
      {"no count when nothing was dropped", {{0, W, "w", ""}, {20000, W, "w", ""}}, {"w", "w"}},
      {"another error text is another kind",
       {{0, E, "write", "a"}, {1, E, "write", "b"}, {2, E, "write", "a"}},
       {"write", "write"}},
      {"another level is another kind", {{0, E, "m", ""}, {1, W, "m", ""}}, {"m", "m"}},
      {"info and below are never limited", {{0, I, "i", ""}, {1, I, "i", ""}}, {"i", "i"}},
      {"an entry exempted from the limit always passes and is not counted",
       {{0, W, "key", "", false}, {1, W, "key", "", false}, {2, W, "key", ""}, {3, W, "key", ""}},
       {"key", "key", "key"}},
      {"an info line logged under the limit is limited like a warning",
       {{0, I, "refused", "", true, true},
        {1, I, "refused", "", true, true},
        {10000, I, "refused", "", true, true},
        {10001, I, "refused", ""}},
       {"refused", "refused[1]", "refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int null = open("/dev/null", O_WRONLY);
    // A new clock and logger for each case keep the kinds seen in one from being limited in the
    // next. The logger holds a pointer to the clock, which is declared first and so is destroyed
    // after it.
    ManualClock clock;
    Logger logger;
    logger.SetOutput(null);
    logger.SetClock(&clock);
    auto hook = std::make_shared<EntryHook>();
    logger.AddHook(hook);
    int now = 0;
    for (const Step& s : c.steps) {
      // Steps give absolute times but the clock moves by differences: from 1 to 5000 it advances
      // 4999 ms. Steps must therefore be listed in time order.
      clock.Advance(std::chrono::milliseconds(s.atMs - now));
      now = s.atMs;
      Fields f;
      if (!s.error.empty()) f.emplace_back("error", qv::Error(s.error));
      // LogLimited takes no exemption flag, so a step's limited value has no effect on this
      // branch.
      if (s.limitedAtEveryLevel) {
        logger.LogLimited(s.level, s.message, std::move(f));
      } else {
        logger.Log(s.level, s.message, std::move(f), s.limited);
      }
    }
    EXPECT_EQ(Seen(*hook), c.want);
    close(null);
  }
}

TEST(LoggerRateLimitTest, OutputLinesFatalAndSwitchingOff) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ManualClock clock;
  Logger logger;
  logger.SetOutput(fds[1]);
  logger.SetClock(&clock);
  int exits = 0;
  logger.SetExitFunc([&](int) { ++exits; });
  // The first of the 1000 is written and 999 are withheld; the entry after the 10 seconds reports
  // that number. Only six lines reach the pipe in the whole test, so it needs no reader while
  // logging.
  for (int i = 0; i < 1000; ++i) logger.Log(Level::kError, "accept: x");
  clock.Advance(std::chrono::seconds(10));
  logger.Log(Level::kError, "accept: x");
  logger.Log(Level::kFatal, "start: y");
  logger.Log(Level::kFatal, "start: y");
  // An interval of zero switches the limit off: both errors below pass at the same clock reading,
  // with no count.
  logger.SetRateLimit(std::chrono::seconds(0));
  logger.Log(Level::kError, "accept: x");
  logger.Log(Level::kError, "accept: x");
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = out.substr(at, nl - at);
    // Drops the time field, leaving text that can be compared exactly.
    lines.push_back(line.substr(line.find(" level=") + 1));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "level=error msg=\"accept: x\"",
                       "level=error msg=\"accept: x\" suppressed=999",
                       "level=fatal msg=\"start: y\"",
                       "level=fatal msg=\"start: y\"",
                       "level=error msg=\"accept: x\"",
                       "level=error msg=\"accept: x\"",
                   }));
  EXPECT_EQ(exits, 2) << "fatal entries are never withheld";
}

TEST(LoggerRateLimitTest, ManyKindsStayBounded) {
  int null = open("/dev/null", O_WRONLY);
  ManualClock clock;
  Logger logger;
  logger.SetOutput(null);
  logger.SetClock(&clock);
  auto hook = std::make_shared<EntryHook>();
  logger.AddHook(hook);
  // The 100 kinds beyond the table's size cannot be tracked, and the test expects them to pass
  // rather than be lost.
  const size_t kinds = Logger::kMaxTrackedKinds + 100;
  for (size_t i = 0; i < kinds; ++i) logger.Log(Level::kError, "e" + std::to_string(i));
  EXPECT_EQ(hook->seen.size(), kinds) << "untracked kinds pass";
  // Quiet kinds make room again once their interval has passed.
  clock.Advance(Logger::kDefaultRateLimit);
  hook->seen.clear();
  // One entry out of three shows that "new" found a place in the table. Had the table still been
  // full, it would be untracked and all three would pass.
  for (int i = 0; i < 3; ++i) logger.Log(Level::kError, "new");
  EXPECT_EQ(Seen(*hook), (std::vector<std::string>{"new"}));
  close(null);
}

TEST(LoggerTest, LazyLinesAreBuiltOnlyAtTheirLevel) {
  int null = open("/dev/null", O_WRONLY);
  Logger logger;
  logger.SetOutput(null);
  auto hook = std::make_shared<EntryHook>();
  logger.AddHook(hook);
  int built = 0;
  // Counts its own calls, which shows whether the logger asked for the line at all, not merely
  // whether it was written.
  auto line = [&] {
    ++built;
    return Line{"lazy", {{"n", built}}};
  };
  logger.LogLazy(Level::kDebug, line);
  EXPECT_EQ(built, 0) << "below the level nothing is built";
  logger.SetLevel(Level::kTrace);
  logger.LogLazy(Level::kDebug, line);
  EXPECT_EQ(built, 1);
  close(null);
}

// Lines logged by many threads at once come out whole and each once: on a regular file, which
// they are written to without the logger's lock, and on a pipe with lines longer than it keeps
// whole by itself.
TEST(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 200;
  // With 6000 bytes of payload a line exceeds the 4096 bytes that Linux writes to a pipe in one
  // piece, so without the logger's care lines of different threads could mix.
  const std::string payload(6000, 'x');
  for (bool toPipe : {false, true}) {
    SCOPED_TRACE(toPipe ? "pipe" : "regular file");
    int fds[2] = {-1, -1};
    if (toPipe) {
      ASSERT_EQ(pipe(fds), 0);
    } else {
      char path[] = "/tmp/qv-log-test-XXXXXX";
      fds[1] = mkstemp(path);
      ASSERT_GE(fds[1], 0);
      // The name goes at once, but the file lives until its descriptor is closed, so nothing is
      // left behind even if an assertion ends the test early.
      unlink(path);
    }
    std::string out;
    std::thread reader;
    // The 1600 lines come to over 9 MB, far more than a pipe holds. Without a thread draining it,
    // the writers would block and the joins below would not return.
    if (toPipe) {
      reader = std::thread([&] {
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
      });
    }
    {
      Logger logger;
      logger.SetOutput(fds[1]);
      logger.SetLevel(Level::kTrace);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // Debug lines are outside the repeat limit, so the same message 1600 times is not
          // withheld.
          for (int i = 0; i < kLines; ++i)
            logger.Log(Level::kDebug, "line", {{"p", payload}, {"t", t}});
        });
      }
      for (auto& th : threads) th.join();
    }
    if (toPipe) {
      // The order matters: closing the write end ends the reader's loop, and only after the join
      // may this thread look at out, which the reader was appending to.
      close(fds[1]);
      reader.join();
      close(fds[0]);
    } else {
      char buf[65536];
      // Reads at an explicit offset, the number of bytes gathered so far, so the file position
      // left by the writes plays no part.
      for (ssize_t n; (n = pread(fds[1], buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
        out.append(buf, n);
      }
      close(fds[1]);
    }
    std::vector<int> perThread(kThreads);
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string_view line(out.data() + at, nl - at);
      ASSERT_TRUE(line.starts_with("time=\"")) << line.substr(0, 80);
      std::string_view rest = line.substr(line.find(" level=") + 1);
      // Fields are sorted, so p comes before t and the whole payload must match before the thread
      // number is read. A line with another's bytes inside fails here.
      const std::string head = "level=debug msg=line p=" + payload + " t=";
      ASSERT_TRUE(rest.starts_with(head)) << rest.substr(0, 80);
      int t = std::stoi(std::string(rest.substr(head.size())));
      ASSERT_TRUE(t >= 0 && t < kThreads) << t;
      ++perThread[t];
    }
    // The loop above looks only at text ended by a newline, so a fragment after the last one has
    // to be caught separately.
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "a torn last line";
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kLines));
  }
}

// Everything readable from `fd` now, without waiting.
std::string Pending(int fd) {
  std::string out;
  char buf[65536];
  int flags = fcntl(fd, F_GETFL);
  // With O_NONBLOCK an empty pipe makes read fail instead of wait, which ends the loop. The flag
  // touches only the read end, so the logger's writes still block as usual, and the old flags are
  // put back afterwards.
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  fcntl(fd, F_SETFL, flags);
  return out;
}

// The messages of the lines in `out`, in order.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> msgs;
  // Steps over the 5 characters of " msg=" and takes the text up to a space or newline: " msg=big
  // p=xxx" gives "big". This suits only one-word messages, which are written without quotes.
  for (size_t at = 0; (at = out.find(" msg=", at)) != std::string::npos; at += 5) {
    size_t end = out.find_first_of(" \n", at + 5);
    msgs.push_back(out.substr(at + 5, end - at - 5));
  }
  return msgs;
}

// A batch holds the thread's plain lines until it is flushed, full or ended; a line of any
// other kind, and the lines of threads without a batch, go out at once and in order.
TEST(LineBatchTest, GathersPlainLinesAndKeepsTheThreadsOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Logger logger;
  logger.SetOutput(fds[1]);
  logger.SetLevel(Level::kTrace);
  {
    LineBatch batch;
    logger.Log(Level::kDebug, "a");
    logger.Log(Level::kTrace, "b");
    EXPECT_EQ(Pending(fds[0]), "") << "gathered, not written";
    // Joined at once, so its line is in the pipe before the check; a and b must still be held
    // then, as the batch belongs to this thread alone.
    std::thread([&] { logger.Log(Level::kDebug, "other"); }).join();
    EXPECT_EQ(Messages(Pending(fds[0])), std::vector<std::string>{"other"});
    LineBatch::Flush();
    EXPECT_EQ(Messages(Pending(fds[0])), (std::vector<std::string>{"a", "b"}));
    LineBatch::Flush();
    EXPECT_EQ(Pending(fds[0]), "");

    // A limited line (a warning) comes after what the thread gathered before it.
    logger.Log(Level::kDebug, "c");
    logger.Log(Level::kWarn, "w");
    // Gathered after the warning, so it stays in the batch and turns up first in the next write.
    logger.Log(Level::kDebug, "d");
    EXPECT_EQ(Messages(Pending(fds[0])), (std::vector<std::string>{"c", "w"}));

    // 16 KB gathered are written without waiting for a flush.
    const std::string payload(1000, 'x');
    // Twenty lines of over 1000 bytes pass the 16 KB mark once, which forces a write partway.
    // Fewer than 21 messages, d plus the twenty, may have arrived by then.
    for (int i = 0; i < 20; ++i) logger.Log(Level::kDebug, "big", {{"p", payload}});
    std::vector<std::string> got = Messages(Pending(fds[0]));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "d");
    EXPECT_LT(got.size(), 21u) << "the rest waits for the next flush";
    logger.Log(Level::kDebug, "last");
  }
  std::vector<std::string> rest = Messages(Pending(fds[0]));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "last") << "the batch's end writes what it holds";
  close(fds[0]);
  close(fds[1]);
}

// The journal's priority prefix: present exactly while the output is the stream that
// JOURNAL_STREAM names, computed when the output is set.
TEST(LoggerJournalTest, PriorityPrefixOnlyOnTheNamedStream) {
  ScopedTz tz("UTC");
  // Runs on each way out of the test, failed assertions included, so the variable does not reach
  // later tests.
  struct EnvVar {
    ~EnvVar() { unsetenv("JOURNAL_STREAM"); }
  } restore;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fds[1], &st), 0);
  // The stream is named as device:inode. The other name differs only in the inode, so a match on
  // the device alone would be noticed.
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);

  struct Case {
    const char* name;
    std::optional<std::string> env;
    bool prefixed;
  };
  const Case cases[] = {
      {"names the output", self, true},
      {"names another stream", other, false},
      {"unset", std::nullopt, false},
      {"malformed", self + "x", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      setenv("JOURNAL_STREAM", c.env->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(IsJournalStream(fds[1], std::getenv("JOURNAL_STREAM")), c.prefixed);
    // Made after the variable is set, because the prefix is decided in SetOutput. A new logger per
    // case also starts with no repeats on record, so the same "m" is not withheld.
    Logger logger;
    logger.SetOutput(fds[1]);
    logger.SetLevel(Level::kTrace);
    logger.SetExitFunc([](int) {});
    const std::pair<Level, char> levels[] = {
        {Level::kFatal, '2'}, {Level::kError, '3'}, {Level::kWarn, '4'},
        {Level::kInfo, '6'},  {Level::kDebug, '7'}, {Level::kTrace, '7'},
    };
    for (const auto& [level, digit] : levels) {
      logger.Log(level, "m", {{"k", "v"}});
      char buf[512];
      ssize_t n = read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0);
      std::string got(buf, static_cast<size_t>(n));
      // The entry has an empty time, so both lines are compared only from " level=" on.
      std::string want = FormatLine(Entry{level, {}, "m", {{"k", "v"}}});
      // The time differs; the rest of the line is the same byte for byte.
      want = want.substr(want.find(" level="));
      std::string prefix = c.prefixed ? std::string{'<', digit, '>'} : std::string();
      // Five more characters cover "time=", so without a prefix the line must begin directly with
      // it.
      EXPECT_EQ(got.substr(0, prefix.size() + 5), prefix + "time=") << got;
      EXPECT_EQ(got.substr(got.find(" level=")), want);
    }
  }
  close(fds[0]);
  close(fds[1]);
}

TEST(SyslogWriterTest, AStalledSystemLogHoldsAWriteOnlyForTheSendTimeout) {
  char dir[] = "/tmp/qv-syslog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log.sock";
  int sink = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto writer = SyslogWriter::Connect(80, "qv-test", {path});
  ASSERT_TRUE(writer.has_value());

  // Nobody reads the sink: its queue fills, then a write waits for the time-out and fails.
  const auto start = std::chrono::steady_clock::now();
  Status last = Ok();
  // Ends at the first failed write; the count is only a bound in case the queue does not fill. The
  // 30 seconds below leave wide room above the one-second time-out.
  for (int i = 0; i < 100000 && last; ++i) last = (*writer)->Err("refused " + std::to_string(i));
  EXPECT_FALSE(last.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ::close(sink);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace qv::log
