#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>

#include "platform/net/tcp.h"
#include "platform/sync/event.h"

namespace qv::http::server {
namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Reads one reply (status line, headers, Content-Length body) from `conn`; `rest` keeps what
// came after it. The reply to a HEAD request has no body whatever its Content-Length says.
Result<Reply> ReadReply(net::Conn& conn, std::string& rest, bool head = false) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  char buf[4096];
  size_t end;
  while ((end = rest.find("\r\n\r\n")) == std::string::npos) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    rest.append(buf, *n);
  }
  Reply r;
  r.head = rest.substr(0, end + 4);
  rest.erase(0, end + 4);
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  size_t length = 0;
  if (size_t at = r.head.find("Content-Length: "); !head && at != std::string::npos) {
    length = std::strtoul(r.head.c_str() + at + 16, nullptr, 10);
  }
  while (rest.size() < length) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    rest.append(buf, *n);
  }
  r.body = rest.substr(0, length);
  rest.erase(0, length);
  return r;
}

// Whether the peer closed the connection (after `rest`).
bool ClosedByPeer(net::Conn& conn) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  char c;
  auto n = conn.Read(&c, 1);
  return !n && !IsTimeout(n.error());
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-httpd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    server_.reset();
    ::rmdir(dir_.c_str());
  }

  // An echo handler: the method, path and body, and the peer.
  static Response Echo(const Request& req, const PeerInfo& peer) {
    std::string who = peer.cred ? fmt::format("uid={}", peer.cred->uid) : peer.address;
    return Response::Text(200, fmt::format("{} {} {} {}", req.method, req.path, req.body, who));
  }

  void StartUnix(Handler handler, ServerOptions options = {}) {
    auto l = net::Listener::Create(dir_ + "/s.sock", 0600);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    server_ = std::make_unique<Server>(std::move(*l), std::move(handler), options);
    server_->Start();
  }
  void StartTcp(Handler handler, ServerOptions options = {}) {
    auto l = net::ListenTcp({"127.0.0.1", 0});
    ASSERT_TRUE(l.has_value()) << l.error().message();
    auto port = net::LocalPort((*l)->fd());
    ASSERT_TRUE(port.has_value());
    port_ = *port;
    server_ = std::make_unique<Server>(std::move(*l), std::move(handler), options);
    server_->Start();
  }
  std::shared_ptr<net::Conn> DialUnix() {
    auto c = net::DialUnix(dir_ + "/s.sock", 1s);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }
  std::shared_ptr<net::Conn> DialTcp() {
    auto c = net::DialTcp({"127.0.0.1", port_}, 1s);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? *c : nullptr;
  }

  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, UnixPeerCredentialsKeepAliveAndClose) {
  StartUnix(Echo);
  auto c = DialUnix();
  ASSERT_TRUE(c);
  std::string rest;
  ASSERT_TRUE(c->Write("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, fmt::format("POST /a hi uid={}\n", ::getuid()));
  EXPECT_EQ(r->head.find("Connection:"), std::string::npos) << r->head;

  // Two pipelined requests on the same connection, the second one closing it.
  ASSERT_TRUE(
      c->Write("GET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\nConnection: close\r\n\r\n").has_value());
  r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.substr(0, 7), "GET /b ");
  r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.substr(0, 7), "GET /c ");
  EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos) << r->head;
  EXPECT_TRUE(ClosedByPeer(*c));
}

TEST_F(ServerTest, TcpPeerAddressHttp10AndHead) {
  StartTcp(Echo);
  auto c = DialTcp();
  ASSERT_TRUE(c);
  std::string rest;
  ASSERT_TRUE(c->Write("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.substr(0, 13), "GET /x  127.0");
  EXPECT_NE(r->head.find("Connection: keep-alive\r\n"), std::string::npos) << r->head;

  ASSERT_TRUE(c->Write("HEAD /x HTTP/1.0\r\n\r\n").has_value());
  r = ReadReply(*c, rest, /*head=*/true);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->head.find("Content-Length: "), std::string::npos);
  EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(ClosedByPeer(*c));
  EXPECT_EQ(rest, "");  // HEAD: no body followed the head
}

TEST_F(ServerTest, BadRequestsAreAnsweredAndClosed) {
  ServerOptions options;
  options.limits.maxBodyBytes = 8;
  StartTcp(Echo, options);
  struct Case {
    std::string wire;
    int status;
  } cases[] = {
      {"BROKEN\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& tc : cases) {
    auto c = DialTcp();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Write(tc.wire).has_value());
    std::string rest;
    auto r = ReadReply(*c, rest);
    ASSERT_TRUE(r.has_value()) << tc.status << ": " << r.error().message();
    EXPECT_EQ(r->status, tc.status) << r->head;
    EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(ClosedByPeer(*c));
  }
}

TEST_F(ServerTest, ExpectContinueGetsTheInterimReply) {
  StartTcp(Echo);
  auto c = DialTcp();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n")
                  .has_value());
  std::string rest;
  auto interim = ReadReply(*c, rest);
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c->Write("abc").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.substr(0, 11), "POST /e abc");
}

