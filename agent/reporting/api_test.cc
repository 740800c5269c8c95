/*
 * Checks the exact bytes of the JSON encoding, then the client against a local HTTPS server, then
 * the identity file reader. The client tests share a fixture that owns a manual clock and an
 * identity file in the server's directory. Each test scripts the server's response, sends through
 * a client built by Client, and compares the error text and the requests the server recorded.
 * Breaker periods pass only when a test advances the clock, so waits of 20 s and 50 s cost no real
 * time.
 */
#include "agent/reporting/api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/https_test_server.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

// Fills every member with a fixed value except the message and the address, so a test names only
// what it varies.
StatRecord Record(std::string message, std::string ip = "203.0.113.9") {
  return StatRecord{"pam_zentrok info", std::move(ip), 77777, std::move(message), 1, 3,
                    1700000000,         "pam_zentrok"};
}

TEST(StatRecordJSONTest, MembersInOrderAndStringsEscaped) {
  EXPECT_EQ(Record("m").MarshalJSON(),
            R"({"name":"pam_zentrok info","attackers_ip":"203.0.113.9","rule":77777,)"
            R"("message":"m","severity":1,"retries":3,"timestamp":1700000000,)"
            R"("plugin_id":"pam_zentrok"})");

  struct Case {
    std::string in;
    std::string want;  // the JSON string, quotes included
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      // Not UTF-8: a stray byte, an overlong form, a surrogate, a cut sequence, above U+10FFFF.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string json = Record(c.in).MarshalJSON();
    // The 10 is the length of "message": with its quotes and colon, so the cut starts at the
    // value's opening quote. Quotes inside a value are escaped, so the search for the next member
    // cannot stop within it.
    auto from = json.find("\"message\":") + 10;
    auto to = json.find(",\"severity\"");
    EXPECT_EQ(json.substr(from, to - from), c.want) << c.in;
    EXPECT_TRUE(nlohmann::json::accept(json)) << json;
  }
}

TEST(SendMessagesApiRequestJSONTest, OptionalMembersAndNullPayload) {
  SendMessagesApiRequest req;
  req.AgentVersion = "v&1";
  req.ProtocolVersion = "0.8";
  EXPECT_EQ(req.MarshalJSON(), R"({"rpm_ver":"v\u00261","ver":"0.8","payload":null})");
  // An empty list is not the same as no list: the payload changes from null to [].
  std::vector<StatRecord> none;
  req.Payload = &none;
  req.Method = "INCIDENT_LIST";
  req.ServerID = "s";
  EXPECT_EQ(req.MarshalJSON(),
            R"({"rpm_ver":"v\u00261","method":"INCIDENT_LIST","ver":"0.8","server_id":"s",)"
            R"("payload":[]})");
}

class SendMessageAPITest : public testsupport::HttpsServerTest {
 protected:
  void SetUp() override {
    HttpsServerTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one must check
    // before it uses server_.
    if (HasFatalFailure()) return;
    identity_ = server_->dir() + "/identity.json";
    WriteIdentity(R"({"id":"srv-42","other":1})");
  }

  // Replaces the old content, and the temporary stream closes at the end of the statement, so the
  // text is on disk before the next send reads it.
  void WriteIdentity(const std::string& content) const { std::ofstream(identity_) << content; }

  // Every call builds a client with a breaker of its own, so a test about failures in a row must
  // keep one client. The manual clock drives the breaker alone; the HTTP time-out is not taken
  // from it.
  std::unique_ptr<SendMessageAPI> Client(std::chrono::milliseconds timeout = 10s) {
    SendMessageAPIOptions o;
    o.baseURL = server_->url();
    o.agentVersion = "6.5.5-1.el8";
    o.timeout = timeout;
    o.identityFile = identity_;
    o.caFile = server_->caFile();
    o.clock = &clock_;
    return NewSendMessageAPI(std::move(o));
  }

  // Success maps to "", so one string comparison checks both the outcome and the error text.
  static std::string Text(const Status& st) { return st ? "" : st.error().message(); }

  ManualClock clock_;
  std::string identity_;
};

TEST_F(SendMessageAPITest, PostsTheBatchAsOneRequest) {
  server_->SetResponse(200, "ignored");
  std::vector<StatRecord> batch = {Record("svc[p] s_ip 203.0.113.9 - u<&>:d res:false"),
                                   Record("second", "::1")};
  EXPECT_EQ(Text(Client()->SendStats(batch)), "");

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/api/send-message");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  const std::string body = reqs[0]["body"];
  // The payload must hold the records' own encodings joined by a comma, in batch order.
  EXPECT_EQ(body, R"({"rpm_ver":"6.5.5-1.el8","method":"INCIDENT_LIST","ver":"0.8",)"
                  R"("server_id":"srv-42","payload":[)" +
                      batch[0].MarshalJSON() + "," + batch[1].MarshalJSON() + "]}");
  EXPECT_NE(body.find(R"(u\u003c\u0026\u003e:d)"), std::string::npos) << body;

  // The plain json type sorts its keys; ordered_json keeps them as sent, which the order checks
  // below rely on.
  auto doc = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rpm_ver", "method", "ver", "server_id", "payload"}));
  keys.clear();
  for (const auto& [k, v] : doc["payload"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "attackers_ip", "rule", "message", "severity",
                                            "retries", "timestamp", "plugin_id"}));
  EXPECT_EQ(doc["payload"][0]["message"], batch[0].Message);
  EXPECT_EQ(doc["payload"][1]["attackers_ip"], "::1");
}

