/*
 * Checks the MessagePack readers against hand-written byte strings and against the output of the
 * Append writers. Reader accepts several encodings of a value and returns results that carry an
 * error; StrictReader fills an out-parameter and returns a bool. The usual pattern is to build
 * bytes, read a value, then look at rest() to see where the cursor stopped. Truncation is tested
 * by replaying an input at shorter prefixes, with a fresh reader for each so that no cursor state
 * carries over.
 */
#include "platform/msgpack/msgpack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qv::msgpack {
namespace {

// Takes ints so that bytes above 0x7f can be listed without a narrowing error where char is
// signed. push_back also keeps zero bytes, which a C string would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Skip takes exactly one value of every form, whatever follows it.
TEST(MsgpackReaderTest, SkipTakesExactlyOneValue) {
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
    // The trailing 0x7f is itself a complete value, so a Skip that went one value too far would
    // still succeed and show only in rest().
    const std::string input = v + "\x7f";
    Reader r(input);
    ASSERT_TRUE(r.Skip()) << testing::PrintToString(v);
    EXPECT_EQ(r.rest(), "\x7f") << testing::PrintToString(v);
    // Cut anywhere, the value is incomplete.
    for (size_t n = 0; n < v.size(); ++n) {
      Reader cut(std::string_view(v).substr(0, n));
      EXPECT_FALSE(cut.Skip()) << testing::PrintToString(v) << " cut to " << n;
    }
  }
}

TEST(MsgpackReaderTest, DeepNestingIsSkippedWithoutRecursion) {
  // Each 0x91 opens an array of one element, so this is a million levels deep. A reader spending a
  // stack frame on each level would be likely to run out of stack.
  std::string deep(1'000'000, static_cast<char>(0x91));  // [[[[...nil...]]]]
  deep.push_back(static_cast<char>(0xc0));
  Reader r(deep);
  ASSERT_TRUE(r.Skip());
  EXPECT_TRUE(r.rest().empty());
}

// A count from the input is checked before any caller can size anything by it.
TEST(MsgpackReaderTest, HeadersAnnouncingMoreThanTheBytesLeftFail) {
  // Only the header is read, but an element takes at least one byte: 0x92 announces two, so two
  // bytes left are enough and one is not.
  EXPECT_TRUE(Reader(Bytes({0x92, 0x01, 0x02})).ArrayHeader());
  EXPECT_FALSE(Reader(Bytes({0x92, 0x01})).ArrayHeader());
  EXPECT_TRUE(Reader(Bytes({0x81, 0x01, 0x02})).MapHeader());
  EXPECT_FALSE(Reader(Bytes({0x81, 0x01})).MapHeader());  // one entry is two values
  for (const std::string& huge :
       {Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), Bytes({0xdf, 0xff, 0xff, 0xff, 0xff, 0x01})}) {
    Reader r(huge);
    // The cast matters where char is signed: huge[0] is negative there and would not equal the int
    // 0xdd.
    auto n = huge[0] == static_cast<char>(0xdd) ? r.ArrayHeader() : r.MapHeader();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "unexpected end of data");
  }
}

