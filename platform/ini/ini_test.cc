/*
 * Checks the INI reader from text up to files on disk. The table tests parse literal strings,
 * compare one looked-up value or an exact error message, and call the integer, boolean and list
 * converters directly. The drop-in tests share a fixture that builds a fresh temporary directory
 * with a main file for each test; they add files beside it, load the whole set and check which
 * value won, where it came from, or how the load failed.
 */
#include "platform/ini/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace qv::ini {
namespace {

TEST(IniParseTest, Syntax) {
  struct Case {
    const char* name;
    std::string content;
    std::string key;
    // nullopt means that the key must be absent, which differs from "", a key present with an
    // empty value.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"plain", "a = b\n", "a", "b"},
      {"colon separator", "a: b\n", "a", "b"},
      {"first delimiter wins", "a = b:c=d\n", "a", "b:c=d"},
      {"trimmed", "  a   =   b c  \n", "a", "b c"},
      {"case-sensitive key", "A = b\n", "a", std::nullopt},
      {"hash comment in value", "a = b # c\n", "a", "b"},
      {"semicolon in value", "a = b;c\n", "a", "b"},
      {"comment inside quotes too", "a = \"b#c\"\n", "a", "\"b"},
      {"double quotes removed", "a = \"b c\"\n", "a", "b c"},
      {"single quotes removed", "a = 'b'\n", "a", "b"},
      {"inner quote keeps quotes", "a = \"b\"c\"\n", "a", "\"b\"c\""},
      {"backquotes keep comment chars", "a = `b#c;d`\n", "a", "b#c;d"},
      {"triple quotes", "a = \"\"\"x;y\"\"\"\n", "a", "x;y"},
      {"triple quotes over lines", "a = \"\"\"x\ny\"\"\"\n", "a", "x\ny"},
      {"later key wins", "a = 1\na = 2\n", "a", "2"},
      {"empty value", "a =\n", "a", ""},
      {"other section not read", "[main]\na = b\n", "a", std::nullopt},
      {"DEFAULT section read", "[x]\na = 1\n[DEFAULT]\na = b\n", "a", "b"},
      {"comment lines", "# a = 1\n  ; a = 2\na=3\n", "a", "3"},
      {"crlf", "a = b\r\n", "a", "b"},
      {"no trailing newline", "a=b", "a", "b"},
  };
  for (const Case& c : cases) {
    auto f = IniFile::Parse(c.content);
    // Stops the test here, since the next line dereferences the result; the streamed error is
    // evaluated only when the assertion fails.
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->Get(c.key), c.want) << c.name;
  }
}

TEST(IniParseTest, Errors) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Each message quotes the offending text. In the first case the valid line before the junk does
  // not help: one bad line fails the whole parse.
  const Case cases[] = {
      {"a = 1\njunk line\n", "key-value delimiter not found: junk line"},
      {"[open\n", "unclosed section: [open"},
      {"a = `never closed\n", "unclosed quoted value: `never closed"},
  };
  for (const Case& c : cases) {
    auto f = IniFile::Parse(c.content);
    ASSERT_FALSE(f.has_value()) << c.content;
    EXPECT_EQ(f.error().message(), c.want);
  }
  auto missing = IniFile::Load("/nonexistent/qzx.ini");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open /nonexistent/qzx.ini: No such file or directory");
}

