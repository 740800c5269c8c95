/*
 * Pins down the stored record's byte layout, its decoding, the bounding of its attempts and the
 * form of the lock keys. Expected encodings are written as hex text, which Hex makes from a
 * Marshal result, while Bytes builds raw input, including forms Marshal does not write. Decoding
 * is checked first on Record, then RecordView is held to the same results. The bounding tests
 * mostly go through Compare, which feeds one sequence of failures to a full and a bounded record
 * and checks them against each other after each step. The key tests build keys from names and
 * addresses and read them back with ParseKey. No state passes from one test to another.
 */
#include "agent/store/record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace qv::agent {
namespace {

// The bytes as upper-case hex pairs separated by spaces, the way the layouts are written.
std::string Hex(std::string_view b) {
  // The high digit comes from the shifted byte and the low one from the byte itself, so 0xA1 gives
  // "A1". The separator goes in before each pair but the first, which leaves no trailing space to
  // spoil a comparison.
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(static_cast<char>(std::toupper(text::HexDigit(c >> 4))));
    out.push_back(static_cast<char>(std::toupper(text::HexDigit(c))));
  }
  return out;
}

// Takes ints so that tables can mix values such as 0xff with characters such as 'e' in one list;
// the cast to char keeps the low eight bits of each.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The seven bytes are a map of two (82), the key "e" (A1 65), lock 0 (00), the key "a" (A1 61) and
// an empty map (80). An absent table and an empty one must give the same bytes, since Record
// treats them as equal.
TEST(RecordEncodeTest, EmptyRecordIsSevenBytes) {
  EXPECT_EQ(Hex(Record{}.Marshal()), "82 A1 65 00 A1 61 80");
  Record with_empty_table;
  with_empty_table.Attempts.emplace();
  EXPECT_EQ(Hex(with_empty_table.Marshal()), "82 A1 65 00 A1 61 80");
}

// The values sit on both sides of each width boundary. Only signed forms are written: 128 does not
// fit a signed byte, so it takes the two-byte D1 form and never the unsigned CC. RecordView's
// shortcut reads just these forms, so a change of encoding here would send every record through
// the general rules.
TEST(RecordEncodeTest, ShortestSignedIntegerForms) {
  struct Case {
    int64_t value;
    std::string bytes;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "D1 00 80"},
      {255, "D1 00 FF"},
      {32767, "D1 7F FF"},
      {32768, "D2 00 00 80 00"},
      {1700000000, "D2 65 53 F1 00"},
      {2147483647, "D2 7F FF FF FF"},
      {2147483648, "D3 00 00 00 00 80 00 00 00"},
      {kMax, "D3 7F FF FF FF FF FF FF FF"},
      {-1, "FF"},
      {-32, "E0"},
      {-33, "D0 DF"},
      {-128, "D0 80"},
      {-129, "D1 FF 7F"},
      {-32768, "D1 80 00"},
      {-32769, "D2 FF FF 7F FF"},
      {-2147483648LL, "D2 80 00 00 00"},
      {-2147483649LL, "D3 FF FF FF FF 7F FF FF FF"},
      {kMin, "D3 80 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    Record r;
    r.LockExpireAt = c.value;
    EXPECT_EQ(Hex(r.Marshal()), "82 A1 65 " + c.bytes + " A1 61 80") << c.value;
    // The same integer is written a second time as an attempt's second, because the lock and the
    // attempts are encoded by separate calls.
    Record attempt;
    attempt.Attempts = {{{"x", c.value}}};
    EXPECT_EQ(Hex(attempt.Marshal()), "82 A1 65 00 A1 61 81 A1 78 " + c.bytes) << c.value;
    Record back;
    ASSERT_TRUE(back.Unmarshal(attempt.Marshal()));
    EXPECT_EQ(back, attempt);
  }
}

