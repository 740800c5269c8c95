#include "agent/wire/cpanel_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace qv::agent {
namespace {

using namespace std::literals;

// Serves `data` in reads of at most `chunk` bytes, then the end of the stream or `err`.
struct ChunkReader {
  std::string data;
  size_t chunk = kCPanelMsgLimit;
  std::optional<Error> err = std::nullopt;
  size_t pos = 0;

  ReadFn fn() {
    return [this](char* buf, size_t len) -> Result<size_t> {
      if (pos == data.size()) {
        if (err) return Fail(*err);
        return size_t{0};
      }
      size_t n = std::min({len, chunk, data.size() - pos});
      std::memcpy(buf, data.data() + pos, n);
      pos += n;
      return n;
    };
  }
};

// A message of exactly `size` bytes: one filler line, then the end line.
std::string messageOfSize(size_t size) {
  std::string filler = "x:" + std::string(size - 2 - 1 - 4, 'a') + "\n";
  return filler + "end\n";
}

constexpr std::string_view kTooBig = "cpanel ftp auth message exceeds 4096 bytes";

struct RecvCase {
  std::string name;
  std::string input;
  std::optional<std::string> want;  // nullopt: fails with the error below
  std::string wantError = "";
};

TEST(CPanelFtpAuthRecv, Framing) {
  const std::string exact = messageOfSize(4096);
  const std::string oneMore = messageOfSize(4097);
  ASSERT_EQ(exact.size(), 4096u);
  for (const RecvCase& c : std::vector<RecvCase>{
           {"Simple", "account:a\npassword:b\nend\n", "account:a\npassword:b\nend\n"},
           {"OnlyEndLine", "end\n", "end\n"},
           {"BytesAfterEndDropped", "a:b\nend\naccount:x\nend\n", "a:b\nend\n"},
           {"EndMustBeWholeLine", "xend\nend \n end\nendx\nend\n", "xend\nend \n end\nendx\nend\n"},
           {"CrLfEndIsNotEnd", "a:b\r\nend\r\nend\n", "a:b\r\nend\r\nend\n"},
           {"CrLfWaitsForMore", "a:b\r\nend\r\n", std::nullopt, "EOF"},
           {"ClosedEarly", "account:a\npass", std::nullopt, "EOF"},
           {"ClosedAtOnce", "", std::nullopt, "EOF"},
           {"Exactly4096", exact, exact},
           {"Exactly4096ThenMore", exact + "more", exact},
           {"OneByteMore", oneMore, std::nullopt, std::string(kTooBig)},
           {"LimitWithoutEnd", std::string(5000, 'a'), std::nullopt, std::string(kTooBig)},
           {"LimitOfLines", std::string(4093, '\n') + "end\n", std::nullopt, std::string(kTooBig)},
           {"ClosedAtLimit", std::string(4096, 'a'), std::nullopt, std::string(kTooBig)},
       }) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}, kCPanelMsgLimit}) {
      SCOPED_TRACE(c.name + " in reads of " + std::to_string(chunk));
      ChunkReader r{c.input, chunk};
      Result<std::string> got = CPanelFtpAuthRecv(r.fn());
      EXPECT_LE(r.pos, kCPanelMsgLimit);
      if (c.want) {
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, *c.want);
      } else {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().message(), c.wantError);
        EXPECT_EQ(IsEof(got.error()), c.wantError == "EOF");
      }
    }
  }
}

TEST(CPanelFtpAuthRecv, ReadErrorPassedOnUnchanged) {
  ChunkReader r{"account:a\npassword:b\n", 5,
                Error("read unix ->: i/o timeout", kind::kTimeout, 0, true)};
  Result<std::string> got = CPanelFtpAuthRecv(r.fn());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read unix ->: i/o timeout");
  EXPECT_EQ(got.error().kind(), kind::kTimeout);
  EXPECT_TRUE(IsTimeout(got.error()));
}

