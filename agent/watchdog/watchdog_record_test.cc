/*
 * Pins down the byte format and the file behaviour of FailureWatchdogRecord. The first tests work
 * on strings in memory: Encode is held to exact bytes, Decode must restore what Encode wrote,
 * accept looser input and refuse malformed input. The fixture tests then run ReadFromFile and
 * DumpToFile against a temporary directory and look at content, mode, errno and leftover entries.
 * Expected bytes are built by hand with Bytes and compared through Hex, so the expectations don't
 * depend on the encoder under test.
 */
#include "agent/watchdog/watchdog_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::agent {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Takes ints so that values such as 0x81 can be listed without a narrowing error where char is
// signed. Zero bytes are kept, whereas a string built from a plain literal would stop at the first
// one.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The canonical header up to the array: 0x81, 0xaa "timestamps".
const std::string kPrefix = Bytes({0x81, 0xaa}) + "timestamps";

// Makes a mismatch readable in the test output. The loop variable is unsigned char so that bytes
// from 0x80 up stay positive: 0x81 gives "81 ".
std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x} ", c);
  return out;
}

TEST(FailureWatchdogRecordTest, EncodesShortestSignedForms) {
  struct Case {
    int64_t stamp;
    std::string want;
  };
  // The values sit on both sides of each width change. Positive stamps use the signed codes too:
  // 127 fits one byte, but 128 exceeds int8 and goes straight to int16, 0xd1 0x00 0x80. On the
  // negative side -32 is the last single byte, and -33 needs 0xd0 0xdf.
  const Case cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},
      {128, Bytes({0xd1, 0x00, 0x80})},
      {32767, Bytes({0xd1, 0x7f, 0xff})},
      {32768, Bytes({0xd2, 0x00, 0x00, 0x80, 0x00})},
      {2147483647, Bytes({0xd2, 0x7f, 0xff, 0xff, 0xff})},
      {2147483648, Bytes({0xd3, 0, 0, 0, 0, 0x80, 0, 0, 0})},
      {1'700'000'000'123'456'789, Bytes({0xd3, 0x17, 0x97, 0x9c, 0xfe, 0x3d, 0x85, 0xcd, 0x15})},
      {kMax, Bytes({0xd3, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {-1, Bytes({0xff})},
      {-32, Bytes({0xe0})},
      {-33, Bytes({0xd0, 0xdf})},
      {-128, Bytes({0xd0, 0x80})},
      {-129, Bytes({0xd1, 0xff, 0x7f})},
      {-32768, Bytes({0xd1, 0x80, 0x00})},
      {-32769, Bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {-2147483648, Bytes({0xd2, 0x80, 0, 0, 0})},
      {-2147483649, Bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
      {kMin, Bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    FailureWatchdogRecord record{{c.stamp}};
    // 0x91 is the header of an array with one element, which stands between the key and the stamp.
    EXPECT_EQ(Hex(record.Encode()), Hex(kPrefix + Bytes({0x91}) + c.want)) << c.stamp;
    Result<FailureWatchdogRecord> back = FailureWatchdogRecord::Decode(record.Encode());
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Timestamps, record.Timestamps);
  }
}

TEST(FailureWatchdogRecordTest, EncodesArrayHeaderByCount) {
  struct Case {
    size_t count;
    std::string want;
  };
  // The header grows at 16 elements (0x9f becomes 0xdc with a 16-bit count) and at 65536 (0xdd
  // with a 32-bit count).
  const Case cases[] = {
      {0, Bytes({0x90})},
      {15, Bytes({0x9f})},
      {16, Bytes({0xdc, 0x00, 0x10})},
      {65535, Bytes({0xdc, 0xff, 0xff})},
      {65536, Bytes({0xdd, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const Case& c : cases) {
    FailureWatchdogRecord record{std::vector<int64_t>(c.count, 1)};
    std::string encoded = record.Encode();
    EXPECT_EQ(Hex(encoded.substr(0, kPrefix.size() + c.want.size())), Hex(kPrefix + c.want))
        << c.count;
    // Each stamp is 1 and encodes to a single byte, so the body adds exactly `count` bytes to the
    // key and header.
    EXPECT_EQ(encoded.size(), kPrefix.size() + c.want.size() + c.count);
    Result<FailureWatchdogRecord> back = FailureWatchdogRecord::Decode(encoded);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Timestamps.size(), c.count);
  }
}

TEST(FailureWatchdogRecordTest, ReadsLeniently) {
  // The key alone: 0xaa is a short string of length 10. Unlike kPrefix it carries no map header,
  // so a case can choose its own header, put other entries first or repeat the key.
  const std::string key = Bytes({0xaa}) + "timestamps";
  struct Case {
    std::string name;
    std::string data;
    std::vector<int64_t> want;
  };
  // In the case with unknown keys, 0x86 announces six entries and only the second is wanted. Each
  // of the others must be skipped by its exact length, nested values included, or the next key
  // would be read from the wrong place.
  const Case cases[] = {
      {"zero bytes", "", {}},
      {"empty map", Bytes({0x80}), {}},
      {"canonical", kPrefix + Bytes({0x92, 0x01, 0x02}), {1, 2}},
      {"every integer width",
       kPrefix + Bytes({0x9a, 0x05, 0xe0, 0xcc, 0xff, 0xcd, 0xff, 0xff, 0xce, 0xff, 0xff,
                        0xff, 0xff, 0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                        0xd0, 0x80, 0xd1, 0x80, 0x00, 0xd2, 0x80, 0x00, 0x00, 0x00, 0xd3,
                        0x80, 0,    0,    0,    0,    0,    0,    0}),
       {5, -32, 255, 65535, 4294967295, kMax, -128, -32768, -2147483648, kMin}},
      {"unknown keys of every kind skipped",
       Bytes({0x86, 0xa1, 'x', 0x92, 0x01, 0x81, 0xa1, 'a', 0xc0}) +        // "x": [1, {"a": nil}]
           key + Bytes({0x91, 0x07}) +                                      // "timestamps": [7]
           Bytes({0x07, 0xc4, 0x02, 'a', 'b'}) +                            // 7: bin "ab"
           Bytes({0xc3, 0xcb, 0, 0, 0, 0, 0, 0, 0, 0}) +                    // true: 0.0
           Bytes({0x91, 0x01, 0xd6, 0x01, 1, 2, 3, 4}) +                    // [1]: fixext 4
           Bytes({0xd9, 0x03, 'a', 'b', 'c', 0xc7, 0x02, 0x05, 'x', 'y'}),  // str8: ext8
       {7}},
      {"map16, str8 key and array16",
       Bytes({0xde, 0x00, 0x01, 0xd9, 0x0a}) + "timestamps" + Bytes({0xdc, 0x00, 0x01, 0x09}),
       {9}},
      {"map32, str16 key and array32",
       Bytes({0xdf, 0, 0, 0, 1, 0xda, 0x00, 0x0a}) + "timestamps" + Bytes({0xdd, 0, 0, 0, 1, 0x09}),
       {9}},
      {"a repeated key replaces",
       Bytes({0x82}) + key + Bytes({0x91, 0x01}) + key + Bytes({0x92, 0x02, 0x03}),
       {2, 3}},
      {"a text value that looks like the key is no key", Bytes({0x81, 0xa1, 'k'}) + key, {}},
  };
  for (const Case& c : cases) {
    Result<FailureWatchdogRecord> record = FailureWatchdogRecord::Decode(c.data);
    ASSERT_TRUE(record) << c.name << ": " << record.error().message();
    EXPECT_EQ(record->Timestamps, c.want) << c.name;
  }
}

TEST(FailureWatchdogRecordTest, RejectsWhatIsNoRecord) {
  const std::string key = Bytes({0xaa}) + "timestamps";
  struct Case {
    std::string name;
    std::string data;
  };
  // The huge cases declare up to 0xffffffff elements with almost no bytes behind them. They must
  // fail because the input runs out, without memory being reserved for the declared count.
  // "missing entry" announces two entries and holds one; "a byte after the map" is a complete
  // record followed by 0x00.
  const Case cases[] = {
      {"an array", Bytes({0x91, 0x01})},
      {"nil", Bytes({0xc0})},
      {"unused code", Bytes({0xc1})},
      {"timestamps nil", Bytes({0x81}) + key + Bytes({0xc0})},
      {"timestamps a text", Bytes({0x81}) + key + Bytes({0xa1, '1'})},
      {"a float stamp", Bytes({0x81}) + key + Bytes({0x91, 0xca, 0, 0, 0, 0})},
      {"a nil stamp", Bytes({0x81}) + key + Bytes({0x91, 0xc0})},
      {"uint64 above int64", Bytes({0x81}) + key + Bytes({0x91, 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"cut short", kPrefix + Bytes({0x91, 0xd3, 0x17, 0x97})},
      {"missing entry", Bytes({0x82}) + key + Bytes({0x90})},
      {"missing value", Bytes({0x81}) + key},
      {"a byte after the map", kPrefix + Bytes({0x90, 0x00})},
      {"huge array declared", Bytes({0x81}) + key + Bytes({0xdd, 0xff, 0xff, 0xff, 0xff})},
      {"huge map skipped", Bytes({0x81, 0xa1, 'x', 0xdf, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"huge string skipped", Bytes({0x81, 0xa1, 'x', 0xdb, 0xff, 0xff, 0xff, 0xff})},
      {"huge map", Bytes({0xdf, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const Case& c : cases) {
    Result<FailureWatchdogRecord> record = FailureWatchdogRecord::Decode(c.data);
    EXPECT_FALSE(record) << c.name;
    // EXPECT_FALSE lets the test go on, so the error is read only if there is one. rfind with
    // position 0 can match only at the start, which makes this a prefix check.
    if (!record) {
      EXPECT_EQ(record.error().message().rfind("msgpack: ", 0), 0u) << c.name;
    }
  }
}

// Gives each test its own new directory. path_ names a file in it that SetUp does not create, so a
// test starts with the file missing.
class FailureWatchdogRecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-record-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so tmpl holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/pam_zentrok.watch";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Content() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the test goes on.
  void Write(const std::string& data) { std::ofstream(path_, std::ios::binary) << data; }
  mode_t Mode() {
    struct stat st {};
    // An EXPECT, because ASSERT macros can't be used in a function that returns a value.
    EXPECT_EQ(stat(path_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  size_t Entries() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

  std::string dir_;
  std::string path_;
};

// RecordFailure treats ENOENT as "no failures yet" and any other error as a reason to stop, so the
// errno must survive the way up. The record is filled beforehand to show that a failed read
// doesn't clear it.
TEST_F(FailureWatchdogRecordFileTest, MissingFileSaysSo) {
  FailureWatchdogRecord record{{1, 2}};
  Status st = record.ReadFromFile(path_);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOENT);
  EXPECT_EQ(record.Timestamps, (std::vector<int64_t>{1, 2}));
}

TEST_F(FailureWatchdogRecordFileTest, UndecodableFileLeavesRecordAlone) {
  // The first byte, 'g' (0x67), decodes as the integer 103 and not as a map header.
  Write("garbage");
  FailureWatchdogRecord record{{1}};
  Status st = record.ReadFromFile(path_);
  ASSERT_FALSE(st);
  // No errno means that RecordFailure can't mistake a damaged file for a missing one, and so won't
  // overwrite it.
  EXPECT_EQ(ErrnoOf(st.error()), 0);
  EXPECT_NE(st.error().message().find(path_), std::string::npos) << st.error().message();
  EXPECT_EQ(record.Timestamps, (std::vector<int64_t>{1}));
  EXPECT_EQ(Content(), "garbage");
}

TEST_F(FailureWatchdogRecordFileTest, DumpCreatesReplacesAndKeepsMode) {
  // The mode of a new file depends on the umask: 077 would turn 0644 into 0600. It is fixed for
  // the first dump only and then put back, as it belongs to the whole process.
  mode_t old_mask = umask(022);
  FailureWatchdogRecord first{{1, 2, 3}};
  ASSERT_TRUE(first.DumpToFile(path_));
  umask(old_mask);
  EXPECT_EQ(Mode(), 0644u);
  EXPECT_EQ(Hex(Content()), Hex(kPrefix + Bytes({0x93, 1, 2, 3})));

  // A longer old content is replaced whole; a mode the administrator chose stays.
  Write(std::string(100, 'x'));
  // The dump renames a new file over this one, so 0600 survives only if it is copied to the
  // temporary file first. It differs from the 0644 default, so a lost mode would show.
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  FailureWatchdogRecord second{{4}};
  ASSERT_TRUE(second.DumpToFile(path_));
  EXPECT_EQ(Hex(Content()), Hex(kPrefix + Bytes({0x91, 4})));
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(Entries(), 1u) << "a temporary file was left behind";

  FailureWatchdogRecord read;
  ASSERT_TRUE(read.ReadFromFile(path_));
  EXPECT_EQ(read, second);
}

// The temporary file is created beside the target, so opening it already fails with ENOENT.
TEST_F(FailureWatchdogRecordFileTest, DumpIntoMissingDirectoryFails) {
  FailureWatchdogRecord record{{1}};
  std::string path = dir_ + "/missing/pam_zentrok.watch";
  Status st = record.DumpToFile(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrnoOf(st.error()), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing"));
}

}  // namespace
}  // namespace qv::agent
