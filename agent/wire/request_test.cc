#include "agent/wire/request.h"

#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

// Requests are written with designated initializers that name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::agent {
namespace {

using namespace std::literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

using Strings = std::vector<std::string>;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct DecodeCase {
  std::string name;
  std::string input;
  std::optional<Request> want;  // nullopt: decoding fails
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
  const DecodeCase& c = GetParam();
  Result<Request> got = Request::Decode(c.input);
  if (!c.want) {
    ASSERT_FALSE(got.has_value()) << "decoded to " << got->Text();
    EXPECT_TRUE(got.error().message().starts_with("json: ")) << got.error().message();
    EXPECT_EQ(got.error().message().find("[json.exception"), std::string::npos);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Text(), c.want->Text());
  EXPECT_EQ(*got, *c.want);
}

const Request kFull{.Type = "check",
                    .Service = "sshd",
                    .User = "root",
                    .Host = "1.2.3.4",
                    .Hash = Strings{"h1", "h2"},
                    .Timestamp = 1700000000000,
                    .Timeout = 5000,
                    .Sign = "ab12"};

INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeTest,
    testing::ValuesIn(std::vector<DecodeCase>{
        // The top-level value and what may follow it.
        {"NullLiteral", "null", Request{}},
        {"NullWithWhiteSpace", " \t\r\nnull \t\r\n", Request{}},
        {"EmptyObject", "{}", Request{}},
        {"TrailingWhiteSpace", "{} \t\r\n", Request{}},
        {"Empty", "", std::nullopt},
        {"OnlyWhiteSpace", "  ", std::nullopt},
        {"TopLevelArray", "[]", std::nullopt},
        {"TopLevelString", R"("check")", std::nullopt},
        {"TopLevelNumber", "1", std::nullopt},
        {"TopLevelBool", "true", std::nullopt},
        {"TrailingText", "{} x", std::nullopt},
        {"TwoObjects", "{}{}", std::nullopt},
        {"NullThenObject", "null{}", std::nullopt},
        {"TrailingVerticalTab", "{}\v", std::nullopt},
        {"TrailingNul", "{}\0"s, std::nullopt},
        {"ByteOrderMark", "\xEF\xBB\xBF{}", std::nullopt},
        {"Comment", "{} // c", std::nullopt},
        {"Unterminated", R"({"type":"check")", std::nullopt},
        {"TrailingComma", R"({"type":"check",})", std::nullopt},
        {"SingleQuotes", "{'type':'check'}", std::nullopt},
        // Members.
        {"Full",
         R"({"type":"check","service":"sshd","user":"root","host":"1.2.3.4","hash":["h1","h2"],)"
         R"("timestamp":1700000000000,"timeout":5000,"sign":"ab12"})",
         kFull},
        {"AnyOrderAndSpacing",
         "{ \"sign\" : \"ab12\" ,\n\"timeout\":5000,\"timestamp\":1700000000000,\"hash\":[ \"h1\" "
         ", \"h2\" ],\"host\":\"1.2.3.4\",\"user\":\"root\",\"service\":\"sshd\",\"type\":"
         "\"check\"}",
         kFull},
        {"NamesAreCaseSensitive", R"({"Type":"check","USER":"root"})", Request{}},
        {"NameEscapesDecoded", R"({"\u0074ype":"check"})", Request{.Type = "check"}},
        {"UnknownNestedSkipped",
         R"({"x":{"type":5,"hash":"no","y":[1,{"timestamp":"z"}]},"n":1.5,"b":true,"z":null,)"
         R"("a":[[],{}],"type":"check"})",
         Request{.Type = "check"}},
        {"NullMembersSkipped",
         R"({"type":null,"service":null,"user":null,"host":null,"hash":null,"timestamp":null,)"
         R"("timeout":null,"sign":null})",
         Request{}},
        {"EscapesDecoded", R"({"user":"r\u00f6ot\n\"\\\/\t","host":"\ud83d\ude00"})",
         Request{.User = "r\xC3\xB6ot\n\"\\/\t", .Host = "\xF0\x9F\x98\x80"}},
        {"RawUtf8Kept", "{\"user\":\"r\xC3\xB6ot\"}", Request{.User = "r\xC3\xB6ot"}},
        {"InvalidUtf8", "{\"user\":\"\xFF\"}", std::nullopt},
        {"LoneSurrogate", R"({"user":"\ud800"})", std::nullopt},
        {"RawControlCharacter", "{\"user\":\"a\nb\"}", std::nullopt},
        {"TextAsNumber", R"({"type":1})", std::nullopt},
        {"TextAsBool", R"({"service":true})", std::nullopt},
        {"TextAsArray", R"({"host":["a"]})", std::nullopt},
        {"TextAsObject", R"({"sign":{}})", std::nullopt},
        {"UserAsNumber", R"({"user":0})", std::nullopt},
        // Repeated members: the later value wins, a later null keeps the earlier one.
        {"LaterWins", R"({"type":"a","type":"b"})", Request{.Type = "b"}},
        {"LaterNullKeeps", R"({"type":"a","type":null})", Request{.Type = "a"}},
        {"LaterHashReplaces", R"({"hash":["a","b"],"hash":["c"]})", Request{.Hash = Strings{"c"}}},
        {"LaterNullHashKeeps", R"({"hash":["a"],"hash":null})", Request{.Hash = Strings{"a"}}},
        {"LaterTimestampWins", R"({"timestamp":1,"timestamp":2})", Request{.Timestamp = 2}},
        // "hash".
        {"EmptyHash", R"({"hash":[]})", Request{.Hash = Strings{}}},
        {"HashAsString", R"({"hash":"a"})", std::nullopt},
        {"HashAsObject", R"({"hash":{}})", std::nullopt},
        {"HashNumberElement", R"({"hash":["a",1]})", std::nullopt},
        {"HashNullElement", R"({"hash":["a",null]})", std::nullopt},
        {"HashNestedArray", R"({"hash":[["a"]]})", std::nullopt},
        {"HashObjectElement", R"({"hash":[{}]})", std::nullopt},
        // "timestamp" and "timeout".
        {"Int64Min", R"({"timestamp":-9223372036854775808})", Request{.Timestamp = kMin}},
        {"Int64Max", R"({"timeout":9223372036854775807})", Request{.Timeout = kMax}},
        {"Zero", R"({"timestamp":0,"timeout":0})", Request{.Timestamp = 0, .Timeout = 0}},
        {"MinusZero", R"({"timestamp":-0})", Request{.Timestamp = 0}},
        {"Negative", R"({"timeout":-5})", Request{.Timeout = -5}},
        {"AboveInt64Max", R"({"timestamp":9223372036854775808})", std::nullopt},
        {"BelowInt64Min", R"({"timestamp":-9223372036854775809})", std::nullopt},
        {"AboveUint64Max", R"({"timeout":18446744073709551616})", std::nullopt},
        {"QuotedNumber", R"({"timestamp":"1000"})", std::nullopt},
        {"Fraction", R"({"timestamp":1.5})", std::nullopt},
        {"WholeFraction", R"({"timeout":1.0})", std::nullopt},
        {"Exponent", R"({"timestamp":1e3})", std::nullopt},
        {"LeadingZero", R"({"timestamp":01})", std::nullopt},
        {"PlusSign", R"({"timestamp":+1})", std::nullopt},
        {"IntegerAsBool", R"({"timeout":true})", std::nullopt},
        {"IntegerAsArray", R"({"timeout":[1]})", std::nullopt},
    }),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

