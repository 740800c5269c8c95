/*
 * Checks the Reader against hand-written encodings, and in one test against bytes made by the
 * Append functions. The main concern is where the cursor stands after a value, and that cut or
 * overstated input gives an error instead of a read past the end.
 */
#include "platform/msgpack/msgpack.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::msgpack {
namespace {

// Takes ints so that bytes above 0x7f can be listed without casts, and keeps zero bytes, which a C
// string would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Skip takes exactly one value of every form, whatever follows it.
TEST(MsgpackReaderTest, SkipTakesExactlyOneValue) {
  // For the nested map 82 a1 6b 81 01 02 03 90, Skip's count of pending values goes 1, 4, 3, 4, 3,
  // 2, 1, 0: each header uses one value and adds two per entry.
  const std::string values[] = {
      Bytes({0x05}),
      Bytes({0xe0}),
      Bytes({0xc0}),
      Bytes({0xc3}),
      Bytes({0xcc, 0xff}),
      Bytes({0xcf, 1, 2, 3, 4, 5, 6, 7, 8}),
      Bytes({0xd1, 1, 2}),
      Bytes({0xca, 1, 2, 3, 4}),
      Bytes({0xcb, 1, 2, 3, 4, 5, 6, 7, 8}),
      Bytes({0xa2, 'h', 'i'}),
      Bytes({0xd9, 0x01, 'x'}),
      Bytes({0xda, 0x00, 0x01, 'x'}),
      Bytes({0xdb, 0, 0, 0, 1, 'x'}),
      Bytes({0xc4, 0x01, 'x'}),
      Bytes({0xc5, 0x00, 0x01, 'x'}),
      Bytes({0xc6, 0, 0, 0, 1, 'x'}),
      Bytes({0xc7, 0x01, 0x05, 'x'}),
      Bytes({0xc8, 0x00, 0x01, 0x05, 'x'}),
      Bytes({0xc9, 0, 0, 0, 1, 0x05, 'x'}),
      Bytes({0xd4, 0x05, 'x'}),
      Bytes({0xd8, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
      Bytes({0x92, 0x01, 0x91, 0x80}),                                // [1, [{}]]
      Bytes({0xdc, 0x00, 0x02, 0x01, 0x02}),                          // array 16
      Bytes({0xdd, 0, 0, 0, 1, 0xc0}),                                // array 32
      Bytes({0x82, 0xa1, 'k', 0x81, 0x01, 0x02, 0x03, 0x90}),         // {"k": {1: 2}, 3: []}
      Bytes({0xde, 0x00, 0x01, 0x01, 0x02}),                          // map 16
      Bytes({0xdf, 0, 0, 0, 1, 0xc4, 0x00, 0xd6, 0x01, 1, 2, 3, 4}),  // map 32
  };
  for (const std::string& v : values) {
    // 0x7f is a complete value itself, so a Skip that went one value too far would still succeed;
    // only the check of rest() shows it.
    const std::string input = v + "\x7f";
    Reader r(input);
    ASSERT_TRUE(r.Skip()) << testing::PrintToString(v);
    EXPECT_EQ(r.rest(), "\x7f") << testing::PrintToString(v);
    // Cut anywhere, the value is incomplete.
    for (size_t n = 0; n < v.size(); ++n) {
      // Cut from `v`, without the trailing 0x7f, which could stand in for a missing byte. Length 0
      // is included, so empty input must fail too.
      Reader cut(std::string_view(v).substr(0, n));
      EXPECT_FALSE(cut.Skip()) << testing::PrintToString(v) << " cut to " << n;
    }
  }
}

TEST(MsgpackReaderTest, DeepNestingIsSkippedWithoutRecursion) {
  // Each 0x91 uses one pending value and adds one, so the count stays at 1 for all million levels
  // and no stack grows.
  std::string deep(1'000'000, static_cast<char>(0x91));  // [[[[...nil...]]]]
  deep.push_back(static_cast<char>(0xc0));
  Reader r(deep);
  ASSERT_TRUE(r.Skip());
  EXPECT_TRUE(r.rest().empty());
}

// A count from the input is checked before any caller can size anything by it.
TEST(MsgpackReaderTest, HeadersAnnouncingMoreThanTheBytesLeftFail) {
  // Two values announced and two bytes left is just enough. The temporary string lives to the end
  // of the expression, which is as long as the Reader needs it.
  EXPECT_TRUE(Reader(Bytes({0x92, 0x01, 0x02})).ArrayHeader());
  EXPECT_FALSE(Reader(Bytes({0x92, 0x01})).ArrayHeader());
  EXPECT_TRUE(Reader(Bytes({0x81, 0x01, 0x02})).MapHeader());
  EXPECT_FALSE(Reader(Bytes({0x81, 0x01})).MapHeader());  // one entry is two values
  for (const std::string& huge :
       {Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), Bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0x01})}) {
    Reader r(huge);
    // Both announce 4294967295 items with one byte left. For the map that is doubled to 8589934590
    // values, which 64-bit arithmetic holds without wrapping.
    auto n = huge[0] == static_cast<char>(0xdd) ? r.ArrayHeader() : r.MapHeader();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "unexpected end of data");
  }
}

TEST(MsgpackReaderTest, ReadsLeaveTheCursorAfterTheValue) {
  std::string b;
  AppendMapHeader(b, 1);
  AppendStr(b, "k");
  // Too large for int 16, so it is written as 0xd2 and four bytes, and reading it back depends on
  // sign extension from 32 bits.
  AppendInt(b, -1'700'000'000);
  b += Bytes({0xc4, 0x01, 'v'});
  Reader r(b);
  ASSERT_EQ(r.MapHeader().value_or(0), 1u);
  EXPECT_EQ(r.Next().value_or(Kind::kInvalid), Kind::kStr);
  EXPECT_EQ(r.StrOrBin().value_or(""), "k");
  EXPECT_EQ(r.Int().value_or(0), -1'700'000'000);
  // The next value is a bin, which Str refuses and StrOrBin accepts. The cursor is unspecified
  // after an error, so a new Reader takes the last three bytes.
  EXPECT_FALSE(r.Str());
  Reader bin(std::string_view(b).substr(b.size() - 3));
  EXPECT_EQ(bin.StrOrBin().value_or(""), "v");
  EXPECT_TRUE(bin.rest().empty());
  // At the end of the input even a peek is an error, not a kind.
  EXPECT_FALSE(bin.Next());
}

}  // namespace
}  // namespace qv::msgpack