// Covers the lengths at which a string or map header grows. A wrong choice here would change the
// bytes of stored records even if they still decoded.
TEST(RecordEncodeTest, StringAndMapHeaderForms) {
  struct Case {
    size_t length;
    std::string header;
  };
  const Case strings[] = {{0, "A0"},
                          {31, "BF"},
                          {32, "D9 20"},
                          {255, "D9 FF"},
                          {256, "DA 01 00"},
                          {65535, "DA FF FF"},
                          {65536, "DB 00 01 00 00"}};
  for (const Case& c : strings) {
    Record r;
    r.Attempts = {{{std::string(c.length, 'k'), 1}}};
    std::string enc = r.Marshal();
    // Turns the length of the hex text into a byte count: "D9 20" has 5 characters, and (5 + 1) /
    // 3 = 2 bytes.
    size_t header = (c.header.size() + 1) / 3;
    // The text's header starts at offset 7, after the map byte, "e" (2), the lock 0 (1), "a" (2)
    // and the one-byte header of a table with one attempt. The total below adds one last byte for
    // the second, 1.
    EXPECT_EQ(Hex(enc.substr(7, header)), c.header) << c.length;
    EXPECT_EQ(enc.size(), 7 + header + c.length + 1) << c.length;
    EXPECT_LE(enc.size(), r.Msgsize());
  }
  const Case maps[] = {
      {15, "8F"}, {16, "DE 00 10"}, {65535, "DE FF FF"}, {65536, "DF 00 01 00 00"}};
  for (const Case& c : maps) {
    Record r;
    r.Attempts.emplace();
    for (size_t i = 0; i < c.length; ++i) r.Attempts->emplace(std::to_string(i), 1700000000);
    std::string enc = r.Marshal();
    // The table's own header starts at offset 6, one byte before the place where a one-attempt
    // table has its text.
    EXPECT_EQ(Hex(enc.substr(6, (c.header.size() + 1) / 3)), c.header) << c.length;
    EXPECT_LE(enc.size(), r.Msgsize());
    // The bound is exact arithmetic on the widest forms: 19 is the map byte, two 2-byte keys, a
    // 9-byte integer and a 5-byte table header; 14 per attempt is a 5-byte string header and a
    // 9-byte integer, with the text's own length added.
    EXPECT_EQ(
        r.Msgsize(), 19 + 14 * c.length + [&] {
          size_t n = 0;
          for (const auto& [k, v] : *r.Attempts) n += k.size();
          return n;
        }());
    Record back;
    ASSERT_TRUE(back.Unmarshal(enc));
    EXPECT_EQ(back, r);
  }
}

TEST(RecordEncodeTest, MarshalMsgAppends) {
  Record r;
  r.LockExpireAt = 5;
  EXPECT_EQ(Hex(r.MarshalMsg("xy")), "78 79 82 A1 65 05 A1 61 80");
}

// Decoding accepts more than Marshal writes. The unsigned forms must not be sign-extended: CC FF
// is 255, while D0 80 is -128. An unsigned value is taken as long as it fits int64.
TEST(RecordDecodeTest, AcceptsEveryIntegerForm) {
  struct Case {
    std::string bytes;
    int64_t want;
  };
  const Case cases[] = {
      {Bytes({0x05}), 5},
      {Bytes({0xfb}), -5},
      {Bytes({0xcc, 0xff}), 255},
      {Bytes({0xcd, 0xff, 0xff}), 65535},
      {Bytes({0xce, 0x65, 0x53, 0xf1, 0x00}), 1700000000},
      {Bytes({0xce, 0xff, 0xff, 0xff, 0xff}), 4294967295},
      {Bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       std::numeric_limits<int64_t>::max()},
      {Bytes({0xd0, 0x80}), -128},
      {Bytes({0xd1, 0x00, 0x05}), 5},
      {Bytes({0xd2, 0xff, 0xff, 0xff, 0xfe}), -2},
      {Bytes({0xd3, 0, 0, 0, 0, 0x65, 0x53, 0xf1, 0}), 1700000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.bytes));
    Record r;
    ASSERT_TRUE(r.Unmarshal(Bytes({0x81, 0xa1, 'e'}) + c.bytes));
    EXPECT_EQ(r.LockExpireAt, c.want);
    Record a;
    ASSERT_TRUE(a.Unmarshal(Bytes({0x81, 0xa1, 'a', 0x81, 0xa1, 'p'}) + c.bytes));
    ASSERT_TRUE(a.Attempts.has_value());
    EXPECT_EQ(a.Attempts->at("p"), c.want);
  }
}

// The unknown key "x" stands before "a" on purpose: unless the skip passes over exactly its nested
// value, the next key is read from the wrong byte. The two binary keys use different length forms,
// C4 with one length byte and C5 with two.
TEST(RecordDecodeTest, KeysMayBeBinaryAndOtherKeysAreSkipped) {
  // {bin "e": 7, "x": [nil, true, 1.5f, {"k": [bin 2, ext]}, fixext4], "a": {"p": 9}, "z": f64}
  std::string b =
      Bytes({0x84, 0xc4, 0x01, 'e',  0x07, 0xa1, 'x',  0x95, 0xc0, 0xc3, 0xca, 0x3f, 0xc0,
             0x00, 0x00, 0x81, 0xa1, 'k',  0x92, 0xc4, 0x02, 0x01, 0x02, 0xc7, 0x01, 0x05,
             0xaa, 0xd6, 0x01, 0x01, 0x02, 0x03, 0x04, 0xc5, 0x00, 0x01, 'a',  0x81, 0xa1,
             'p',  0x09, 0xa1, 'z',  0xcb, 0,    0,    0,    0,    0,    0,    0,    0});
  Record r;
  // The message after << is evaluated only when the assertion fails, so error() is not asked of a
  // successful result.
  ASSERT_TRUE(r.Unmarshal(b)) << r.Unmarshal(b).error().message();
  EXPECT_EQ(r.LockExpireAt, 7);
  ASSERT_TRUE(r.Attempts.has_value());
  EXPECT_EQ(*r.Attempts, (std::map<std::string, int64_t>{{"p", 9}}));
}