TEST(RequestSign, KnownDigests) {
  // Computed independently with Python's hashlib over the concatenated bytes.
  EXPECT_EQ(text::Hex(kFull.calcSign("0123456789ABCDEF", "secret-key")),
            "c1edc41097106ad2d78661041a0e31185d76e4c4a5a4f8961386f9ce08873c87");
  Request noTimes{.Type = "check", .Service = "sshd", .User = "root", .Host = "1.2.3.4"};
  EXPECT_EQ(text::Hex(noTimes.calcSign("0123456789ABCDEF", "secret-key")),
            "1409c1229619bdc7a4968a3ed0fc396189ed9d9325aa2b02f2447cf62a326f26");
  Request negative{.Type = "failed", .Host = "x", .Timestamp = -1};
  EXPECT_EQ(text::Hex(negative.calcSign("0123456789ABCDEF", "secret-key")),
            "8fae7b8815da7f2383f806888b5bf962884e66e367afe23eafbc9b6e394c2cee");
  EXPECT_EQ(text::Hex(Request{}.calcSign("0123456789ABCDEF", "secret-key")),
            "f842522d4ffbf87ed6528b88eb6a36394e4a6956d8e134710242b438f2417773");
}

TEST(RequestSign, FieldBoundariesAreNotSigned) {
  constexpr std::string_view kPrefix = "0123456789ABCDEF", kKey = "k";
  Request a{.User = "root", .Host = "1.2.3.4"};
  Request b{.User = "ro", .Host = "ot1.2.3.4"};
  EXPECT_EQ(text::Hex(a.calcSign(kPrefix, kKey)), text::Hex(b.calcSign(kPrefix, kKey)));
  Request c{.Hash = Strings{"ab", "c"}};
  Request d{.Hash = Strings{"a", "bc"}};
  EXPECT_EQ(text::Hex(c.calcSign(kPrefix, kKey)), text::Hex(d.calcSign(kPrefix, kKey)));
  // A present zero feeds eight bytes; an absent value feeds none.
  Request zero{.Timestamp = 0};
  EXPECT_NE(text::Hex(zero.calcSign(kPrefix, kKey)), text::Hex(Request{}.calcSign(kPrefix, kKey)));
}

