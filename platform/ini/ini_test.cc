#include "platform/ini/ini.h"

#include <gtest/gtest.h>

namespace qv::ini {
namespace {

TEST(IniParseTest, Syntax) {
  struct Case {
    const char* name;
    std::string content;
    std::string key;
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
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    EXPECT_EQ(f->Get(c.key), c.want) << c.name;
  }
}

TEST(IniParseTest, Errors) {
  struct Case {
    std::string content;
    std::string want;
  };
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
  for (const char* x : {"", "Y", "oN", "enabled", "2"}) EXPECT_EQ(ParseBool(x), std::nullopt) << x;

  using V = std::vector<std::string>;
  EXPECT_EQ(SplitList(""), V{});
  EXPECT_EQ(SplitList("a, b"), (V{"a", "b"}));
  EXPECT_EQ(SplitList("a\\,b, c"), (V{"a,b", "c"}));
  EXPECT_EQ(SplitList("a\\b"), (V{"a\\b"}));
  EXPECT_EQ(SplitList("a,"), (V{"a"}));
  EXPECT_EQ(SplitList("a,,b"), (V{"a", "", "b"}));
}

}  // namespace
}  // namespace qv::ini
