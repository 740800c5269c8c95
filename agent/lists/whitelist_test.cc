/*
 * Tests the line scanner, the line parser and both lists, the lists against real files in a
 * temporary directory. The fixture combines a manual clock, which decides when a change check is
 * due, with a modification time that rises at each edit, which lets that check see the change. The
 * usual course is therefore to edit a file, advance the clock by a second and query, as the query
 * itself triggers the reload. The last test runs queries in several threads while files are
 * replaced.
 */
#include "agent/lists/whitelist.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_file_capture.h"

namespace qv::agent {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Owns a fresh directory and removes it with its content on destruction, so tests holding their
// own instance cannot see each other's files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "whitelist-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes the file and gives it the modification time `mtime` (whole seconds), so that edits
// are told apart however fast they follow each other.
void WriteFile(const std::string& path, const std::string& content, int64_t mtime) {
  // The temporary stream closes at the end of this statement, so the content is on file before the
  // time is set. A later flush would replace that time with the current one.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Feeds `data` to ScanLines in reads of at most `chunk` bytes and collects the lines. A failure is
// added as a last "ERROR" entry, so one comparison covers both the lines handed over before it and
// the error itself.
std::vector<std::string> Lines(std::string_view data, size_t chunk) {
  std::vector<std::string> out;
  size_t pos = 0;
  Status s = ScanLines(
      [&](char* buf, size_t n) -> Result<size_t> {
        // Becomes 0 once all data is consumed, which ScanLines takes as the end.
        size_t take = std::min({n, chunk, data.size() - pos});
        std::copy_n(data.data() + pos, take, buf);
        pos += take;
        return take;
      },
      [&](std::string_view line) { out.emplace_back(line); });
  if (!s) out.push_back("ERROR " + s.error().message());
  return out;
}

TEST(WhiteListFormatTest, ScanLines) {
  // Sizes 1 and 3 split lines, and the carriage return from its line feed, across reads; the large
  // size delivers these short inputs in one read.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(Lines("a\r\n\n  \r\n b c \nlast", chunk),
              (std::vector<std::string>{"a", "b c", "last"}));
    // A carriage return inside a line is kept; only one at the end is dropped.
    EXPECT_EQ(Lines("in\rner\n", chunk), (std::vector<std::string>{"in\rner"}));
  }
  std::string longest(kMaxWhiteListLine, 'x');
  // The long line arrives over 17 reads of up to 4096 bytes, so the limit must hold for the joined
  // line, not for a single chunk.
  EXPECT_EQ(Lines("a\n" + longest + "\nb", 4096), (std::vector<std::string>{"a", longest, "b"}));
  EXPECT_EQ(Lines("a\n" + longest, 4096), (std::vector<std::string>{"a", longest}));
  // The carriage return counts towards the limit.
  EXPECT_EQ(Lines("a\n" + longest + "\r\nb", 4096),
            (std::vector<std::string>{"a", "ERROR token too long"}));
  // The scanner's buffer caps the first read at 65536 bytes: "a", a line feed and 65534 x. The
  // next read brings two more x, and 65536 is over the limit of 65535.
  EXPECT_EQ(Lines("a\n" + longest + "x\nb\n", 1 << 20),
            (std::vector<std::string>{"a", "ERROR token too long"}));
  EXPECT_EQ(Lines("a\n" + longest + "x", 1 << 20),
            (std::vector<std::string>{"a", "ERROR token too long"}));
}

