#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qv::text {
namespace {

TEST(HexTest, LowerCaseHighDigitFirst) {
  const std::array<uint8_t, 5> bytes = {0x00, 0x0f, 0xa5, 0xf0, 0xff};
  EXPECT_EQ(Hex(bytes), "000fa5f0ff");
  EXPECT_EQ(Hex({}), "");
  std::string out = "\\u00";
  AppendHex(out, std::array<uint8_t, 1>{0x3c});
  EXPECT_EQ(out, "\\u003c");
  EXPECT_EQ(HexDigit(0x1b), 'b');  // only the low four bits count
}

TEST(HexTest, DecodeExactLengthEitherCase) {
  struct Case {
    std::string in;
    bool ok;
  };
  const Case cases[] = {
      {"00ffA5b0", true},  {"00FFa5B0", true},  {"00ffa5b", false},  {"00ffa5b00", false},
      {"00ffa5bg", false}, {"0x00ffa5", false}, {" 0ffa5b0", false}, {"", false},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 4> out{};
    EXPECT_EQ(DecodeHex(c.in, out), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(Hex(out), "00ffa5b0");
    }
  }
  std::array<uint8_t, 0> none{};
  EXPECT_TRUE(DecodeHex("", none));
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('/'), -1);
}

TEST(Utf8Test, DecodeTable) {
  struct Case {
    std::string in;
    char32_t value;
    size_t size;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc2\xa0", 0xa0, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xef\xbf\xbd", 0xfffd, 3},  // a literal U+FFFD is valid
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc3\xa9rest", 0xe9, 2},  // only the first sequence
      // Not UTF-8: each gives U+FFFD of one byte.
      {"\x80", 0xfffd, 1},              // stray continuation
      {"\xc0\xa0", 0xfffd, 1},          // overlong two-byte
      {"\xc1\xbf", 0xfffd, 1},          // overlong two-byte
      {"\xe0\x9f\xbf", 0xfffd, 1},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", 0xfffd, 1},  // overlong four-byte
      {"\xed\xa0\x80", 0xfffd, 1},      // surrogate
      {"\xf4\x90\x80\x80", 0xfffd, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0xfffd, 1},  // no such lead byte
      {"\xff", 0xfffd, 1},              // no such lead byte
      {"\xe2\x80", 0xfffd, 1},          // cut
      {"\xe2\x28\xa1", 0xfffd, 1},      // not a continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.size, c.size);
    bool bad = c.value == 0xfffd && c.size == 1;
    EXPECT_EQ(ValidSequenceLength("x" + c.in, 1), bad ? 0 : c.size);
  }
}

TEST(Utf8Test, DecodeLastSplitsLikeAForwardWalk) {
  struct Case {
    std::string in;
    char32_t value;
    size_t size;
  };
  const Case cases[] = {
      {"xa", 'a', 1},
      {"x\xc3\xa9", 0xe9, 2},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"x\xe2\x80", 0xfffd, 1},             // a cut tail: its last byte alone
      {"\x80\x80\x80\x80\x80", 0xfffd, 1},  // no lead byte within reach
      {"\xc3\xa9\xa9", 0xfffd, 1},          // a continuation too many
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Rune r = DecodeLastRune(c.in);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.size, c.size);
  }
}

TEST(SpaceTest, TrimAndFields) {
  struct Case {
    std::string in, trimmed;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"  alice \t", "alice", {"alice"}},
      {"alice bob", "alice bob", {"alice", "bob"}},
      {"\v\f\r\nx\r", "x", {"x"}},
      {"\xc2\xa0x\xe3\x80\x80y\xe2\x80\xa8", "x\xe3\x80\x80y", {"x", "y"}},  // NBSP, U+3000, U+2028
      {"\xc2\x85x\xe1\x9a\x80", "x", {"x"}},                                 // NEL, U+1680
      {"\xe2\x80\x8a"
       "a"
       "\xe2\x80\x8b",
       "a\xe2\x80\x8b",
       {"a\xe2\x80\x8b"}},                        // U+200A yes, U+200B no
      {"\xa0x\x85", "\xa0x\x85", {"\xa0x\x85"}},  // bare bytes are no spaces
      {"\xc0\xa0x", "\xc0\xa0x", {"\xc0\xa0x"}},  // overlong space
      {"x\xe2\x80", "x\xe2\x80", {"x\xe2\x80"}},  // cut sequence
      {"\xe2\x80\xa8", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
    std::vector<std::string> fields;
    for (std::string_view f : SplitFields(c.in)) fields.emplace_back(f);
    EXPECT_EQ(fields, c.fields);
  }
}

TEST(SpaceTest, TrimAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\r\v\fkey\r\n", "key"},
      {"a b", "a b"},
      {"\xc2\xa0x", "\xc2\xa0x"},  // only ASCII white space
      {" \n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimAsciiSpace(in), want) << in;
}

}  // namespace
}  // namespace qv::text