TEST(RequestSign, CheckSign) {
  constexpr std::string_view kPrefix = "0123456789ABCDEF", kKey = "secret-key";
  const std::string good = "c1edc41097106ad2d78661041a0e31185d76e4c4a5a4f8961386f9ce08873c87";
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string mixed = good;
  mixed[0] = 'C';
  std::string badDigit = good;
  badDigit[10] = 'g';
  std::string flipped = good;
  flipped.back() = '8';
  struct Case {
    std::string sign;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {good, true},
           {upper, true},
           {mixed, true},
           {good.substr(0, 63), false},
           {good + "0", false},
           {good + "00", false},
           {good.substr(0, 62), false},
           {badDigit, false},
           {flipped, false},
           {"", false},
       }) {
    Request r = kFull;
    r.Sign = c.sign;
    EXPECT_EQ(r.CheckSign(kPrefix, kKey), c.want) << c.sign;
  }
  Request r = kFull;
  r.SignWith(kPrefix, kKey);
  EXPECT_EQ(r.Sign, good);  // lower case, as the modules send it
  EXPECT_FALSE(r.CheckSign(kPrefix, "other-key"));
  EXPECT_FALSE(r.CheckSign("0123456789ABCDEX", kKey));
  r.Timeout = 5001;
  EXPECT_FALSE(r.CheckSign(kPrefix, kKey));
}

TEST(RequestSign, NullRequestVerifiesOnlyOverPrefixAndKey) {
  Result<Request> r = Request::Decode("null");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->CheckSign("0123456789ABCDEF", "secret-key"));
  Result<Request> signedNull = Request::Decode(
      R"({"sign":"F842522D4FFBF87ED6528B88EB6A36394E4A6956D8E134710242B438F2417773"})");
  ASSERT_TRUE(signedNull.has_value());
  EXPECT_TRUE(signedNull->CheckSign("0123456789ABCDEF", "secret-key"));
}

TEST(RequestOverdue, Deadlines) {
  struct Case {
    std::optional<int64_t> timestamp, timeout;
    system_clock::time_point now;
    nanoseconds want;
  };
  const system_clock::time_point epoch{};
  for (const Case& c : std::vector<Case>{
           {1000, 500, epoch + seconds(2), milliseconds(500)},
           {1000, 500, epoch + milliseconds(1500), nanoseconds(0)},
           {1000, 500, epoch + milliseconds(1500) + nanoseconds(1), nanoseconds(1)},
           {1000, 500, epoch + seconds(1), nanoseconds(0)},
           {std::nullopt, 500, epoch + seconds(2), nanoseconds(0)},
           {1000, std::nullopt, epoch + seconds(2), nanoseconds(0)},
           {-1000, 500, epoch, milliseconds(500)},
           {1000, -2000, epoch, milliseconds(1000)},
           // Far outside the range of nanoseconds: saturates instead of wrapping.
           {kMin, kMin, epoch, nanoseconds::max()},
           {kMin, 0, epoch + seconds(1), nanoseconds::max()},
           {kMax, kMax, epoch + seconds(2), nanoseconds(0)},
       }) {
    Request r{.Timestamp = c.timestamp, .Timeout = c.timeout};
    EXPECT_EQ(r.GetOverdueBy(c.now).count(), c.want.count())
        << r.Text() << " at " << c.now.time_since_epoch().count();
  }
}

TEST(RequestEncode, MemberOrderAndNulls) {
  EXPECT_EQ(kFull.MarshalJSON(),
            R"({"type":"check","service":"sshd","user":"root","host":"1.2.3.4","hash":["h1","h2"],)"
            R"("timestamp":1700000000000,"timeout":5000,"sign":"ab12"})");
  EXPECT_EQ(Request{}.MarshalJSON(),
            R"({"type":"","service":"","user":"","host":"","hash":null,"timestamp":null,)"
            R"("timeout":null,"sign":""})");
  Request r{.Hash = Strings{}, .Timestamp = kMin, .Timeout = 0};
  EXPECT_EQ(r.MarshalJSON(), R"({"type":"","service":"","user":"","host":"","hash":[],)"
                             R"("timestamp":-9223372036854775808,"timeout":0,"sign":""})");
}

