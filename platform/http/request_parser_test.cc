/*
 * Checks the request parser through its public methods, on literal bytes as a client would send
 * them. The tests cover requests whole and in pieces, several in a row on one parser, persistence,
 * refusals with their status, body lengths at the limit, and the interim response.
 */
#include "platform/http/request_parser.h"

#include <gtest/gtest.h>

namespace qv::http::server {
namespace {

using State = RequestParser::State;
using namespace std::string_literals;

// The failure cases count on these numbers: 300 letters exceed 256 bytes, a fifth header exceeds
// 4, and a Content-Length of 17 exceeds 16.
Limits SmallLimits() {
  Limits l;
  l.maxHeadBytes = 256;
  l.maxHeaders = 4;
  l.maxBodyBytes = 16;
  return l;
}

TEST(RequestParserTest, ParsesRequestWholeAndByteByByte) {
  const std::string wire =
      "POST /policy?command=allow HTTP/1.1\r\n"
      "Host: localhost\r\n"
      "content-type:  application/json \r\n"
      "Content-Length: 7\r\n"
      "\r\n"
      "{\"a\":1}";
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
    RequestParser p;
    State st = State::kNeedMore;
    if (bytewise) {
      for (size_t i = 0; i < wire.size(); ++i) {
        // Checks the state left by the byte before, so kDone may come with the last byte and not
        // sooner.
        ASSERT_EQ(st, State::kNeedMore) << "done early at byte " << i;
        st = p.Feed(wire.substr(i, 1));
      }
    } else {
      st = p.Feed(wire);
    }
    ASSERT_EQ(st, State::kDone);
    Request r = p.Take();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/policy?command=allow");
    EXPECT_EQ(r.path, "/policy");
    EXPECT_EQ(r.query, "command=allow");
    EXPECT_EQ(r.versionMinor, 1);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("HOST"), "localhost");
    EXPECT_EQ(r.Header("X-Missing"), std::nullopt);
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_TRUE(r.keepAlive);
    EXPECT_FALSE(p.InRequest());
  }
}

TEST(RequestParserTest, PipelinedRequestsAndLeadingEmptyLines) {
  RequestParser p;
  // One Feed brings a whole request, a stray CRLF, a second request with bare LF line ends, and
  // the start of a third. The parser stops after the first; the rest waits in its buffer.
  ASSERT_EQ(p.Feed("GET /a HTTP/1.1\r\n\r\n\r\nGET /b HTTP/1.0\n\nGET /c"), State::kDone);
  EXPECT_EQ(p.Take().path, "/a");
  // An empty Feed parses what is buffered, skipping the stray CRLF first.
  ASSERT_EQ(p.Feed(""), State::kDone);
  Request b = p.Take();
  EXPECT_EQ(b.path, "/b");
  EXPECT_EQ(b.versionMinor, 0);
  EXPECT_FALSE(b.keepAlive);
  // "GET /c" has no line end yet, so it stays buffered and InRequest reports it.
  EXPECT_EQ(p.Feed(""), State::kNeedMore);
  EXPECT_TRUE(p.InRequest());
  ASSERT_EQ(p.Feed(" HTTP/1.1\r\n\r\n"), State::kDone);
  EXPECT_EQ(p.Take().path, "/c");
}

TEST(RequestParserTest, KeepAliveFollowsVersionAndConnection) {
  // The mixed cases show that the list is split, that case is ignored, and that close wins when
  // both options are given.
  struct Case {
    std::string head;
    bool keepAlive;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: TE, Close\r\n", false},
      {"GET / HTTP/1.0\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n", false},
  };
  for (const Case& c : cases) {
    RequestParser p;
    ASSERT_EQ(p.Feed(c.head + "\r\n"), State::kDone) << c.head;
    EXPECT_EQ(p.Take().keepAlive, c.keepAlive) << c.head;
  }
}

TEST(RequestParserTest, BadRequestsGetTheirStatus) {
  // The value with a zero byte is written as two literals because \x00c would be read as a single
  // escape, and takes the s suffix because a plain literal would be cut at that byte.
  struct Case {
    std::string wire;
    int status;
  } cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 x\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\x00"
       "c\r\n\r\n"s,
       400},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 3, 4\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTX/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
      {"GET /" + std::string(300, 'a'), 414},
      {"GET / HTTP/1.1\r\nA: " + std::string(300, 'a'), 431},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    RequestParser p(SmallLimits());
    EXPECT_EQ(p.Feed(c.wire), State::kError) << c.wire;
    EXPECT_EQ(p.error().status, c.status) << c.wire << ": " << p.error().reason;
    EXPECT_FALSE(p.error().reason.empty());
    // Stays failed: nothing after a bad request is read as a request.
    EXPECT_EQ(p.Feed("GET / HTTP/1.1\r\n\r\n"), State::kError);
  }
}

TEST(RequestParserTest, EqualContentLengthsAndLimitsAtTheEdge) {
  RequestParser p(SmallLimits());
  // Three equal lengths over two fields count as one, and 16 is exactly maxBodyBytes, which still
  // passes.
  ASSERT_EQ(p.Feed("POST / HTTP/1.1\r\nContent-Length: 16\r\ncontent-length: 16, 16\r\n\r\n"),
            State::kNeedMore);
  // The three bytes after the body belong to the next request and must not end up in this body.
  ASSERT_EQ(p.Feed(std::string(16, 'x') + "GET"), State::kDone);
  EXPECT_EQ(p.Take().body, std::string(16, 'x'));
}

TEST(RequestParserTest, ContinueIsAskedOnceWhileTheBodyIsMissing) {
  RequestParser p;
  ASSERT_EQ(p.Feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"),
            State::kNeedMore);
  EXPECT_TRUE(p.TakeContinue());
  // Asking clears the flag, so a server that asks before each read sends the interim response
  // once.
  EXPECT_FALSE(p.TakeContinue());
  ASSERT_EQ(p.Feed("ok"), State::kDone);
  EXPECT_EQ(p.Take().body, "ok");

  // The body came with the head: no interim reply is due.
  ASSERT_EQ(p.Feed("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok"),
            State::kDone);
  EXPECT_FALSE(p.TakeContinue());
}

}  // namespace
}  // namespace qv::http::server