TEST(RecordDecodeTest, RestDuplicatesAndMissingFields) {
  Record r;
  // Kept in a named string because the returned rest is a view into these bytes.
  std::string input = Record{}.Marshal() + "tail";
  auto rest = r.UnmarshalMsg(input);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "tail");

  // Later entries win; "a" replaces the whole table.
  Record d;
  // The second "a" clears the table before its entries are added, so "p" is gone, and inside it
  // the second "q" overwrites the first, 2 becoming 3.
  ASSERT_TRUE(d.Unmarshal(Bytes({0x84, 0xa1, 'e', 0x01, 0xa1, 'a', 0x81, 0xa1, 'p', 0x01, 0xa1, 'e',
                                 0x02, 0xa1, 'a', 0x82, 0xa1, 'q', 0x02, 0xa1, 'q', 0x03})));
  EXPECT_EQ(d.LockExpireAt, 2);
  EXPECT_EQ(*d.Attempts, (std::map<std::string, int64_t>{{"q", 3}}));

  // A field whose key does not occur keeps its value.
  Record keep;
  keep.LockExpireAt = 42;
  ASSERT_TRUE(keep.Unmarshal(Bytes({0x81, 0xa1, 'a', 0x80})));
  EXPECT_EQ(keep.LockExpireAt, 42);
  Record fresh;
  // An absent "a" leaves the optional unset; only a table that is present, even an empty one,
  // creates it.
  ASSERT_TRUE(fresh.Unmarshal(Bytes({0x80})));
  EXPECT_FALSE(fresh.Attempts.has_value());
}

// Messages are compared in full because they may reach the log. A bad second is named by its
// position, "Attempts[0]", and not by the text "p"; a failure while reading the text itself has no
// position, and one inside an unknown key has no field name. The counts and lengths of 0xffffffff
// promise far more data than follows and must end in an ordinary error.
TEST(RecordDecodeTest, Errors) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"", "unexpected end of data"},
      {Bytes({0x92, 0x01, 0x02}), "map expected, found array"},
      {Bytes({0xc0}), "map expected, found nil"},
      {Bytes({0x81, 0x01, 0x02}), "str expected, found int"},
      {Bytes({0x81, 0xa1, 'e', 0xa1, 'x'}), "LockExpireAt: int expected, found str"},
      {Bytes({0x81, 0xa1, 'e', 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}),
       "LockExpireAt: integer overflow: 9223372036854775808 does not fit a signed 64-bit integer"},
      {Bytes({0x81, 0xa1, 'a', 0x90}), "Attempts: map expected, found array"},
      {Bytes({0x81, 0xa1, 'a', 0x81, 0x01, 0x01}), "Attempts: str expected, found int"},
      {Bytes({0x81, 0xa1, 'a', 0x81, 0xa1, 'p', 0xc2}), "Attempts[0]: int expected, found bool"},
      {Bytes({0x81, 0xa1, 'a', 0x81, 0xa1, 'p'}), "Attempts[0]: unexpected end of data"},
      {Bytes({0x81, 0xa1, 'a', 0xdf, 0xff, 0xff, 0xff, 0xff}), "Attempts: unexpected end of data"},
      {Bytes({0x81, 0xa1, 'x', 0xc1}), "invalid type byte 0xc1"},
      {Bytes({0x81, 0xa1, 'x', 0xdd, 0xff, 0xff, 0xff, 0xff}), "unexpected end of data"},
      {Bytes({0x81, 0xa1, 'x', 0xdb, 0xff, 0xff, 0xff, 0xff}), "unexpected end of data"},
  };
  for (const Case& c : cases) {
    // A new record for each case, since a failed decode can leave the fields read before the error
    // already set.
    Record r;
    auto s = r.Unmarshal(c.bytes);
    ASSERT_FALSE(s) << Hex(c.bytes);
    EXPECT_EQ(s.error().message(), c.message) << Hex(c.bytes);
  }
}

// The encoding is 56 bytes, and the loop tries each shorter length from 0 to 55. The cuts fall
// inside a two-byte string header, a 36-character text and five-byte integers. The table comes
// last and its header promises two attempts, so no shorter prefix is a complete record.
TEST(RecordDecodeTest, EveryTruncationFails) {
  Record r;
  r.LockExpireAt = 1700000300;
  r.Attempts = {{{"0123456789abcdef0123456789abcdef0123", 1700000000}, {"", -7}}};
  std::string enc = r.Marshal();
  for (size_t n = 0; n < enc.size(); ++n) {
    Record d;
    EXPECT_FALSE(d.Unmarshal(std::string_view(enc).substr(0, n))) << n;
  }
  Record d;
  ASSERT_TRUE(d.Unmarshal(enc));
  EXPECT_EQ(d, r);
}