TEST_F(SendMessageAPITest, ServerIdLeftOutWhenUnknown) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
  };
  const Case cases[] = {{"missing file", nullptr},
                        {"not JSON", "{\"id\":"},
                        {"empty id", R"({"id":""})"},
                        {"id not a text", R"({"id":42})"},
                        {"not an object", R"(["srv"])"}};
  server_->SetResponse(200);
  auto api = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so that the null case really has no file, whatever the case before it wrote.
    std::filesystem::remove(identity_);
    if (c.content != nullptr) WriteIdentity(c.content);
    EXPECT_EQ(Text(api->SendStats({Record("m")})), "");
    std::string body = server_->Requests().back()["body"];
    EXPECT_EQ(body.find("server_id"), std::string::npos) << body;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // it also shows that "payload" directly follows "ver".
    EXPECT_EQ(body.rfind(R"({"rpm_ver":"6.5.5-1.el8","method":"INCIDENT_LIST","ver":"0.8",)"
                         R"("payload":[)",
                         0),
              0u)
        << body;
  }
  // Read for every batch: an identifier written later is picked up.
  WriteIdentity(R"({"id":"late"})");
  // The same client as in the loop sends again, which proves the identifier is not kept from an
  // earlier batch.
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "");
  std::string body = server_->Requests().back()["body"];
  EXPECT_NE(body.find(R"("server_id":"late")"), std::string::npos) << body;
}

TEST_F(SendMessageAPITest, OnlyStatus200IsSuccess) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {{200, "", ""},
                        {201, "created", "error response: 201, created"},
                        {204, "", "error response: 204, "},
                        {500, "oops", "error response: 500, oops"}};
  // A new client for each case keeps one case's failure out of the next one's breaker.
  for (const Case& c : cases) {
    server_->SetResponse(c.status, c.body);
    EXPECT_EQ(Text(Client()->SendStats({Record("m")})), c.want);
  }
}

TEST_F(SendMessageAPITest, EmptyBatchSendsNothing) {
  EXPECT_EQ(Text(Client()->SendStats({})), "there is no payload");
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(SendMessageAPITest, TimeOutCoversAHangingServer) {
  server_->SetResponse(200, "", 30);
  // The 300 ms bound replaces the default 10 s, so the test ends quickly, and the error must be
  // recognisable as a time-out rather than any failure.
  Status st = Client(300ms)->SendStats({Record("m")});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsTimeout(st.error())) << st.error().message();
}

TEST_F(SendMessageAPITest, BreakerOpensAfterThreeFailuresAndTriesAgainAfter20s) {
  server_->SetResponse(500, "oops");
  auto api = Client();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Text(api->SendStats({Record("m")})), "error response: 500, oops");
  // The server would now accept the batch, so the refusal that follows can only come from the
  // breaker.
  server_->SetResponse(200);
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "circuit breaker is open");
  // The open period is twice the 10 s time-out. At exactly 20 s the breaker still refuses; 1 ms
  // later it lets a call through.
  clock_.Advance(20s);
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "circuit breaker is open");
  EXPECT_EQ(server_->Requests().size(), 3u);  // refused calls never reach the service

  clock_.Advance(1ms);
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "");  // the trial closes it
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "");
  // Three failures, the trial and one more call make five; the two refusals add nothing.
  EXPECT_EQ(server_->Requests().size(), 5u);
}

TEST_F(SendMessageAPITest, FailureCountsStartAfreshEvery50s) {
  server_->SetResponse(500, "oops");
  auto api = Client();
  EXPECT_NE(Text(api->SendStats({Record("m")})), "");
  EXPECT_NE(Text(api->SendStats({Record("m")})), "");
  // The counting window is five times the 10 s time-out. Had the two earlier failures survived it,
  // the next one would be the third in a row and the call after it would be refused. Instead three
  // new failures are needed, so five requests arrive and the sixth call is refused.
  clock_.Advance(50s + 1ms);
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "error response: 500, oops");
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "error response: 500, oops");
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "error response: 500, oops");
  EXPECT_EQ(Text(api->SendStats({Record("m")})), "circuit breaker is open");
  EXPECT_EQ(server_->Requests().size(), 5u);
}

// Called directly because SendStats replaces this error with an empty identifier and so never
// shows it.
TEST(ReadServerIdTest, OpenFailureIsTheOnlyError) {
  auto missing = ReadServerId("/nonexistent/identity.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open /nonexistent/identity.json: No such file or directory");
}

}  // namespace
}  // namespace qv::agent