TEST(CPanelFtpAuthRecv, ReadCountBeyondRoomIsAnError) {
  ReadFn liar = [](char*, size_t len) -> Result<size_t> { return len + 1; };
  Result<std::string> got = CPanelFtpAuthRecv(liar);
  EXPECT_FALSE(got.has_value());
}

struct ParseCase {
  std::string name;
  std::string input;
  CPanelAuthMsg want;
};

TEST(CPanelAuthMsg, Unmarshal) {
  for (const ParseCase& c : std::vector<ParseCase>{
           {"AllKeys",
            "account:alice\npassword:pw\npeer:192.0.2.1\nauth_ok:1\nother:x\nend\n",
            {"alice", "pw", "192.0.2.1", "1"}},
           {"OnlyEndLine", "end\n", {}},
           {"Empty", "", {}},
           {"CrLf", "account:alice\r\npassword:pw\r\nend\r\n", {"alice_", "pw_", "", ""}},
           {"SpacesKept", "account: alice \npassword:\n", {" alice ", "", "", ""}},
           {"KeyWithSpacesNotRecognised", " account:a\naccount :b\npeer\t:c\n", {}},
           {"KeysAreCaseSensitive", "Account:a\nPASSWORD:b\n", {}},
           {"ColonsInValue", "password:a:b::c\npeer:::1\n", {"", "a:b::c", "::1", ""}},
           {"ControlCharacters",
            "account:a\tb\x01\x1f\x7f"
            "c\npassword:\0x\n"s,
            {"a_b___c", "_x", "", ""}},
           {"NonAsciiKept",
            "account:j\xC3\xBCrgen\xFF\x80\n",
            {"j\xC3\xBCrgen\xFF\x80", "", "", ""}},
           {"RepeatedKeyLaterWins",
            "account:first\naccount:second\nauth_ok:0\nauth_ok:-1\n",
            {"second", "", "", "-1"}},
           {"NoColonSkipped", "account\naccount:x\njunk\n", {"x", "", "", ""}},
           {"LastLineWithoutNewline", "peer:h", {"", "", "h", ""}},
       }) {
    SCOPED_TRACE(c.name);
    CPanelAuthMsg got;
    got.Unmarshal(c.input);
    EXPECT_EQ(got.Account, c.want.Account);
    EXPECT_EQ(got.Password, c.want.Password);
    EXPECT_EQ(got.Peer, c.want.Peer);
    EXPECT_EQ(got.AuthOk, c.want.AuthOk);
  }
}

TEST(CPanelAuthMsg, RejectReply) {
  EXPECT_EQ(ResponseCPanelAuthFtpdReject.size(), 15u);
  CPanelAuthMsg m;
  m.Unmarshal(ResponseCPanelAuthFtpdReject);
  EXPECT_EQ(m.AuthOk, "-1");
}

TEST(HmacFingerprint, KnownVectors) {
  // Computed with `openssl dgst -sha256 -hmac secret-key` over "\0\x05alice\0\x06s3cr:t" and
  // with Python's hmac for the empty key.
  EXPECT_EQ(hmacFingerprint("secret-key", "alice", "s3cr:t"),
            "a7f2faf5535a23792a82ba77fb65c9d25e7ef228506b928d0e3df33d472f5152");
  EXPECT_EQ(hmacFingerprint("", "a", ""),
            "82dca4f23b94eb21a0227a5233e06e9bc1a47cfd2ab7bc20079298cf87c81fc4");
}

TEST(HmacFingerprint, Properties) {
  EXPECT_EQ(hmacFingerprint("k", "alice", "pw"), hmacFingerprint("k", "alice", "pw"));
  EXPECT_NE(hmacFingerprint("k", "a", "bc"), hmacFingerprint("k", "ab", "c"));
  EXPECT_NE(hmacFingerprint("k", "", "ab"), hmacFingerprint("k", "ab", ""));
  EXPECT_NE(hmacFingerprint("k1", "alice", "pw"), hmacFingerprint("k2", "alice", "pw"));
  EXPECT_NE(hmacFingerprint("k", "alice", "pw"), hmacFingerprint("k", "bob", "pw"));
}

}  // namespace
}  // namespace qv::agent
