/*
 * Pins down the policy service from the outside: parsing of request bodies, mapping of requests to
 * backend calls, the listen address and the key file. The handler cases build a Request by hand,
 * pass it to DovecotPolicy::Handle with a fake backend, and compare both the HTTP reply and the
 * list of calls the backend saw. No socket is opened, but the key-file cases write real files in a
 * temporary directory, and some of their checks run only as root because they give a file to a
 * foreign group.
 */
#include "agent/serving/dovecot_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/decision/cause.h"

namespace qv::agent {
namespace {

using http::server::PeerInfo;
using http::server::Request;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// The nested object holds a "login" that is a number. Taken for the top-level member it would be
// an error, so this parse succeeds only if nested members are skipped whole.
TEST(ParsePolicyRequestTest, ReadsTheMembersItUsesAndSkipsTheRest) {
  auto r = ParsePolicyRequest(
      R"({"login":"alice","pwhash":"05e8aa","remote":"203.0.113.7","device_id":"",)"
      R"("protocol":"imap","session_id":"bG9yZW0","nested":{"a":[1,{"login":5}]},)"
      R"("extra":12.5,"success":false,"policy_reject":true,"tls":false,"login":"bob"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->login, "bob");  // the later member wins
  EXPECT_EQ(r->pwhash, "05e8aa");
  EXPECT_EQ(r->remote, "203.0.113.7");
  EXPECT_EQ(r->protocol, "imap");
  EXPECT_EQ(r->success, false);
  EXPECT_EQ(r->policyReject, true);

  // Absent booleans must stay nullopt and not become false, since a report without "success" is
  // answered differently from a failed log-in.
  auto allow = ParsePolicyRequest(R"({"login":"a","remote":"::1"})");
  ASSERT_TRUE(allow.has_value());
  EXPECT_EQ(allow->success, std::nullopt);
  EXPECT_EQ(allow->policyReject, std::nullopt);
}

TEST(ParsePolicyRequestTest, RefusesWhatIsNotAPolicyObject) {
  // The brackets balance, so the JSON built from this is well formed and its 40 levels of nesting
  // are what gets it refused.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  for (std::string body : {
           // The body with an embedded NUL needs its explicit length of 14: without it the string
           // would end at the NUL and test an unterminated string instead.
           std::string("null"),
           std::string("[]"),
           std::string("\"x\""),
           std::string(""),
           std::string("{\"login\":\"a\"} x"),
           std::string("{\"login\":5}"),
           std::string("{\"remote\":null}"),
           std::string("{\"login\":[\"a\"]}"),
           std::string("{\"success\":\"true\"}"),
           std::string("{\"policy_reject\":1}"),
           std::string("{\"x\":") + deep + "}",
           std::string("{\"login\":\"a\0\"}", 14),
           std::string("\xEF\xBB\xBF{}"),
       }) {
    auto r = ParsePolicyRequest(body);
    EXPECT_FALSE(r.has_value()) << body;
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

// Records what the handler asks of the daemon; checks answer `verdict`.
class FakeBackend : public PolicyBackend {
 public:
  Decision Check(std::string_view host, std::string_view user) override {
    // The text puts the user before the host, the reverse of the parameter order; expected strings
    // in the cases must follow the text.
    calls.push_back(fmt::format("check {} {}", user, host));
    Decision d;
    d.verdict = verdict;
    // The quotes around the user make the handler escape the message when it writes it into JSON.
    if (verdict == Verdict::kRefuse) d.message = "[QVN_UL] locked \"" + std::string(user) + "\"";
    return d;
  }
  void Failed(std::string_view service, std::string_view host, std::string_view user,
              std::string_view digest) override {
    calls.push_back(fmt::format("failed {} {} {} {}", service, user, host, digest));
  }
  Status Succeeded(std::string_view service, std::string_view host,
                   std::string_view user) override {
    calls.push_back(fmt::format("success {} {} {}", service, user, host));
    // The call is already noted at this point, so a failing store still shows the attempt in
    // `calls`.
    if (successFails) return Fail(Error("store down"));
    return Ok();
  }

  Verdict verdict = Verdict::kAllow;
  bool successFails = false;
  std::vector<std::string> calls;
};

// `command` is the whole query string, so "x=1&command=allow" works too. The target, path and
// query are set separately because nothing parses them here. An empty `key` leaves the header out
// altogether, and the lower-case name requires the handler's header lookup to ignore case.
Request PolicyPost(std::string command, std::string body, std::string key = std::string(kKey)) {
  Request r;
  r.method = "POST";
  r.target = "/policy?" + command;
  r.path = "/policy";
  r.query = command;
  r.headers = {{"Content-Type", "application/json"}};
  if (!key.empty()) r.headers.emplace_back("x-api-key", key);
  r.body = std::move(body);
  return r;
}

// Without a "success" member this body is valid for allow but not for report, which the case "a
// report without success" relies on.
const std::string kAllowBody =
    R"({"login":"alice","pwhash":"aa11","remote":"203.0.113.7","device_id":"",)"
    R"("protocol":"imap","session_id":"s1","tls":false})";

// Doubled braces come out of fmt as single ones, and bools are printed as true or false, which are
// JSON literals as they stand.
std::string ReportBody(bool success, bool policyReject, std::string pwhash = "aa11") {
  return fmt::format(R"({{"login":"alice","pwhash":"{}","remote":"203.0.113.7","protocol":"pop3",)"
                     R"("success":{},"policy_reject":{},"tls":true}})",
                     pwhash, success, policyReject);
}

TEST(DovecotPolicyTest, MapsRequestsOntoTheModulesCheckFailureAndSuccess) {
  struct Case {
    std::string name;
    Request req;
    Verdict verdict;
    bool successFails;
    int status;
    std::string body;  // empty: not compared
    std::vector<std::string> calls;
  } cases[] = {
      {"allowed",
       PolicyPost("command=allow", kAllowBody),
       Verdict::kAllow,
       false,
       200,
       R"({"status":0,"msg":""})",
       {"check alice 203.0.113.7"}},
      {"refused with the lock message, escaped",
       PolicyPost("x=1&command=allow", kAllowBody),
       Verdict::kRefuse,
       false,
       200,
       R"({"status":-1,"msg":"[QVN_UL] locked \"alice\""})",
       {"check alice 203.0.113.7"}},
      {"internal error",
       PolicyPost("command=allow", kAllowBody),
       Verdict::kInternalError,
       false,
       500,
       "",
       {"check alice 203.0.113.7"}},
      {"failure recorded with the hash",
       PolicyPost("command=report", ReportBody(false, false)),
       Verdict::kAllow,
       false,
       200,
       "{}",
       {"failed pop3 alice 203.0.113.7 aa11"}},
      {"success recorded",
       PolicyPost("command=report", ReportBody(true, false)),
       Verdict::kAllow,
       false,
       200,
       "{}",
       {"success pop3 alice 203.0.113.7"}},
      {"success not recorded",
       PolicyPost("command=report", ReportBody(true, false)),
       Verdict::kAllow,
       true,
       500,
       "",
       {"success pop3 alice 203.0.113.7"}},
      {"our own refusal records nothing",
       PolicyPost("command=report", ReportBody(false, true)),
       Verdict::kAllow,
       false,
       200,
       "{}",
       {}},
      {"a failure without a digest records nothing",
       PolicyPost("command=report", ReportBody(false, false, "")),
       Verdict::kAllow,
       false,
       200,
       "{}",
       {}},
      {"a report without success",
       PolicyPost("command=report", kAllowBody),
       Verdict::kAllow,
       false,
       400,
       "",
       {}},
      {"no command", PolicyPost("", kAllowBody), Verdict::kAllow, false, 400, "", {}},
      {"unknown command",
       PolicyPost("command=deny", kAllowBody),
       Verdict::kAllow,
       false,
       400,
       "",
       {}},
      {"bad JSON",
       PolicyPost("command=allow", "{\"login\":1}"),
       Verdict::kAllow,
       false,
       400,
       "",
       {}},
      {"no key", PolicyPost("command=allow", kAllowBody, ""), Verdict::kAllow, false, 401, "", {}},
      {"wrong key",
       PolicyPost("command=allow", kAllowBody, std::string(kKey) + "x"),
       Verdict::kAllow,
       false,
       401,
       "",
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend for every case, so calls from one never count in the next. It is declared
    // before the policy, which keeps a reference to it.
    FakeBackend backend;
    backend.verdict = c.verdict;
    backend.successFails = c.successFails;
    DovecotPolicy policy(kKey, backend);
    auto reply = policy.Handle(c.req, PeerInfo{std::nullopt, "127.0.0.1:5000"});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_EQ(reply.contentType, "application/json");
    }
    // Compares number, order and text of the calls, so an empty list proves that the request never
    // reached the backend.
    EXPECT_EQ(backend.calls, c.calls);
  }
}

TEST(DovecotPolicyTest, OnlyPostIsServed) {
  FakeBackend backend;
  DovecotPolicy policy(kKey, backend);
  // The key is right and the body is empty, which the parser would refuse; 405 therefore shows
  // that the method is judged before the body.
  Request get = PolicyPost("command=allow", "");
  get.method = "GET";
  auto reply = policy.Handle(get, PeerInfo{});
  EXPECT_EQ(reply.status, 405);
  EXPECT_TRUE(backend.calls.empty());
}

TEST(ParsePolicyListenTest, OnlyLoopbackAddresses) {
  for (std::string ok : {"127.0.0.1:5010", "[::1]:5010", "localhost:5010", "127.0.0.53:1"}) {
    EXPECT_TRUE(ParsePolicyListen(ok).has_value()) << ok;
  }
  for (std::string bad : {"0.0.0.0:5010", "[::]:5010", "192.0.2.1:5010", "mail.example:5010",
                          "127.0.0.1", "127.0.0.1:0", "127.0.0.1:x"}) {
    EXPECT_FALSE(ParsePolicyListen(bad).has_value()) << bad;
  }
  // The port is valid here, so the message must blame the address.
  auto open = ParsePolicyListen("0.0.0.0:5010");
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().message().find("not a loopback address"), std::string::npos);
}

class ReadPolicyKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/qv-policy-key-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/key";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unlink((dir_ + "/link").c_str());
    ::rmdir(dir_.c_str());
  }
  // Removing the old file first matters: one left with mode 0400 could not be reopened for writing
  // except by root. The explicit chmod makes the mode independent of the umask. A failed ASSERT
  // leaves only this function, not the calling test.
  void Write(const std::string& content, mode_t mode, gid_t gid) {
    ::unlink(path_.c_str());
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the mode changes.
    std::ofstream(path_) << content;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    // An owner of -1 leaves the owner unchanged.
    ASSERT_EQ(::chown(path_.c_str(), static_cast<uid_t>(-1), gid), 0);
  }
  std::string dir_, path_;
};

TEST_F(ReadPolicyKeyTest, OnlyOwnerAndTheReaderGroupMayRead) {
  // The daemon's own group stands for the reader group; another group is one it belongs to
  // (root may give the file any group).
  const gid_t reader = ::getegid();
  // When not run as root this equals `reader`, so the 0400 case then has no foreign group to try.
  const gid_t other = ::geteuid() == 0 ? 12345 : reader;
  // Mode 0400 passes whatever the group, as it grants the group nothing, while 0660 fails even for
  // the reader group because of the write bit. 0602 and 0604 try the world's write and read bits
  // separately.
  struct Case {
    mode_t mode;
    gid_t gid;
    gid_t readerGid;
    bool ok;
  } cases[] = {
      {0600, reader, reader, true},  {0640, reader, reader, true},  {0400, other, reader, true},
      {0660, reader, reader, false}, {0644, reader, reader, false}, {0602, reader, reader, false},
      {0604, reader, reader, false},
  };
  for (const Case& c : cases) {
    // The blanks and the newline must be gone from the key that is returned.
    Write("  " + std::string(kKey) + "\n", c.mode, c.gid);
    auto key = ReadPolicyKey(path_, c.readerGid);
    EXPECT_EQ(key.has_value(), c.ok) << std::oct << c.mode << (key ? "" : key.error().message());
    if (key) {
      EXPECT_EQ(*key, kKey);
    }
  }
  if (::geteuid() == 0) {
    // Readable by a group that is neither root's nor the reader group.
    Write(std::string(kKey), 0640, 12345);
    // Mode 0640 passed above with the reader group; here the file's group 12345 is neither 0 nor
    // 106, so the group alone causes the refusal.
    auto key = ReadPolicyKey(path_, 106);
    ASSERT_FALSE(key.has_value());
    EXPECT_NE(key.error().message().find("readable by a group other than dovecot"),
              std::string::npos);
  }
}

TEST_F(ReadPolicyKeyTest, RefusesLinksEmptyAndMissingFiles) {
  // The link's target is a key file that would be accepted by its own path, so the refusal is due
  // to the link.
  Write(std::string(kKey), 0600, ::getegid());
  ASSERT_EQ(::symlink(path_.c_str(), (dir_ + "/link").c_str()), 0);
  EXPECT_FALSE(ReadPolicyKey(dir_ + "/link", ::getegid()).has_value());
  // Only white space: once it is trimmed, no key is left.
  Write(" \n", 0600, ::getegid());
  EXPECT_FALSE(ReadPolicyKey(path_, ::getegid()).has_value());
  EXPECT_FALSE(ReadPolicyKey(dir_ + "/missing", ::getegid()).has_value());
}

}  // namespace
}  // namespace qv::agent