TEST(MsgpackReaderTest, ReadsLeaveTheCursorAfterTheValue) {
  std::string b;
  AppendMapHeader(b, 1);
  AppendStr(b, "k");
  AppendInt(b, -1'700'000'000);
  b += Bytes({0xc4, 0x01, 'v'});
  Reader r(b);
  ASSERT_EQ(r.MapHeader().value_or(0), 1u);
  // Next only reports the kind; the string is still there for StrOrBin to read.
  EXPECT_EQ(r.Next().value_or(Kind::kInvalid), Kind::kStr);
  EXPECT_EQ(r.StrOrBin().value_or(""), "k");
  EXPECT_EQ(r.Int().value_or(0), -1'700'000'000);
  // The cursor now stands at the bin value, which Str refuses and StrOrBin takes.
  EXPECT_FALSE(r.Str());
  Reader bin(std::string_view(b).substr(b.size() - 3));
  EXPECT_EQ(bin.StrOrBin().value_or(""), "v");
  EXPECT_TRUE(bin.rest().empty());
  EXPECT_FALSE(bin.Next());
}

// The strict reads take the forms the writers write and nothing else: for those, and for every
// cut of them, they succeed exactly when Reader does, with its value and its cursor; other
// forms they refuse, where Reader reads them or says why, and a refused read does not move.
TEST(MsgpackStrictReaderTest, ReadsWhatTheWritersWriteAsReaderDoes) {
  enum Read { kInt, kStr, kMap, kArray };
  struct Case {
    std::string bytes;
    Read read;
    bool strict;          // the strict read takes the whole value
    bool reader;          // Reader takes it
    // Compared only after a strict read has succeeded, so the refused cases can leave it at zero.
    int64_t written = 0;  // the integer, string length or count the writer wrote
  };
  std::vector<Case> cases;
  // Values on both sides of the points where the encoding grows: 127 and -32 fit in one byte, 128
  // and -33 do not, and the last three need the 64-bit form.
  for (int64_t v : {int64_t{0}, int64_t{127}, int64_t{-32}, int64_t{-33}, int64_t{128},
                    int64_t{-129}, int64_t{40'000}, int64_t{-40'000}, int64_t{1} << 40,
                    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
    std::string b;
    AppendInt(b, v);
    cases.push_back({b, kInt, true, true, v});
  }
  // 31 is the longest length that fits in the first byte; 32 needs one length byte, 256 two and
  // 70'000 four.
  for (size_t n : {0, 31, 32, 256, 70'000}) {
    std::string b;
    AppendStr(b, std::string(n, 'x'));
    cases.push_back({b, kStr, true, true, static_cast<int64_t>(n)});
  }
  for (size_t n : {0, 15, 16, 70'000}) {
    std::string map, array;
    AppendMapHeader(map, n);
    AppendArrayHeader(array, n);
    // Each zero byte is the integer 0, so n map entries need 2n of them. Without these bytes the
    // header would be refused as announcing too much.
    cases.push_back({map + std::string(2 * n, '\0'), kMap, true, true, static_cast<int64_t>(n)});
    cases.push_back({array + std::string(n, '\0'), kArray, true, true, static_cast<int64_t>(n)});
  }
  cases.push_back({Bytes({0xcc, 0xff}), kInt, false, true});                    // uint 8
  cases.push_back({Bytes({0xcf, 0, 0, 0, 0, 0, 0, 0, 9}), kInt, false, true});  // uint 64
  // This is 2^63, one more than int64_t can hold, so Reader refuses it too.
  cases.push_back({Bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}), kInt, false, false});
  cases.push_back({Bytes({0xc4, 0x01, 'x'}), kStr, false, false});  // bin
  cases.push_back({Bytes({0xc0}), kInt, false, false});
  cases.push_back({Bytes({0xc1}), kStr, false, false});
  cases.push_back({Bytes({0xa1, 'x'}), kInt, false, false});
  cases.push_back({Bytes({0x90}), kMap, false, false});
  cases.push_back({Bytes({0x80}), kArray, false, false});

  for (const Case& c : cases) {
    // n runs up to the full size, so the last round reads the uncut value and the earlier ones
    // must fail in both readers.
    for (size_t n = 0; n <= c.bytes.size(); ++n) {
      const std::string_view b = std::string_view(c.bytes).substr(0, n);
      const std::string where = testing::PrintToString(std::string(b.substr(0, 12)));
      StrictReader strict(b);
      Reader reader(b);
      bool strict_ok = false, reader_ok = false, same = false;
      int64_t value = 0;
      switch (c.read) {
        case kInt: {
          int64_t v = 0;
          strict_ok = strict.Int(v);
          value = v;
          auto got = reader.Int();
          reader_ok = got.has_value();
          same = got && *got == v;
          break;
        }
        case kStr: {
          std::string_view v;
          strict_ok = strict.Str(v);
          value = static_cast<int64_t>(v.size());
          auto got = reader.Str();
          reader_ok = got.has_value();
          // Comparing the pointers as well as the sizes shows that both views lie at the same
          // place in the input.
          same = got && got->data() == v.data() && got->size() == v.size();
          break;
        }
        case kMap:
        case kArray: {
          uint32_t v = 0;
          strict_ok = c.read == kMap ? strict.MapHeader(v) : strict.ArrayHeader(v);
          value = v;
          auto got = c.read == kMap ? reader.MapHeader() : reader.ArrayHeader();
          reader_ok = got.has_value();
          same = got && *got == v;
          break;
        }
      }
      const bool whole = n == c.bytes.size();
      EXPECT_EQ(strict_ok, whole && c.strict) << where << " cut to " << n;
      EXPECT_EQ(reader_ok, whole && c.reader) << where << " cut to " << n;
      if (strict_ok) {
        EXPECT_TRUE(same) << where;
        EXPECT_EQ(value, c.written) << where;
        EXPECT_EQ(strict.rest().data(), reader.rest().data()) << where;
      } else {
        // Pointers are compared because equal text could also come from another position, as in a
        // run of 'x'.
        EXPECT_EQ(strict.rest().data(), b.data()) << where << " cut to " << n;
      }
    }
  }
}

// A string is matched in the one form the writer gives it; any other form, another string or a
// cut leaves the cursor where it was.
TEST(MsgpackStrictReaderTest, StrEqualTakesTheWrittenFormOnly) {
  for (size_t n : {0, 1, 31, 32, 255, 256, 70'000}) {
    const std::string want(n, 'k');
    std::string b;
    AppendStr(b, want);
    b += "\x05";
    StrictReader r(b);
    ASSERT_TRUE(r.StrEqual(want)) << n;
    EXPECT_EQ(r.rest(), "\x05");
    // Stops before the cut that removes only the 0x05, since that input still holds the whole
    // string and would match.
    for (size_t cut = 0; cut + 1 < b.size(); ++cut) {
      StrictReader short_input(std::string_view(b).substr(0, cut));
      EXPECT_FALSE(short_input.StrEqual(want)) << n << " cut to " << cut;
      EXPECT_EQ(short_input.rest().size(), cut);
    }
  }
  // Against "e", written as 0xa1 'e': the same text in a longer str form and as bin, another
  // letter, a longer string and an integer.
  for (const std::string& other : {Bytes({0xd9, 0x01, 'e'}), Bytes({0xc4, 0x01, 'e'}),
                                   Bytes({0xa1, 'f'}), Bytes({0xa2, 'e', 'e'}), Bytes({0x01})}) {
    StrictReader r(other);
    EXPECT_FALSE(r.StrEqual("e")) << testing::PrintToString(other);
    EXPECT_EQ(r.rest(), other);
  }
}

}  // namespace
}  // namespace qv::msgpack