TEST_F(ServerTest, OverTheCapGets503AndAFreedSlotIsReused) {
  ServerOptions options;
  options.maxConnections = 2;
  StartUnix(Echo, options);
  auto a = DialUnix();
  auto b = DialUnix();
  ASSERT_TRUE(a && b);
  std::string rest;
  // Both are served (so both threads run) before the third one comes.
  for (auto& c : {a, b}) {
    ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\n\r\n").has_value());
    ASSERT_TRUE(ReadReply(*c, rest).has_value());
  }
  EXPECT_EQ(server_->OpenConnections(), 2u);
  auto over = DialUnix();
  ASSERT_TRUE(over);
  auto r = ReadReply(*over, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(ClosedByPeer(*over));

  a.reset();
  for (int i = 0; i < 500 && server_->OpenConnections() > 1; ++i) std::this_thread::sleep_for(2ms);
  auto again = DialUnix();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Write("GET /again HTTP/1.1\r\n\r\n").has_value());
  r = ReadReply(*again, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, DeadlinesCloseIdleAndSlowConnections) {
  ServerOptions options;
  options.idleTimeout = 50ms;
  options.readTimeout = 100ms;
  StartTcp(Echo, options);
  auto idle = DialTcp();
  ASSERT_TRUE(idle);
  EXPECT_TRUE(ClosedByPeer(*idle));

  auto slow = DialTcp();
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->Write("GET / HTTP/1.1\r\n").has_value());
  std::string rest;
  auto r = ReadReply(*slow, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(ClosedByPeer(*slow));
}

TEST_F(ServerTest, StopEndsWaitingConnectionsAndLetsAHandledRequestAnswer) {
  Event entered, release;
  StartUnix([&](const Request& req, const PeerInfo& peer) {
    if (req.path == "/slow") {
      entered.Set();
      release.Wait();
    }
    return Echo(req, peer);
  });
  auto waiting = DialUnix();
  auto busy = DialUnix();
  ASSERT_TRUE(waiting && busy);
  ASSERT_TRUE(busy->Write("GET /slow HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(entered.WaitFor(5s));

  std::thread stopper([&] { server_->Stop(); });
  EXPECT_TRUE(ClosedByPeer(*waiting));
  release.Set();
  std::string rest;
  auto r = ReadReply(*busy, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos);
  stopper.join();
  EXPECT_EQ(server_->OpenConnections(), 0u);
  EXPECT_FALSE(net::DialUnix(dir_ + "/s.sock", 100ms).has_value());
}

TEST_F(ServerTest, ABorrowedListenerOutlivesItsServerAndQueuesForTheNext) {
  auto l = net::ListenTcp({"127.0.0.1", 0});
  ASSERT_TRUE(l.has_value());
  port_ = *net::LocalPort((*l)->fd());
  auto first = std::make_unique<Server>(
      **l, [](const Request&, const PeerInfo&) { return Response::Text(200, "first"); });
  first->Start();
  auto kept = DialTcp();
  ASSERT_TRUE(kept);
  std::string rest;
  ASSERT_TRUE(kept->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(ReadReply(*kept, rest).has_value());

  first->StopAccepting();
  auto queued = DialTcp();  // waits in the listener's queue
  ASSERT_TRUE(queued);
  // The first server still serves the connection it has.
  ASSERT_TRUE(kept->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  auto r = ReadReply(*kept, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "first\n");

  Server second(**l, [](const Request&, const PeerInfo&) { return Response::Text(200, "second"); });
  second.Start();
  first->Stop();
  EXPECT_TRUE(ClosedByPeer(*kept));
  ASSERT_TRUE(queued->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  r = ReadReply(*queued, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "second\n");
  second.Stop();
}

TEST_F(ServerTest, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  StartTcp([](const Request& req, const PeerInfo& peer) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    return Echo(req, peer);
  });
  auto c = DialTcp();
  ASSERT_TRUE(c);
  std::string rest;
  ASSERT_TRUE(c->Write("GET /throw HTTP/1.1\r\n\r\nGET /ok HTTP/1.1\r\n\r\n").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// A handler whose body is `pieces` pieces of `size` bytes ('a', 'b', ...), streamed; with
// `failAt` the stream fails instead of giving that piece.
Handler Streaming(size_t pieces, size_t size, std::optional<size_t> failAt = std::nullopt) {
  return [=](const Request&, const PeerInfo&) {
    Response r;
    r.contentType = "text/plain";
    r.stream = [=, n = size_t{0}](std::string& out) mutable -> Result<bool> {
      if (failAt && n == *failAt) return Fail(Error("the store went away"));
      out.append(size, static_cast<char>('a' + n % 26));
      return ++n < pieces;
    };
    return r;
  };
}

std::string StreamedBody(size_t pieces, size_t size) {
  std::string body;
  for (size_t n = 0; n < pieces; ++n) body.append(size, static_cast<char>('a' + n % 26));
  return body;
}

// A chunked body after its head, and whether its last chunk came before the connection ended.
struct Chunked {
  std::string body;
  bool complete = false;
};
Chunked ReadChunked(net::Conn& conn, std::string& rest) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  char buf[16384];
  auto fill = [&](size_t want) {
    while (rest.size() < want) {
      auto n = conn.Read(buf, sizeof buf);
      if (!n) return false;
      rest.append(buf, *n);
    }
    return true;
  };
  Chunked out;
  for (;;) {
    size_t eol;
    while ((eol = rest.find("\r\n")) == std::string::npos) {
      if (!fill(rest.size() + 1)) return out;
    }
    size_t size = std::strtoul(rest.c_str(), nullptr, 16);
    rest.erase(0, eol + 2);
    if (!fill(size + 2)) return out;
    out.body += rest.substr(0, size);
    rest.erase(0, size + 2);
    if (size == 0) {
      out.complete = true;
      return out;
    }
  }
}

TEST_F(ServerTest, AStreamedBodyIsChunkedForHttp11AndEndsWithTheCloseForHttp10) {
  StartUnix(Streaming(40, 10'000));
  auto c = DialUnix();
  ASSERT_TRUE(c);
  std::string rest;
  for (int i = 0; i < 2; ++i) {  // the connection is kept alive after the last chunk
    ASSERT_TRUE(c->Write("GET /s HTTP/1.1\r\n\r\n").has_value());
    auto r = ReadReply(*c, rest);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_NE(r->head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r->head;
    EXPECT_EQ(r->head.find("Content-Length"), std::string::npos) << r->head;
    Chunked body = ReadChunked(*c, rest);
    EXPECT_TRUE(body.complete);
    EXPECT_EQ(body.body, StreamedBody(40, 10'000));
  }
  ASSERT_TRUE(c->Write("HEAD /s HTTP/1.1\r\n\r\n").has_value());
  auto head = ReadReply(*c, rest, /*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);

  auto old = DialUnix();
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->Write("GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").has_value());
  rest.clear();
  auto r = ReadReply(*old, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->head.find("Transfer-Encoding"), std::string::npos) << r->head;
  EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos) << r->head;
  old->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  char buf[16384];
  for (;;) {
    auto n = old->Read(buf, sizeof buf);
    if (!n) break;
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, StreamedBody(40, 10'000));
}

TEST_F(ServerTest, AFailedStreamEndsTheConnectionWithoutTheLastChunk) {
  StartUnix(Streaming(10, 100, /*failAt=*/3));
  auto c = DialUnix();
  ASSERT_TRUE(c);
  std::string rest;
  ASSERT_TRUE(c->Write("GET /s HTTP/1.1\r\n\r\n").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  Chunked body = ReadChunked(*c, rest);
  EXPECT_FALSE(body.complete);
  EXPECT_EQ(body.body, StreamedBody(3, 100));  // the pieces before it came
}

// The write deadline runs for each slice of the body: a reader that takes far longer than it
// for the whole body, but keeps reading, gets all of it.
TEST_F(ServerTest, ASlowReaderGetsTheWholeStreamedBody) {
  ServerOptions options;
  options.writeTimeout = 1s;
  const size_t pieces = 64, size = 64 * 1024;  // 4 MiB: read in about 4 s at the pace below
  StartUnix(Streaming(pieces, size), options);
  auto c = DialUnix();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /s HTTP/1.1\r\n\r\n").has_value());
  std::string rest;
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  const auto started = std::chrono::steady_clock::now();
  std::string wire = rest;
  char buf[32 * 1024];
  c->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
  while (!wire.ends_with("\r\n0\r\n\r\n")) {
    std::this_thread::sleep_for(30ms);
    auto n = c->Read(buf, sizeof buf);
    ASSERT_TRUE(n.has_value()) << n.error().message() << " after " << wire.size() << " bytes";
    wire.append(buf, *n);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - started, options.writeTimeout);
  rest = wire;
  Chunked body = ReadChunked(*c, rest);
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body, StreamedBody(pieces, size));
}

TEST_F(ServerTest, StopCutsAStreamShort) {
  StartUnix(Streaming(std::numeric_limits<size_t>::max(), 4096));
  auto c = DialUnix();
  ASSERT_TRUE(c);
  std::string rest;
  ASSERT_TRUE(c->Write("GET /s HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(ReadReply(*c, rest).has_value());
  std::thread stopper([&] { server_->Stop(); });
  EXPECT_FALSE(ReadChunked(*c, rest).complete);
  stopper.join();
}

TEST(SerializeResponseTest, FramingHeadersAreTheServersAndBrokenHeadersAreDropped) {
  Response r = Response::Json(201, "{}");
  r.headers = {{"X-Ok", "1"}, {"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_EQ(SerializeResponse(r, 1, true, false),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Ok: 1\r\n"
            "Content-Length: 2\r\n\r\n{}");
  Response empty;
  empty.status = 204;
  EXPECT_EQ(SerializeResponse(empty, 1, false, false),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace qv::http::server