TEST(IniValueTest, Integers) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  };
  // The four long numbers sit on both sides of the int64_t limits: 2^63 - 1 and -2^63 are
  // accepted, and one step beyond either gives nullopt.
  const Case cases[] = {
      {"10", 10},
      {"+10", 10},
      {"-10", -10},
      {"010", 8},
      {"0x0a", 10},
      {"0X1F", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0", 0},
      {"-0", 0},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"08", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
}

TEST(IniValueTest, BoolsAndLists) {
  for (const char* t :
       {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"}) {
    EXPECT_EQ(ParseBool(t), true) << t;
  }
  for (const char* f :
       {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"}) {
    EXPECT_EQ(ParseBool(f), false) << f;
  }
  // "Y" and "oN" pin down that the spellings are matched exactly, without folding case.
  for (const char* x : {"", "Y", "oN", "enabled", "2"}) EXPECT_EQ(ParseBool(x), std::nullopt) << x;

  using V = std::vector<std::string>;
  EXPECT_EQ(SplitList(""), V{});
  EXPECT_EQ(SplitList("a, b"), (V{"a", "b"}));
  // The C++ literal stands for a\,b, so the first comma belongs to the item and only the second
  // one splits.
  EXPECT_EQ(SplitList("a\\,b, c"), (V{"a,b", "c"}));
  EXPECT_EQ(SplitList("a\\b"), (V{"a\\b"}));
  EXPECT_EQ(SplitList("a,"), (V{"a"}));
  // An empty item between commas is kept, unlike the one after a trailing comma in the case above.
  EXPECT_EQ(SplitList("a,,b"), (V{"a", "", "b"}));
}

// A main file with its drop-in directory in a private temporary directory.
class DropInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/qv-ini-XXXXXX";
    dir_ = mkdtemp(tmpl);
    main_ = dir_ + "/qzx.ini";
    // All three keys start as "main", so a test can see from the value alone whether a drop-in
    // replaced it.
    Write(main_, "a = main\nb = main\nc = main\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates the parent directories, so the first drop-in written also brings the ".d" directory
  // into being. The temporary stream closes at the end of its statement, which puts the content in
  // the file before a load reads it.
  void Write(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  }
  std::string DropIn(const std::string& name) { return main_ + ".d/" + name; }
  std::string dir_, main_;
};

TEST_F(DropInTest, ReadAfterTheFileInNameOrderLaterValuesWin) {
  // Written before "10-a.ini", so creation order differs from name order. By name, b goes from
  // main to 10 to 20, and c from main to 20 to empty.
  Write(DropIn("20-b.ini"), "b = 20\nc = 20\n");
  Write(DropIn("10-a.ini"), "b = 10\nd = 10\n");
  Write(DropIn("30-c.ini"), "c =\n");
  // Not drop-ins: other suffixes (editor and dpkg leftovers) and hidden files.
  Write(DropIn("40-x.ini.dpkg-old"), "a = old\n");
  Write(DropIn("40-x.ini~"), "a = backup\n");
  Write(DropIn(".50-hidden.ini"), "a = hidden\n");
  auto f = IniFile::LoadWithDropIns(main_);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Get("a"), "main");
  EXPECT_EQ(f->Get("b"), "20");
  EXPECT_EQ(f->Get("c"), "");  // an empty later value replaces too
  EXPECT_EQ(f->Get("d"), "10");
  // Plain Load reads the main file alone.
  EXPECT_EQ(IniFile::Load(main_)->Get("b"), "main");
}

TEST_F(DropInTest, EachFileBeginsInTheDefaultSection) {
  Write(main_, "a = main\n[other]\nb = other\n");
  // The main file ends inside [other]. If that section carried over, this b would land among the
  // unread keys and Get("b") would find nothing.
  Write(DropIn("10.ini"), "b = dropin\n[other]\na = other\n");
  auto f = IniFile::LoadWithDropIns(main_);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Get("a"), "main");
  EXPECT_EQ(f->Get("b"), "dropin");
  // Each value remembers the line that set it; keys of other sections are kept for a check.
  EXPECT_EQ(f->OriginOf("b").file, DropIn("10.ini"));
  EXPECT_EQ(f->OriginOf("b").line, 1);
  EXPECT_EQ(f->OriginOf("a").file, main_);
  EXPECT_EQ(f->Keys(), (std::vector<std::string>{"a", "b"}));
  // The size is asserted first because the lines below index both entries.
  ASSERT_EQ(f->Unread().size(), 2u);
  EXPECT_EQ(f->Unread()[0].key, "b");
  EXPECT_EQ(f->Unread()[0].section, "other");
  EXPECT_EQ(f->Unread()[0].origin.file, main_);
  EXPECT_EQ(f->Unread()[0].origin.line, 3);
  EXPECT_EQ(f->Unread()[1].key, "a");
  EXPECT_EQ(f->Unread()[1].origin.file, DropIn("10.ini"));
}

TEST_F(DropInTest, MissingDirectoryIsNoErrorUnreadableFilesAre) {
  // SetUp writes only the main file, so the ".d" directory does not exist yet.
  EXPECT_TRUE(IniFile::LoadWithDropIns(main_).has_value());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  const Case cases[] = {
      {"syntax error names the drop-in", [&] { Write(DropIn("10.ini"), "no pair\n"); },
       DropIn("10.ini") + ": key-value delimiter not found: no pair"},
      {"drop-in that is a directory",
       [&] { std::filesystem::create_directories(DropIn("10.ini")); },
       DropIn("10.ini") + " is not a regular file"},
      // Read, it would hold the load until a writer came.
      {"drop-in that is a FIFO",
       [&] {
         std::filesystem::create_directories(main_ + ".d");
         // mkfifo does not create parent directories, hence the call before it. A failed ASSERT
         // here returns from the lambda only, not from the test.
         ASSERT_EQ(::mkfifo(DropIn("10.ini").c_str(), 0600), 0);
       },
       DropIn("10.ini") + " is not a regular file"},
      {"drop-in far larger than a configuration",
       [&] {
         std::filesystem::create_directories(main_ + ".d");
         // One byte over the limit of 1048576. The content is a single comment line that would
         // parse without error, so only the size can make the load fail.
         Write(DropIn("10.ini"), std::string((1 << 20) + 1, '#'));
       },
       DropIn("10.ini") + " is larger than 1048576 bytes"},
      {"dangling drop-in link",
       [&] {
         std::filesystem::create_directories(main_ + ".d");
         // The link itself exists and is listed by its name; opening it fails because the target
         // is missing.
         std::filesystem::create_symlink(dir_ + "/gone.ini", DropIn("10.ini"));
       },
       "open " + DropIn("10.ini") + ": No such file or directory"},
      {"drop-in path that is a file", [&] { Write(main_ + ".d", "a = 1\n"); },
       "open " + main_ + ".d: Not a directory"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, whether ".d" is a directory or a plain file; a leftover
    // "10.ini" would make mkfifo fail.
    std::filesystem::remove_all(main_ + ".d");
    c.arrange();
    auto f = IniFile::LoadWithDropIns(main_);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::ini
