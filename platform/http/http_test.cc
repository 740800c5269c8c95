/*
 * Runs the HTTP client against an HTTPS test server that is told its answer and records the
 * requests it got. Most tests set a response, make a call, then compare the result and often the
 * recorded requests. They cover plain exchanges, the overall time-out, the abort flag and peer
 * verification; the last test uses no server and expects the connection to fail.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/https_test_server.h"

namespace qv::http {
namespace {

using namespace std::chrono_literals;

ClientOptions Options(std::chrono::milliseconds timeout, std::string caFile = "") {
  ClientOptions o;
  o.timeout = timeout;
  o.caFile = std::move(caFile);
  return o;
}

class HttpClientTest : public testsupport::HttpsServerTest {
 protected:
  Client TrustingClient(std::chrono::milliseconds timeout = 10s) const {
    return Client(Options(timeout, server_->caFile()));
  }
};

TEST_F(HttpClientTest, PostCarriesHeadersAndBodyAndReturnsAnyStatus) {
  struct Case {
    int status;
    std::string body;
  };
  // The 500 is here because the client reports any status as a response; the 201 checks an empty
  // body.
  const Case cases[] = {{200, "fine"}, {201, ""}, {500, "oops"}};
  Client client = TrustingClient();
  for (const Case& c : cases) {
    server_->SetResponse(c.status, c.body);
    auto resp =
        client.Post(server_->url() + "/api/x?q=1",
                    {{"Content-Type", "application/json"}, {"X-Extra", "v"}}, R"({"a":"<&>"})");
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/api/x?q=1");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["x-extra"], "v");
  // libcurl can add "Expect: 100-continue" to a POST by itself; none may reach the server here.
  EXPECT_FALSE(reqs[0]["headers"].contains("expect"));
  EXPECT_EQ(reqs[0]["body"], R"({"a":"<&>"})");
}

TEST_F(HttpClientTest, GetAndLargeBody) {
  // 204800 bytes, more than one TLS record of 16384 can carry, so the body arrives in pieces.
  std::string big(200 * 1024, 'z');
  server_->SetResponse(200, big);
  auto resp = TrustingClient().Get(server_->url() + "/ip");
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body.size(), big.size());
  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["body"], "");
}

TEST_F(HttpClientTest, OverallTimeoutCoversAHangingServer) {
  server_->SetResponse(200, "late", 30);
  auto start = std::chrono::steady_clock::now();
  auto resp = TrustingClient(300ms).Post(server_->url() + "/slow", {}, "x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(IsTimeout(resp.error())) << resp.error().message();
  // rfind with position 0 matches at the start only, so this checks the prefix and leaves the
  // reason text open.
  EXPECT_EQ(resp.error().message().rfind("POST \"" + server_->url() + "/slow\": ", 0), 0u)
      << resp.error().message();
  // A loose bound: far above the 300 ms limit for slow machines, yet below the 30 s answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(HttpClientTest, AbortCutsAHangingExchangeShortAndRefusesLaterOnes) {
  server_->SetResponse(200, "late", 30);
  // Declared before the client, so it is destroyed after it, as the option requires.
  std::atomic<bool> abort{false};
  ClientOptions o = Options(60s, server_->caFile());
  o.abort = &abort;
  Client client(o);
  auto start = std::chrono::steady_clock::now();
  const size_t before = server_->Requests().size();
  // The abort comes once the server holds the request: the exchange hangs then.
  std::thread aborter([&] {
    // Gives up after 60 s, so that a request which never arrives cannot keep the join waiting
    // forever.
    for (auto give_up = std::chrono::steady_clock::now() + 60s;
         server_->Requests().size() == before && std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(1ms);
    }
    abort.store(true);
  });
  auto resp = client.Post(server_->url() + "/slow", {}, "x");
  // Joined before the first assertion: a failing ASSERT returns, and destroying a joinable thread
  // ends the process.
  aborter.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_FALSE(IsTimeout(resp.error()));
  EXPECT_EQ(resp.error().message(), "POST \"" + server_->url() + "/slow\": aborted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "well before the 30 s answer";
  // The flag is still true, so a new exchange is refused as well.
  auto later = client.Get(server_->url() + "/");
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().message().find(": aborted"), std::string::npos);
}

TEST_F(HttpClientTest, PeerIsVerified) {
  // Without the test CA the server's certificate is not trusted: no request reaches it.
  auto resp = Client(Options(10s)).Post(server_->url() + "/x", {}, "x");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(HasKind(resp.error(), kTransportKind)) << resp.error().message();
  EXPECT_FALSE(IsTimeout(resp.error()));

  // The certificate names 127.0.0.1 and localhost; another name fails verification too.
  std::string other = server_->url();
  other.replace(other.find("127.0.0.1"), 9, "127.0.0.2");
  resp = TrustingClient().Post(other + "/x", {}, "x");
  EXPECT_FALSE(resp.has_value());
  // Covers both calls: verification fails during the TLS handshake, before a request is sent.
  EXPECT_TRUE(server_->Requests().empty());
}

TEST(HttpClientNoServerTest, ConnectionRefusedIsATransportError) {
  // Port 1 is expected to have no listener, so the connection fails before TLS starts.
  auto resp = Client(Options(5s)).Get("https://127.0.0.1:1/");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(HasKind(resp.error(), kTransportKind)) << resp.error().message();
}

}  // namespace
}  // namespace qv::http