// The expected strings are complete, so an attempt text that slipped into the log line would fail
// here. The range shows the smallest and the largest second, which need not follow the order of
// the texts.
TEST(RecordSummaryTest, NamesCountsAndTimesButNoText) {
  Record r;
  EXPECT_EQ(r.Summary(), "lock=0 attempts=0");
  r.LockExpireAt = 1700000300;
  r.Attempts = {{{"0123456789abcdef", 1700000100}, {"fedcba9876543210", 1700000290}}};
  EXPECT_EQ(r.Summary(), "lock=1700000300 attempts=2 until=1700000100..1700000290");
  r.EvictedUntil = 1700000400;
  EXPECT_EQ(r.Summary(),
            "lock=1700000300 attempts=2 until=1700000100..1700000290 evicted-until=1700000400");
}

TEST(RecordEncodeTest, EvictionMarkIsAThirdEntryOnlyWhenSet) {
  Record r;
  r.Attempts = {{{"p", 5}}};
  EXPECT_EQ(Hex(r.Marshal()), "82 A1 65 00 A1 61 81 A1 70 05");
  // Setting the mark changes the map header from 82 to 83 and appends the key "o" (A1 6F) with its
  // integer; the bytes between stay the same. With a mark of 0 the entry is left out, and the
  // field's default gives the 0 back on decoding.
  r.EvictedUntil = 1700000000;
  std::string enc = r.Marshal();
  EXPECT_EQ(Hex(enc), "83 A1 65 00 A1 61 81 A1 70 05 A1 6F D2 65 53 F1 00");
  EXPECT_LE(enc.size(), r.Msgsize());
  Record back;
  ASSERT_TRUE(back.Unmarshal(enc));
  EXPECT_EQ(back, r);
  RecordView view;
  ASSERT_TRUE(view.Unmarshal(enc));
  EXPECT_EQ(view.EvictedUntil, 1700000000);
}

TEST(RecordViewTest, DecodesLikeARecordWithoutCopies) {
  // {"a": {"p": 1, "q": 2}, "e": 9, "a": {"p": 3, "p": 4}}
  std::string b = Bytes({0x83, 0xa1, 'a',  0x82, 0xa1, 'p',  0x01, 0xa1, 'q',  0x02, 0xa1,
                         'e',  0x09, 0xa1, 'a',  0x82, 0xa1, 'p',  0x03, 0xa1, 'p',  0x04});
  RecordView view;
  // A stale value, to show that the view starts from zero where a Record would keep fields that do
  // not occur.
  view.LockExpireAt = 77;
  ASSERT_TRUE(view.Unmarshal(b));
  EXPECT_EQ(view.LockExpireAt, 9);
  using Entry = std::pair<std::string_view, int64_t>;
  // The second table replaces the first, but a text repeated within one table stays twice in the
  // view; the Record below keeps just the later, 4.
  EXPECT_EQ(view.Attempts, (std::vector<Entry>{{"p", 3}, {"p", 4}}));
  // The text's pointer lies inside the input, which proves that it was not copied and that b has
  // to outlive the view.
  EXPECT_GE(view.Attempts[0].first.data(), b.data());
  EXPECT_LT(view.Attempts[0].first.data(), b.data() + b.size());
  Record r;
  ASSERT_TRUE(r.Unmarshal(b));
  EXPECT_EQ(*r.Attempts, (std::map<std::string, int64_t>{{"p", 4}}));

  // The encoded temporary ends with this statement; an empty table leaves the view no text that
  // would point into it.
  ASSERT_TRUE(view.Unmarshal(Record{}.Marshal()));  // starts from an empty view
  EXPECT_EQ(view.LockExpireAt, 0);
  EXPECT_TRUE(view.Attempts.empty());
  EXPECT_FALSE(view.Unmarshal(Bytes({0x92, 0x01, 0x02})));
}

