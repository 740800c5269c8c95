/*
 * Runs LoopServer against real Unix and loopback TCP clients and checks what arrives on the wire,
 * then checks SerializeResponse on its own. The fixture owns the event loops, the thread pool, the
 * listener and the server; a test starts a server with StartUnix or StartTcp, dials it, writes raw
 * request bytes and takes replies apart with ReadReply. Bytes read past one reply stay in the
 * test's `rest` string and must be passed to the next read of that connection. Handlers run on
 * pool threads, so tests steer them with events and atomics.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/http/loop_server.h"
#include "platform/net/tcp.h"
#include "platform/sync/event.h"
#include "platform/sync/thread_pool.h"

namespace qv::http::server {
namespace {

using namespace std::chrono_literals;

// Hides the server's callback type of the same name within this unnamed namespace. `head` holds
// the status line, the headers and the empty line that ends them.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// Reads until `rest` holds `n` bytes (or the peer closes: false).
bool ReadAtLeast(net::Conn& conn, std::string& rest, size_t n) {
  // One deadline covers the whole call, so a server that stalls gives false after 5 s instead of
  // hanging the test. `rest` may grow past `n`, since a read takes whatever has arrived.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  char buf[4096];
  while (rest.size() < n) {
    auto got = conn.Read(buf, sizeof buf);
    if (!got) return false;
    rest.append(buf, *got);
  }
  return true;
}

// Reads one reply (status line, headers, a Content-Length or chunked body, or with neither a
// body to the close) from `conn`; `rest` keeps what came after it. The reply to a HEAD request
// has no body whatever its head says.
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
  // "HTTP/1.1 " is nine characters, so the code sits at offset 9: "HTTP/1.1 404 Not Found" gives
  // 404.
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  // An interim 100 ends at its head, which leaves the final reply for the next call.
  if (head || r.status < 200 || r.status == 204) return r;
  if (size_t at = r.head.find("Content-Length: "); at != std::string::npos) {
    size_t length = std::strtoul(r.head.c_str() + at + 16, nullptr, 10);
    if (!ReadAtLeast(conn, rest, length)) return Fail(Error("closed in the body"));
    r.body = rest.substr(0, length);
    rest.erase(0, length);
    return r;
  }
  if (r.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n")) == std::string::npos) {
        if (!ReadAtLeast(conn, rest, rest.size() + 1)) return Fail(Error("closed in a chunk"));
      }
      // A chunk is its size in hex, a line end, the data and another line end. Ten bytes come as
      // "a", so `eol` is 1 and 1 + 2 + 10 + 2 = 15 bytes must be there. The last chunk, "0" and
      // two line ends, is erased before the return, so `rest` starts at the next reply.
      size_t size = std::strtoul(rest.c_str(), nullptr, 16);
      if (!ReadAtLeast(conn, rest, eol + 2 + size + 2)) return Fail(Error("closed in a chunk"));
      r.body += rest.substr(eol + 2, size);
      rest.erase(0, eol + 2 + size + 2);
      if (size == 0) return r;
    }
  }
  // Neither length nor chunks: asking for one byte more than is held reads on until a read fails,
  // which is how the close shows.
  while (ReadAtLeast(conn, rest, rest.size() + 1)) {
  }
  r.body = std::move(rest);
  rest.clear();
  return r;
}

// Whether the peer closed the connection (after `rest`).
bool ClosedByPeer(net::Conn& conn) {
  conn.SetReadDeadline(std::chrono::steady_clock::now() + 5s);
  char c;
  auto n = conn.Read(&c, 1);
  // A byte that arrives instead gives false, so the replies before the close must have been read;
  // so does 5 s of silence. Any other read error, a reset included, counts as closed.
  return !n && !IsTimeout(n.error());
}

// A server on event loops of the test's own, its handlers on a pool.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-httpd-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // The server goes first: stopping it needs running loops and a pool that finishes its
    // handlers, it borrows the listener, and its executor holds a bare pointer to the pool.
    server_.reset();
    pool_.reset();
    loops_.clear();
    listener_.reset();
    ::unlink((dir_ + "/s.sock").c_str());
    ::rmdir(dir_.c_str());
  }

  // An echo handler: the method, path and body, and the peer.
  static Response Echo(const Request& req, const PeerInfo& peer) {
    std::string who = peer.cred ? fmt::format("uid={}", peer.cred->uid) : peer.address;
    return Response::Text(200, fmt::format("{} {} {} {}", req.method, req.path, req.body, who));
  }

  std::unique_ptr<LoopServer> Serve(net::Listener& l, Handler handler,
                                    LoopServerOptions options = {}, size_t loops = 2) {
    // Loops and pool are kept in the fixture and reused, so a second server in the same test
    // shares them with the first.
    while (loops_.size() < loops) {
      loops_.push_back(std::make_unique<loop::EventLoop>(RealClock()));
      loops_.back()->Start();
    }
    std::vector<loop::EventLoop*> lent;
    for (size_t i = 0; i < loops; ++i) lent.push_back(loops_[i].get());
    if (!pool_) pool_ = std::make_unique<ThreadPool>();
    Executor run = [p = pool_.get()](auto task) { p->Submit(task); };
    auto s = std::make_unique<LoopServer>(std::move(lent), l, OffLoop(std::move(handler), run),
                                          options, run);
    EXPECT_TRUE(s->Start());
    return s;
  }
  void StartUnix(Handler handler, LoopServerOptions options = {}, size_t loops = 2) {
    auto l = net::Listener::Create(dir_ + "/s.sock", 0600);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = std::move(*l);
    server_ = Serve(*listener_, std::move(handler), options, loops);
  }
  void StartTcp(Handler handler, LoopServerOptions options = {}) {
    auto l = net::ListenTcp({"127.0.0.1", 0});
    ASSERT_TRUE(l.has_value()) << l.error().message();
    port_ = *net::LocalPort((*l)->fd());
    listener_ = std::move(*l);
    server_ = Serve(*listener_, std::move(handler), options);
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
  bool OpenBecomes(size_t n) {
    // A dial returns once the kernel has queued the connection, before a loop need have accepted
    // it, so the count has to be polled: at most 30000 waits of 2 ms, about a minute.
    for (int i = 0; i < 30000 && server_->OpenConnections() != n; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    return server_->OpenConnections() == n;
  }

  std::string dir_;
  uint16_t port_ = 0;
  std::vector<std::unique_ptr<loop::EventLoop>> loops_;
  std::unique_ptr<ThreadPool> pool_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<LoopServer> server_;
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
  // The empty body leaves its two separators side by side, hence two spaces before the peer's
  // address.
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
  LoopServerOptions options;
  // Nine bytes of body are one over this limit, and the 9000-byte header below is over the default
  // head limit of 8192. The chunked request gets 411 because the parser takes only bodies with a
  // Content-Length.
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
  // The body is held back until here, so the 100 was an answer to the head alone.
  ASSERT_TRUE(c->Write("abc").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.substr(0, 11), "POST /e abc");
}

TEST_F(ServerTest, AtTheCapTheLongestIdleGoesAndWithNoneIdleANewOneGets503) {
  Event release;
  std::atomic<int> slow{0};
  LoopServerOptions options;
  options.maxConnections = 2;
  StartUnix(
      [&](const Request& req, const PeerInfo& peer) {
        if (req.path == "/slow") {
          ++slow;
          release.Wait();
        }
        return Echo(req, peer);
      },
      options);
  auto a = DialUnix();
  ASSERT_TRUE(a);
  std::string rest;
  ASSERT_TRUE(a->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(ReadReply(*a, rest).has_value());
  auto b = DialUnix();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(ReadReply(*b, rest).has_value());

  // `a` has waited longest for its next request: it makes room.
  auto c = DialUnix();
  ASSERT_TRUE(c);
  EXPECT_TRUE(ClosedByPeer(*a));
  ASSERT_TRUE(c->Write("GET /c HTTP/1.1\r\n\r\n").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  // Both busy: nobody to close, so the next one is refused.
  ASSERT_TRUE(b->Write("GET /slow HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(c->Write("GET /slow HTTP/1.1\r\n\r\n").has_value());
  // Both handlers must have been entered before the next dial; a connection still waiting for its
  // request would be closed to make room and no 503 would come.
  for (int i = 0; i < 30000 && slow.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  auto over = DialUnix();
  ASSERT_TRUE(over);
  std::string overRest;
  // `over` has sent nothing: the refusal comes without a request.
  r = ReadReply(*over, overRest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(ClosedByPeer(*over));
  release.Set();
  for (auto* conn : {b.get(), c.get()}) {
    std::string mine;
    r = ReadReply(*conn, mine);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

// Connections that never had a successful answer (silent ones, or ones refused) make room
// before one that had, however long that one has waited.
TEST_F(ServerTest, AtTheCapAConnectionThatWasServedGoesLast) {
  LoopServerOptions options;
  options.maxConnections = 3;
  StartUnix(
      [](const Request& req, const PeerInfo& peer) {
        return req.path == "/missing" ? Response::Text(404, "no") : Echo(req, peer);
      },
      options);
  std::string rest;
  auto served = DialUnix();
  ASSERT_TRUE(served);
  ASSERT_TRUE(served->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(ReadReply(*served, rest).has_value());
  auto refused = DialUnix();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->Write("GET /missing HTTP/1.1\r\n\r\n").has_value());
  std::string refusedRest;
  ASSERT_TRUE(ReadReply(*refused, refusedRest).has_value());
  auto silent = DialUnix();
  // A silent connection gets no reply to show that it was admitted, so the count is awaited. Now
  // all three places are taken and `refused` has waited longer than `silent`; its 404 is no
  // success, so both are in the list that is closed first.
  ASSERT_TRUE(silent && OpenBecomes(3));

  auto next = DialUnix();
  ASSERT_TRUE(next);
  EXPECT_TRUE(ClosedByPeer(*refused)) << "waiting longest of those never served";
  // `silent` goes although `served` has waited longer; `next` stays, as it came after `silent`.
  auto last = DialUnix();
  ASSERT_TRUE(last);
  EXPECT_TRUE(ClosedByPeer(*silent));
  ASSERT_TRUE(served->Write("GET /still HTTP/1.1\r\n\r\n").has_value());
  auto r = ReadReply(*served, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body.substr(0, 11), "GET /still ");
}

// A burst of silent connections far past the cap: each new one takes the place of an older
// one, and a request after them is served, not refused.
TEST_F(ServerTest, ABurstOfSilentConnectionsPastTheCapRefusesNone) {
  LoopServerOptions options;
  options.maxConnections = 4;
  StartUnix(Echo, options);
  // Holding the client ends keeps them open, so places can be freed only by the server. The 200
  // silent connections and `c` make 201 for 4 places: 197 have to give way if none is to be
  // refused.
  std::vector<std::shared_ptr<net::Conn>> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(DialUnix());
    ASSERT_TRUE(silent.back());
  }
  auto c = DialUnix();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("GET /after HTTP/1.1\r\n\r\n").has_value());
  std::string rest;
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ARequestMustBeCompleteSoonAndEmptyLinesDoNotCount) {
  LoopServerOptions options;
  options.requestTimeout = 200ms;
  options.idleTimeout = 300ms;
  StartTcp(Echo, options);
  // Empty lines are no request: the connection is closed silently all the same.
  auto blank = DialTcp();
  ASSERT_TRUE(blank);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(blank->Write("\r\n").has_value());
  // A 408 would deliver a byte and make this false, so the silence is checked along with the
  // close.
  EXPECT_TRUE(ClosedByPeer(*blank));

  auto slow = DialTcp();
  ASSERT_TRUE(slow);
  // The empty line that ends the head is missing, so a request has begun but is never complete:
  // after 200 ms the answer is 408, not a bare close.
  ASSERT_TRUE(slow->Write("GET / HTTP/1.1\r\n").has_value());
  std::string rest;
  auto r = ReadReply(*slow, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 408);
  EXPECT_TRUE(ClosedByPeer(*slow));

  // A kept-alive connection waits idleTimeout for its next request.
  auto kept = DialTcp();
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(ReadReply(*kept, rest).has_value());
  EXPECT_TRUE(ClosedByPeer(*kept));
}

TEST_F(ServerTest, StopEndsWaitingConnectionsAndAnswersWhatWasRead) {
  Event entered, release;
  // One loop, so that the task posted below holds up the whole server.
  StartUnix(
      [&](const Request& req, const PeerInfo& peer) {
        if (req.path == "/slow") {
          entered.Set();
          release.Wait();
        }
        return Echo(req, peer);
      },
      {}, /*loops=*/1);
  auto waiting = DialUnix();
  auto busy = DialUnix();
  auto kept = DialUnix();
  ASSERT_TRUE(waiting && busy && kept);
  std::string rest;
  ASSERT_TRUE(kept->Write("GET /1 HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(ReadReply(*kept, rest).has_value());
  ASSERT_TRUE(busy->Write("GET /slow HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(entered.WaitFor(5s));

  // The kept-alive connection's next request arrives while the loop is held, so the stop finds
  // it unread: it is answered all the same.
  Event held, go;
  // `held` tells that the loop is blocked before the request is written; until `go` nothing on it
  // can read the bytes.
  loops_[0]->Post([&] {
    held.Set();
    go.Wait();
  });
  ASSERT_TRUE(held.WaitFor(5s));
  ASSERT_TRUE(kept->Write("GET /2 HTTP/1.1\r\n\r\n").has_value());
  // Stop waits for the handler of `busy`, so it runs on a thread of its own while this one goes on
  // as the client.
  std::thread stopper([&] { server_->Stop(); });
  go.Set();
  auto r = ReadReply(*kept, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // (read before the stop or by it: answered either way, and closed after the answer)
  EXPECT_EQ(r->body.substr(0, 7), "GET /2 ");
  EXPECT_TRUE(ClosedByPeer(*kept));
  EXPECT_TRUE(ClosedByPeer(*waiting));

  // The release has to come before the join, since Stop returns only when no handler runs, and
  // within the default drainTimeout of 10 s, past which `busy` would be closed without its reply.
  release.Set();
  std::string busyRest;
  r = ReadReply(*busy, busyRest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos);
  stopper.join();
  EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(ServerTest, ABorrowedListenerOutlivesItsServerAndQueuesForTheNext) {
  StartTcp([](const Request&, const PeerInfo&) { return Response::Text(200, "first"); });
  auto kept = DialTcp();
  ASSERT_TRUE(kept);
  std::string rest;
  ASSERT_TRUE(kept->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  ASSERT_TRUE(ReadReply(*kept, rest).has_value());

  server_->StopAccepting();
  auto queued = DialTcp();  // waits in the listener's queue
  ASSERT_TRUE(queued);
  // The first server still serves the connection it has.
  ASSERT_TRUE(kept->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  auto r = ReadReply(*kept, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "first\n");

  // Takes over the listener while the first server still has `kept` open; `queued` was never
  // accepted, so this server gets it.
  auto second = Serve(
      *listener_, [](const Request&, const PeerInfo&) { return Response::Text(200, "second"); });
  // Both servers share the loops, so this stop must end only the first one's connections.
  server_->Stop();
  EXPECT_TRUE(ClosedByPeer(*kept));
  ASSERT_TRUE(queued->Write("GET / HTTP/1.1\r\n\r\n").has_value());
  r = ReadReply(*queued, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "second\n");
  second->Stop();
}

TEST_F(ServerTest, AThrowingHandlerAnswers500AndTheServerGoesOn) {
  StartTcp([](const Request& req, const PeerInfo& peer) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    return Echo(req, peer);
  });
  auto c = DialTcp();
  ASSERT_TRUE(c);
  std::string rest;
  // Both requests go out at once; the 200 on the same connection shows that a 500 neither closes
  // it nor loses what was sent after it.
  ASSERT_TRUE(c->Write("GET /throw HTTP/1.1\r\n\r\nGET /ok HTTP/1.1\r\n\r\n").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

// A body of `pieces` pieces of `size` bytes each ('a', 'b', ...), failing at piece `failAt`.
Response Streamed(int pieces, size_t size, int failAt = -1) {
  Response r;
  r.contentType = "text/plain";
  // `i` is the producer's own state, kept between calls. For three pieces the calls return true,
  // true and false, and the last piece comes with the false. With `failAt` 2 the third call fails
  // before it adds anything, after the pieces of 'a' and 'b'; the default -1 never matches.
  r.stream = [pieces, size, failAt, i = 0](std::string& out) mutable -> Result<bool> {
    if (i == failAt) return Fail(Error("store gone"));
    out.append(size, static_cast<char>('a' + i % 26));
    return ++i < pieces;
  };
  return r;
}

TEST_F(ServerTest, StreamedBodiesAreChunkedOrEndWithTheClose) {
  StartUnix([](const Request& req, const PeerInfo&) {
    return req.path == "/fail" ? Streamed(3, 10, 2) : Streamed(3, 10);
  });
  const std::string whole = std::string(10, 'a') + std::string(10, 'b') + std::string(10, 'c');
  auto c = DialUnix();
  ASSERT_TRUE(c);
  std::string rest;
  // HTTP/1.1: chunks, and the connection stays for the next request.
  ASSERT_TRUE(c->Write("GET / HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\n").has_value());
  auto r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NE(r->head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r->head;
  EXPECT_EQ(r->head.find("Content-Length"), std::string::npos) << r->head;
  EXPECT_EQ(r->body, whole);
  // The HEAD reply names the chunking but sends no chunks; if it did, the next reply on this
  // connection would start with them and fail its checks.
  r = ReadReply(*c, rest, /*head=*/true);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << r->head;

  // HTTP/1.0: the bytes as they come, ended by the close.
  ASSERT_TRUE(c->Write("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").has_value());
  r = ReadReply(*c, rest);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The client asked to keep the connection, but without length or chunks only the close marks the
  // end of the body.
  EXPECT_NE(r->head.find("Connection: close\r\n"), std::string::npos) << r->head;
  EXPECT_EQ(r->body, whole);

  // A failing producer: no last chunk, the connection ends.
  auto f = DialUnix();
  ASSERT_TRUE(f);
  rest.clear();
  ASSERT_TRUE(f->Write("GET /fail HTTP/1.1\r\n\r\n").has_value());
  r = ReadReply(*f, rest);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos) << rest;
}

TEST_F(ServerTest, ASlowReaderGetsTheWholeStreamedBody) {
  LoopServerOptions options;
  options.writeTimeout = 300ms;
  // 64 pieces of 32 KiB are 2 MiB, which takes at least 128 reads into the 16 KiB buffer below;
  // with 10 ms after each that is about 1.3 s.
  constexpr int kPieces = 64;
  constexpr size_t kSize = 32 * 1024;
  StartUnix([](const Request&, const PeerInfo&) { return Streamed(kPieces, kSize); }, options);
  auto c = DialUnix();
  ASSERT_TRUE(c);
  // HTTP/1.0 gets the pieces without chunk framing, so the bytes after the head can be counted
  // directly.
  ASSERT_TRUE(c->Write("GET / HTTP/1.0\r\n\r\n").has_value());
  // About 1.3 s of reading in all, far past writeTimeout, but never a stall that long.
  std::string got;
  char buf[16 * 1024];
  c->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  for (;;) {
    auto n = c->Read(buf, sizeof buf);
    if (!n) break;
    got.append(buf, *n);
    std::this_thread::sleep_for(10ms);
  }
  size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_EQ(got.size() - head - 4, kPieces * kSize);
}

TEST(SerializeResponseTest, FramingHeadersAreTheServers) {
  Response r = Response::Json(201, "{}");
  // The value with a line break would add a header of its own, so the whole entry is left out.
  r.headers = {{"X-Ok", "1"}, {"X-Bad", "a\r\nInjected: 1"}};
  EXPECT_EQ(SerializeResponse(r, 1, true, false),
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Ok: 1\r\n"
            "Content-Length: 2\r\n\r\n{}");
  Response empty;
  empty.status = 204;
  EXPECT_EQ(SerializeResponse(empty, 1, false, false),
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  Response streamed;
  // Having a producer is enough to choose the framing; it is not called for the head.
  streamed.stream = [](std::string&) -> Result<bool> { return false; };
  EXPECT_EQ(SerializeResponse(streamed, 1, true, false),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  // For HTTP/1.0 a streamed reply must be given `keepAlive` false, as the close ends the body.
  EXPECT_EQ(SerializeResponse(streamed, 0, false, false),
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace qv::http::server