TEST(RequestEncode, RoundTrips) {
  for (const Request& r : std::vector<Request>{
           kFull,
           Request{},
           Request{.Hash = Strings{}, .Timestamp = kMin, .Timeout = kMax},
           Request{.User = "a\"b\\c\x01\x1f<>&\x7f\xE2\x80\xA8\xF0\x9F\x98\x80",
           .Hash = Strings{"", "\n"}},
       }) {
    Result<Request> back = Request::Decode(r.MarshalJSON());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, r) << r.MarshalJSON();
  }
}

TEST(ResponseEncode, Replies) {
  EXPECT_EQ(ResponseOK(), R"({"action":"QZX_OK","message":""})");
  EXPECT_EQ(ResponseFailure(), R"({"action":"QZX_FAILURE","message":"Internal error"})");
  EXPECT_EQ(&ResponseOK(), &ResponseOK());
  Response blocked{std::string(kActionBlocked),
                   "[QVN_UL] The account <r\"t> has been temporarily locked by Zentrok PAM(::1)"};
  EXPECT_EQ(blocked.MarshalJSON(),
            R"j({"action":"QZX_BLOCKED","message":"[QVN_UL] The account \u003cr\"t\u003e has )j"
            R"j(been temporarily locked by Zentrok PAM(::1)"})j");
}

TEST(RequestText, RedactedBytesKeepEverythingButTheDigests) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"type":"failed","user":"hash","hash":["d1","d2"],"sign":"ab"})",
       R"({"type":"failed","user":"hash","hash":[2 digests],"sign":"ab"})"},
      {R"({"hash" : [ "d\"1" ] , "x":1})", R"({"hash" : [1 digest] , "x":1})"},
      {R"({"hash":[]})", R"({"hash":[0 digests]})"},
      {R"({"hash":null})", R"({"hash":null})"},
      {R"({"hash":"single"})", R"({"hash":"<1 digest>"})"},
      {R"({"x":{"hash":["nested"]},"hash":["a"],"hash":["b","c"]})",
       R"({"x":{"hash":[1 digest]},"hash":[1 digest],"hash":[2 digests]})"},
      {R"({"hash":["escaped"]})", R"({"hash":[1 digest]})"},
      {R"({"hash":[["deep"],{"k":"v"},"d"]})", R"({"hash":[1 digest]})"},
      // A name is compared as decoded; escapes in values are skipped over.
      {R"({"\u0068ash":["d"],"h\"ash":["e"],"ha\u00e9":["f"]})",
       R"({"\u0068ash":[1 digest],"h\"ash":["e"],"ha\u00e9":["f"]})"},
      {R"({"user":"a\"b","hash":["c\\","d\"]"],"k":"v\\"})",
       R"({"user":"a\"b","hash":[2 digests],"k":"v\\"})"},
      {R"({"hash)", R"({"hash)"},
      {R"({"has\)", R"({"has\)"},
      {R"({"type":"check","hash":["cut short)", R"({"type":"check","hash":[1 digest, cut)"},
      {R"({"hash")", R"({"hash")"},
      {R"("hash":)", R"("hash":)"},
      {"", ""},
      {"not json at all \\", "not json at all \\"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedRequestText(c.in), c.want) << c.in;
}

TEST(RequestText, DecodeErrorsInsideTheDigestsDoNotQuoteThem) {
  for (const char* in : {R"({"hash":["5e884898da28047151d0)", R"({"hash":"5e884898da28047151d0)",
                         "{\"hash\":[\"5e884898da28047151d0\x01\"]}"}) {
    Result<Request> got = Request::Decode(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().message().find("5e884898"), std::string::npos) << got.error().message();
  }
  Result<Request> elsewhere = Request::Decode(R"({"user":"unterminated)");
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_NE(elsewhere.error().message().find("last read"), std::string::npos)
      << "other members keep the reader's full text";
}

TEST(RequestText, PlainForm) {
  EXPECT_EQ(kFull.Text(), "{check sshd root 1.2.3.4 [2 digests] 1700000000000 5000 ab12}");
  EXPECT_EQ(Request{}.Text(), "{    <nil> <nil> <nil> }");
  EXPECT_EQ(Request{.Hash = Strings{}}.Text(), "{    [] <nil> <nil> }");
}

}  // namespace
}  // namespace qv::agent