TEST(WhiteListFormatTest, UserIPLines) {
  struct Case {
    std::string line;
    bool counted;
    std::string user;
    std::vector<std::string> networks;
  };
  const Case cases[] = {
      {"alice 192.0.2.10 198.51.100.0/24", true, "alice", {"192.0.2.10/32", "198.51.100.0/24"}},
      {"bob 2001:db8::/48 example", true, "bob", {"2001:db8::/48"}},
      {"carol", false, "", {}},
      {"alice 192.0.2.0/24 junk 2001:db8::1", true, "alice", {"192.0.2.0/24", "2001:db8::1/128"}},
      {"dave ::ffff:192.0.2.7 192.0.2.77/24", true, "dave", {"192.0.2.7/32", "192.0.2.0/24"}},
      {"erin 192.0.2.0/33 1.2.3.04 ::/129 /8 x/y", true, "erin", {}},
      {"\xc2\xa0"
       "frank\t10.0.0.1\xe3\x80\x80"
       "10.0.0.2",
       true,
       "frank",
       {"10.0.0.1/32", "10.0.0.2/32"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = ParseUserIPLine(c.line);
    ASSERT_EQ(parsed.has_value(), c.counted);
    if (!parsed) continue;
    EXPECT_EQ(parsed->user, c.user);
    std::vector<std::string> networks;
    for (const cidr::Network& n : parsed->networks) networks.push_back(n.String());
    EXPECT_EQ(networks, c.networks);
  }
}

// Common ground of the tests that use files. Time moves only through Tick or the clock itself, so
// whether a check is due does not depend on how fast the test runs.
class WhiteListTest : public ::testing::Test {
 protected:
  void Edit(const std::string& path, const std::string& content) {
    // Each edit gets a time one second later than the one before; with an equal time, a list that
    // had read the file would not reload.
    WriteFile(path, content, ++mtime);
  }
  // Replaces the file in one step, as editors and tools that write whole files do.
  void Replace(const std::string& path, const std::string& content) {
    // The rename means a reload finds either the old content or the new one. Rewriting in place
    // could show it an empty file for a moment.
    WriteFile(path + ".new", content, ++mtime);
    fs::rename(path + ".new", path);
  }
  // Exactly the check interval: a check is due as soon as the full second has passed, not only
  // after it.
  void Tick() { clock.Advance(seconds(1)); }

  TempDir dir;
  ManualClock clock;
  int64_t mtime = 1'600'000'000;
};

// An empty path gives no list at all, while a missing file gives a list with just its reset
// content: "root" for names and nothing for pairs.
TEST_F(WhiteListTest, AbsentAndMissingLists) {
  EXPECT_EQ(NewUserWhiteList("", clock), nullptr);
  EXPECT_EQ(NewUserIPWhiteList("", clock), nullptr);
  auto users = NewUserWhiteList(dir.file("missing"), clock);
  ASSERT_NE(users, nullptr);
  EXPECT_TRUE(users->In("root"));
  EXPECT_FALSE(users->In("Root"));
  EXPECT_FALSE(users->In(""));
  auto pairs = NewUserIPWhiteList(dir.file("missing"), clock);
  ASSERT_NE(pairs, nullptr);
  EXPECT_FALSE(pairs->In("root", "127.0.0.1"));
}

TEST_F(WhiteListTest, UserNamesAreWholeTrimmedLines) {
  // Neither "#" nor an inner space is special, so "#carol" and "alice bob" are whole names. Lines
  // are trimmed but queries are not, which is why " alice" is not found below.
  Edit(dir.file("users"), "  alice  \nalice bob\r\n#carol\n\n \t\nDave");
  auto users = NewUserWhiteList(dir.file("users"), clock);
  for (const char* in : {"alice", "alice bob", "#carol", "Dave", "root"}) {
    EXPECT_TRUE(users->In(in)) << in;
  }
  for (const char* out : {"bob", "carol", "dave", " alice", "ALICE", ""}) {
    EXPECT_FALSE(users->In(out)) << out;
  }
  // A comma in the path is part of the file name.
  Edit(dir.file("a,b"), "erin\n");
  EXPECT_TRUE(NewUserWhiteList(dir.file("a,b"), clock)->In("erin"));
}

TEST_F(WhiteListTest, ChangesAreSeenAfterTheOneSecondCheck) {
  Edit(dir.file("users"), "alice\n");
  auto users = NewUserWhiteList(dir.file("users"), clock);
  EXPECT_TRUE(users->In("alice"));
  Edit(dir.file("users"), "bob\n");
  // The queries at 999 ms leave the time of the last check as it was, so one more millisecond is
  // enough to make the check due.
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(users->In("alice"));  // still within the second of the last check
  EXPECT_FALSE(users->In("bob"));
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(users->In("alice"));
  EXPECT_TRUE(users->In("bob"));
  EXPECT_TRUE(users->In("root"));

  // Deleted: only the reset content, at every later check until the file is back.
  fs::remove(dir.file("users"));
  Tick();
  EXPECT_FALSE(users->In("bob"));
  EXPECT_TRUE(users->In("root"));
  Edit(dir.file("users"), "carol\n");
  Tick();
  EXPECT_TRUE(users->In("carol"));
}

TEST_F(WhiteListTest, FileCreatedAfterStartIsPickedUp) {
  auto pairs = NewUserIPWhiteList(dir.file("pairs"), clock);
  EXPECT_FALSE(pairs->In("alice", "192.0.2.1"));
  Edit(dir.file("pairs"), "alice 192.0.2.0/24\n");
  // The file exists by now, but building the list started the interval, so this query does not
  // look at it yet.
  EXPECT_FALSE(pairs->In("alice", "192.0.2.1"));
  Tick();
  EXPECT_TRUE(pairs->In("alice", "192.0.2.1"));
}

TEST_F(WhiteListTest, OverlongLineStopsTheFileAndKeepsItUnrecorded) {
  const std::string longest(kMaxWhiteListLine, 'x');
  Edit(dir.file("users"), "alice\n" + longest + "\nbob\n");
  // A line of exactly the allowed length does not stop the scan, so the name after it is loaded.
  EXPECT_TRUE(NewUserWhiteList(dir.file("users"), clock)->In("bob"));

  Edit(dir.file("users"), "alice\n" + longest + "x\nbob\n");
  auto users = NewUserWhiteList(dir.file("users"), clock);
  // Lines handed over before the failure stay in the list; the scan never reaches those after the
  // overlong one.
  EXPECT_TRUE(users->In("alice"));
  EXPECT_FALSE(users->In("bob"));
  // The file's time was not recorded, so every check reloads, even with the time unchanged.
  WriteFile(dir.file("users"), "carol\n", mtime);
  Tick();
  EXPECT_TRUE(users->In("carol"));
  // Now it was read: an edit that keeps the time goes unnoticed.
  WriteFile(dir.file("users"), "dave\n", mtime);
  Tick();
  EXPECT_FALSE(users->In("dave"));
  EXPECT_TRUE(users->In("carol"));
}

// A FIFO would hold the request whose check reloads the list: it is refused at once, the list
// holds only what it always holds, and the warning comes once, not at every check.
TEST_F(WhiteListTest, FileThatIsNoRegularFileIsRefusedAtOnceAndSaidOnce) {
  // Nothing opens the writing end, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo(dir.file("users").c_str(), 0600), 0);
  testsupport::LogFileCapture capture;
  auto users = NewUserWhiteList(dir.file("users"), clock);
  EXPECT_TRUE(users->In("root"));
  // Each tick makes a check due, and with no time recorded each check tries the file again.
  // Together with the first load that is four failures with the same text.
  for (int i = 0; i < 3; ++i) {
    Tick();
    EXPECT_FALSE(users->In("alice"));
  }
  const std::string warning = "whitelist " + dir.file("users") + " not read: " + dir.file("users") +
                              " is not a regular file";
  std::string text = capture.Text();
  size_t first = text.find(warning);
  ASSERT_NE(first, std::string::npos) << text;
  // Searching on from just past the first match shows that the warning was not repeated.
  EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << text;

  fs::remove(dir.file("users"));
  Edit(dir.file("users"), "alice\n");
  Tick();
  EXPECT_TRUE(users->In("alice"));
}

TEST_F(WhiteListTest, UserAndAddressMatching) {
  Edit(dir.file("pairs"),
       "alice 192.0.2.0/24 junk 2001:db8::1\n"
       "carol\n"
       "dave nothing-valid 300.1.1.1\n"
       "alice 198.51.100.7\n"
       "erin ::ffff:203.0.113.0/120\n");
  auto pairs = NewUserIPWhiteList(dir.file("pairs"), clock);
  struct Case {
    const char* user;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"alice", "192.0.2.0", true},        {"alice", "192.0.2.255", true},
      {"alice", "::ffff:192.0.2.5", true}, {"alice", "2001:db8::1", true},
      {"alice", "198.51.100.7", true},  // from a second line
      {"alice", "192.0.3.1", false},       {"alice", "2001:db8::2", false},
      {"alice", "::c000:205", false},  // IPv4-compatible form is IPv6
      {"alice", "example.com", false},     {"alice", "", false},
      {"Alice", "192.0.2.1", false},       {"carol", "192.0.2.1", false},
      {"dave", "192.0.2.1", false},        {"dave", "0.0.0.0", false},
      {"erin", "203.0.113.9", true},       {"erin", "::ffff:203.0.113.9", true},
      {"nobody", "192.0.2.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairs->In(c.user, c.ip), c.in) << c.user << " " << c.ip;
  }
}

// Queries race with reloads that they trigger themselves. A miss for alice would mean that a query
// saw the content between the reset and the loading of her line.
TEST_F(WhiteListTest, QueriesDuringReloads) {
  Edit(dir.file("pairs"), "alice 192.0.2.0/24\n");
  Edit(dir.file("users"), "alice\n");
  auto pairs = NewUserIPWhiteList(dir.file("pairs"), clock);
  auto users = NewUserWhiteList(dir.file("users"), clock);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // alice stays listed in every version of the files.
        if (!pairs->In("alice", "192.0.2.9")) ++misses;
        if (!users->In("alice")) ++misses;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    Replace(dir.file("pairs"), "alice 192.0.2.0/24\nbob" + std::to_string(i) + " ::1\n");
    Replace(dir.file("users"), "alice\nbob" + std::to_string(i) + "\n");
    Tick();
    // Gives the query threads a chance to run, and so to reload, between two replacements.
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(misses.load(), 0);
  // The threads may have stopped before the last files were read. With them joined, no one else
  // holds the check token, so these two queries are sure to make the check themselves.
  Tick();
  EXPECT_TRUE(users->In("bob49"));
  EXPECT_TRUE(pairs->In("bob49", "::1"));
}

}  // namespace
}  // namespace qv::agent