// The view reads what Marshal writes by a shortcut: for those bytes, for forms next to them that
// only the general rules read, and for every shortened copy of each, the view must decode
// exactly what a Record decodes, entry by entry in stored order.
TEST(RecordViewTest, ShortcutReadsWhatTheGeneralRulesRead) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  std::vector<std::string> inputs;
  // Adds an input in Marshal's own form, which the shortcut is meant to read by itself.
  auto marshalled = [&](int64_t lock, int64_t evicted, std::map<std::string, int64_t> attempts) {
    Record r;
    r.LockExpireAt = lock;
    r.EvictedUntil = evicted;
    r.Attempts = std::move(attempts);
    inputs.push_back(r.Marshal());
  };
  marshalled(0, 0, {});
  marshalled(1'800'000'900, 0, {{std::string(64, 'a'), 1'800'000'000}, {"b", -1}});
  // Boundary values for the shortcut's own integer and string readers: -33 is the first that needs
  // D0, 31 characters the longest one-byte string header and 32 the first that needs D9.
  marshalled(-33, kMin, {{"", kMax}, {std::string(31, 'c'), 127}, {std::string(32, 'd'), 128}});
  marshalled(kMax, 1, {{std::string(300, 'e'), -2'147'483'649LL}});  // str 16
  std::map<std::string, int64_t> many;
  for (int i = 0; i < 20; ++i) many.emplace(fmt::format("{:064x}", i), 1'800'000'000 + i);
  marshalled(0, 1'800'000'999, many);  // map 16
  const std::string plain = inputs[1];
  // Forms that Marshal does not write but the general rules read.
  inputs.push_back(plain + "trailing bytes");
  inputs.push_back(Bytes({0x82, 0xa1, 'e', 0xcc, 0xff, 0xa1, 'a', 0x81, 0xa1, 'x', 0xcf, 0, 0, 0, 0,
                          0, 0, 0, 9}));                                 // unsigned forms
  inputs.push_back(Bytes({0x82, 0xc4, 1, 'e', 0x05, 0xa1, 'a', 0x80}));  // a bin key
  inputs.push_back(Bytes({0x82, 0xa1, 'a', 0x81, 0xa1, 'x', 0x07, 0xa1, 'e', 0x05}));  // order
  // The shortcut has already read "e" and "a" when the third key turns out not to be "o", so the
  // general rules must start again from an empty view.
  inputs.push_back(Bytes({0x83, 0xa1, 'e', 0x05, 0xa1, 'a', 0x80, 0xa1, 'z', 0x05}));  // key z
  // A four-byte count for a single attempt: wider than Marshal would write, yet the shortcut
  // accepts it and must agree with the general rules. The next input claims 65535 attempts with
  // three bytes left, and the one after it a text of 4294967295 bytes.
  inputs.push_back(Bytes({0x82, 0xa1, 'e', 0x05, 0xa1, 'a', 0xdf, 0, 0, 0, 1, 0xa1, 'x', 0x07}));
  inputs.push_back(Bytes({0x82, 0xa1, 'e', 0x05, 0xa1, 'a', 0xde, 0xff, 0xff, 0xa1, 'x', 0x07}));
  inputs.push_back(Bytes({0x82, 0xa1, 'e', 0x05, 0xa1, 'a', 0x81, 0xdb, 0xff, 0xff, 0xff, 0xff}));
  inputs.push_back(Bytes({0x81, 0xa1, 'e', 0x05}));

  RecordView view;
  // Counts the successful decodes, so that the loop cannot pass by having both sides refuse
  // everything. With 14 inputs, 12 decode whole and the trailing bytes add 14 more lengths, 26 in
  // all.
  size_t decoded = 0;
  for (const std::string& input : inputs) {
    for (size_t n = 0; n <= input.size(); ++n) {
      const std::string_view b(input.data(), n);
      Record r;
      const bool ok = static_cast<bool>(r.Unmarshal(b));
      // Leftovers are planted before each read, since a store walk uses one view for many records.
      view.LockExpireAt = 77;  // left over from an earlier record
      view.Attempts.assign(3, {"stale", 1});
      ASSERT_EQ(static_cast<bool>(view.Unmarshal(b)), ok) << Hex(b);
      // After a failure only the outcome is compared; the contents may be partly filled.
      if (!ok) continue;
      ++decoded;
      EXPECT_EQ(view.LockExpireAt, r.LockExpireAt) << Hex(b);
      EXPECT_EQ(view.EvictedUntil, r.EvictedUntil) << Hex(b);
      std::vector<std::pair<std::string_view, int64_t>> want;
      // A Record holds its attempts sorted by text while a view holds them in stored order. The
      // two match here because Marshal writes in sorted order and the hand-made inputs have at
      // most one attempt.
      if (r.Attempts) want.assign(r.Attempts->begin(), r.Attempts->end());
      EXPECT_EQ(view.Attempts, want) << Hex(b);
    }
  }
  // Every whole input but the two whose counts their bytes cannot meet, and the one with
  // trailing bytes at each length from its record on.
  EXPECT_EQ(decoded, inputs.size() - 2 + std::string_view("trailing bytes").size());
}

// ---- bounded attempts -----------------------------------------------------------------------

// A record that keeps every attempt, next to one that keeps `keep`, fed the same failures: the
// bounded one must be locked, at least as long, whenever the full one is; while no attempt has to
// be evicted the two are the same.
struct Step {
  int64_t after;  // seconds after the previous step
  std::string text;
};

// With `passes` set, both records are also expired before each failure, which must make no
// difference to the guarantees. The ASSERT macros return from this function only, so a caller with
// many runs has to look at HasFailure() itself.
void Compare(const std::string& name, const LockConfig& settings, size_t keep,
             const std::vector<Step>& steps, bool passes) {
  Record full, bounded;
  int64_t now = 1'700'000'000;
  size_t maxKept = 0;
  bool evicted = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].after;
    if (passes) {  // an expiry pass may run before any failure
      // SIZE_MAX as the bound means that nothing is evicted from the full record.
      ExpireRecord(full, now, SIZE_MAX);
      ExpireRecord(bounded, now, keep);
    }
    AddAttempt(full, steps[i].text, now, settings, SIZE_MAX);
    AddAttempt(bounded, steps[i].text, now, settings, keep);
    size_t kept = bounded.Attempts ? bounded.Attempts->size() : 0;
    maxKept = std::max(maxKept, kept);
    // Once nothing forgotten can count any more, the two must agree again.
    evicted = bounded.EvictedUntil != 0;
    // The comparison is >= because a lock is still in force in the very second it names. The
    // bounded record may be locked when the full one is not; only the opposite is a failure.
    if (full.LockExpireAt >= now) {
      ASSERT_GE(bounded.LockExpireAt, full.LockExpireAt)
          << name << " keep " << keep << ": step " << i << " at +" << now - 1'700'000'000;
    }
    if (!evicted) {
      ASSERT_EQ(bounded, full) << name << ": step " << i;
    }
  }
  // AddAttempt raises a bound below settings.Attempts to that number, as a smaller table could
  // never reach the count that starts a lock.
  EXPECT_LE(maxKept, std::max<size_t>(keep, settings.Attempts)) << name;
}

TEST(BoundedRecordTest, NeverLocksLaterThanTheFullRecord) {
  struct Case {
    std::string name;
    LockConfig settings;
    std::vector<Step> steps;
  };
  // Builds n failures, `gap` seconds apart, whose texts differ only in the number after the
  // prefix; calling it twice with one prefix sends the same texts again.
  auto distinct = [](int n, int64_t gap, const std::string& prefix) {
    std::vector<Step> v;
    for (int i = 0; i < n; ++i) v.push_back({gap, prefix + std::to_string(i)});
    return v;
  };
  auto join = [](std::vector<std::vector<Step>> parts) {
    std::vector<Step> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // In the first case of evicted texts, with a Period of 5, 2 attempts and a Timeout of 10,
  // keeping 2: A counts to +5, C starts a lock to +11, and D at +2 evicts A. When A returns at +3
  // the bounded record counts it anew to +8 and moves the lock to +13, while the full one keeps +5
  // and +11. In the case with a quiet gap, 500 seconds outlast every attempt and lock, so the mark
  // clears and both records must be equal again.
  std::vector<Case> cases = {
      {"few distinct texts", {300, 3, 300, ""}, distinct(3, 1, "p")},
      {"many distinct texts", {300, 10, 300, ""}, distinct(400, 1, "p")},
      {"evicted texts sent again while they still count",
       {5, 2, 10, ""},
       {{0, "A"}, {1, "C"}, {1, "D"}, {1, "A"}, {8, "A"}, {2, "E"}, {1, "E"}}},
      {"evicted text sent again after its first second",
       {1, 2, 10, ""},
       {{0, "A"}, {1, "C"}, {1, "D"}, {1, "A"}, {10, "A"}, {1, "E"}, {0, "E"}, {9, "E"}}},
      {"an early lock of the bounded record outlasts the full one's",
       {3, 2, 10, ""},
       {{0, "A"}, {0, "B"}, {0, "C"}, {1, "A"}, {1, "B"}, {9, "C"}, {1, "D"}, {2, "D"}}},
      {"attack, quiet, attack",
       {60, 5, 120, ""},
       join({distinct(150, 0, "x"), distinct(150, 1, "x"), {{500, "y"}}, distinct(10, 5, "z")})},
      {"one text over and over", {300, 3, 300, ""}, {{0, "p"}, {100, "p"}, {201, "p"}, {1, "p"}}},
  };
  for (const Case& c : cases) {
    // The tightest bound evicts soonest, one above it shifts when that happens, and the default of
    // 100 leaves the short cases without evictions, so there the records must be equal at each
    // step.
    for (size_t keep :
         {size_t(c.settings.Attempts), size_t(c.settings.Attempts) + 1, kMaxAttemptsKept}) {
      for (bool passes : {false, true}) Compare(c.name, c.settings, keep, c.steps, passes);
    }
  }
}

TEST(BoundedRecordTest, SeededSequencesWithFewTextsToResend) {
  // The constant seed makes each run repeat exactly. The braced lists below matter for that too:
  // their elements are evaluated left to right, so the draws keep their order.
  std::mt19937 rng(20261221);
  for (int run = 0; run < 400; ++run) {
    LockConfig settings{int64_t(1 + rng() % 12), int64_t(1 + rng() % 4), int64_t(1 + rng() % 12),
                        ""};
    size_t keep = settings.Attempts + rng() % 2;
    // One to four more texts than the bound, so that evictions happen and forgotten texts come
    // back often. The largest case is 5 kept and 9 letters, 'a' to 'i'.
    int alphabet = static_cast<int>(keep) + 1 + static_cast<int>(rng() % 4);
    std::vector<Step> steps;
    for (int i = 0; i < 80; ++i) {
      // About one step in five waits 0 to 14 seconds, long enough to outlast any period or lock
      // drawn above; the others wait 0 to 2, so that failures pile up.
      steps.push_back({int64_t(rng() % 5 == 0 ? rng() % 15 : rng() % 3),
                       std::string(1, static_cast<char>('a' + rng() % alphabet))});
    }
    Compare("seed run " + std::to_string(run), settings, keep, steps, run % 2 == 1);
    // Stops at the first failing run, whose number is in the message, instead of reporting
    // hundreds after it.
    if (HasFailure()) return;
  }
}

TEST(BoundedRecordTest, OldRecordsWithLargeTablesLoadAndShrinkAtTheNextWrite) {
  Record old;
  old.Attempts.emplace();
  for (int i = 0; i < 10'000; ++i) {
    old.Attempts->emplace(fmt::format("{:064x}", i), 1'700'000'000 + i % 300);
  }
  std::string enc = old.Marshal();
  Record r;
  ASSERT_TRUE(r.Unmarshal(enc));
  // Loading does not shrink the table; the bound is applied when the record is next changed.
  ASSERT_EQ(r.Attempts->size(), 10'000u);
  ASSERT_TRUE(AddAttempt(r, "new", 1'700'000'000, {300, 10, 300, ""}));
  EXPECT_EQ(r.Attempts->size(), kMaxAttemptsKept);
  EXPECT_EQ(r.LockExpireAt, 1'700'000'300);
  EXPECT_EQ(r.Attempts->count("new"), 1u);
  // 10,000 attempts over 300 seconds leave 33 at each of +297, +298 and +299, together 99. With
  // "new" at +300 that fills the 100 places, so nothing earlier than +297 may remain.
  for (const auto& [text, at] : *r.Attempts) EXPECT_GE(at, 1'700'000'297) << text;
  EXPECT_LT(r.Marshal().size(), enc.size() / 90);
  // The mark goes once every kept attempt and the lock have ended.
  EXPECT_TRUE(ExpireRecord(r, 1'700'000'300));
  EXPECT_EQ(r.Attempts->size(), 1u);
  EXPECT_EQ(r.EvictedUntil, 1'700'000'300);
  EXPECT_TRUE(ExpireRecord(r, 1'700'000'301));
  EXPECT_TRUE(r.IsEmpty());
}

TEST(KeysTest, Forms) {
  struct Case {
    std::string ip, user, userKey, userIPKey;
  };
  const Case cases[] = {
      {"192.0.2.1", "alice", "alice", "192.0.2.1/alice"},
      {"2001:db8::1", "Alice Smith", "Alice Smith", "2001:db8::1/Alice Smith"},
      {"192.0.2.1", "a/b", "~612f62", "192.0.2.1/~612f62"},
      {"192.0.2.1", "x|SUCCESS", "~787c53554343455353", "192.0.2.1/~787c53554343455353"},
      {"192.0.2.1", "192.0.2.1", "~3139322e302e322e31", "192.0.2.1/~3139322e302e322e31"},
      {"192.0.2.1", "::1", "~3a3a31", "192.0.2.1/~3a3a31"},
      {"192.0.2.1", "fe80::1%eth0", "~666538303a3a312565746830",
       "192.0.2.1/~666538303a3a312565746830"},
      {"192.0.2.1", "~61", "~7e3631", "192.0.2.1/~7e3631"},
      {"192.0.2.1", "a~", "a~", "192.0.2.1/a~"},
      {"192.0.2.1", "192.0.2.01", "192.0.2.01", "192.0.2.1/192.0.2.01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UserKey(c.user), c.userKey) << c.user;
    EXPECT_EQ(UserIPKey(c.ip, c.user), c.userIPKey) << c.user;
    EXPECT_EQ(AutowhitelistKey(c.ip, c.user), c.userIPKey + "|SUCCESS") << c.user;
    EXPECT_EQ(IPKey(c.ip), c.ip);
  }
}

// No user name reaches the key of another kind, of another user or of another pair.
TEST(KeysTest, OneToOneAcrossKinds) {
  // Chosen to collide if the encoding were careless: "a/b" encodes to "~612f62", which is itself a
  // name here, beside the bare "612f62"; others look like an address, a pair key or the "|SUCCESS"
  // ending.
  const std::vector<std::string> users = {
      "",
      "alice",
      "a/b",
      "a|b",
      "|SUCCESS",
      "x|SUCCESS",
      "192.0.2.1",
      "::1",
      "::ffff:1.2.3.4",
      "~",
      "~612f62",
      "612f62",
      "a/",
      "/",
      "|",
      "192.0.2.1/alice",
      "alice|SUCCESS",
      "2001:db8::1",
      "~3a3a31",
      "root",
  };
  const std::vector<std::string> ips = {"192.0.2.1", "::1", "2001:db8::1"};
  std::set<std::string> keys;
  size_t expected = 0;
  for (const std::string& u : users) {
    std::string k = KeyUserName(u);
    EXPECT_EQ(k.find('/'), std::string::npos) << u;
    EXPECT_FALSE(k.ends_with("|SUCCESS")) << u;
    keys.insert(UserKey(u));
    ++expected;
    for (const std::string& ip : ips) {
      keys.insert(UserIPKey(ip, u));
      keys.insert(AutowhitelistKey(ip, u));
      expected += 2;
    }
    // Each key reads back as the kind, address and name it was made from.
    if (u.empty()) continue;
    auto user = ParseKey(UserKey(u));
    ASSERT_TRUE(user) << u;
    EXPECT_EQ(user->kind, KeyKind::kUser) << u;
    EXPECT_EQ(user->user, u);
    for (const std::string& ip : ips) {
      auto pair = ParseKey(UserIPKey(ip, u));
      ASSERT_TRUE(pair) << u;
      EXPECT_EQ(pair->kind, KeyKind::kUserIP) << u;
      EXPECT_EQ(pair->ip, ip);
      EXPECT_EQ(pair->user, u);
      auto aw = ParseKey(AutowhitelistKey(ip, u));
      ASSERT_TRUE(aw) << u;
      EXPECT_EQ(aw->kind, KeyKind::kAutowhitelist) << u;
      EXPECT_EQ(aw->user, u);
    }
  }
  for (const std::string& ip : ips) {
    keys.insert(IPKey(ip));
    ++expected;
    auto parsed = ParseKey(IPKey(ip));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, KeyKind::kIP);
    EXPECT_EQ(parsed->ip, ip);
  }
  // A set drops duplicates, so equal sizes mean that no two keys met: 20 names with 1 + 3 * 2 keys
  // each, and 3 addresses, make 143.
  EXPECT_EQ(keys.size(), expected);
}

// A prefix of 36 keeps the top 4 bits of the third group, turning ffff into f000; a prefix of 1
// keeps only the leading bit of 2001, which is 0, so "::" is left. An IPv4-mapped address is
// returned untouched because cutting it at 64 bits would put every IPv4 client under one key.
TEST(KeysTest, IPLockAddressPerIPv6Prefix) {
  struct Case {
    std::string ip;
    int64_t prefix;
    std::string want;
  };
  const Case cases[] = {
      {"2001:db8:0:1:aaaa:bbbb:cccc:dddd", 64, "2001:db8:0:1::"},
      {"2001:DB8:0:1::1", 64, "2001:db8:0:1::"},  // one key whatever the spelling
      {"2001:db8:0:1::1", 0, "2001:db8:0:1::1"},  // off: the text as it came
      {"2001:db8:0:1::1", 128, "2001:db8:0:1::1"},
      {"2001:db8:ffff::1", 36, "2001:db8:f000::"},
      {"2001:db8::1", 1, "::"},
      {"192.0.2.1", 64, "192.0.2.1"},
      {"::ffff:192.0.2.1", 64, "::ffff:192.0.2.1"},  // an IPv4 client
      {"not an address", 64, "not an address"},
      {"", 64, ""},
  };
  for (const Case& c : cases) {
    std::string got = IPLockAddress(c.ip, c.prefix);
    EXPECT_EQ(got, c.want) << c.ip << "/" << c.prefix;
    // ParseKey splits at the first "/", so an address key with a slash would be read as a pair of
    // address and user.
    EXPECT_EQ(got.find('/'), std::string::npos) << "an IP key never holds a \"/\"";
  }
}

// Some of these are well formed but not what the key functions produce: "~61" decodes to "a",
// which needs no encoding, and "a|b" or "::1" as a user name would have been stored in the "~"
// form. Refusing them keeps one key for each name.
TEST(KeysTest, ParseRefusesFormsNoWriterMakes) {
  for (std::string_view key : {"", "~", "~6", "~zz", "~61", "/alice", "192.0.2.1/", "1.2.3.4/~",
                               "a|b", "192.0.2.1/a|b", "192.0.2.1/::1"}) {
    EXPECT_FALSE(ParseKey(key)) << key;
  }
}

}  // namespace
}  // namespace qv::agent
