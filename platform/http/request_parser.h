// The server side of HTTP/1.x framing: an incremental parser that turns the bytes of a
// connection into requests (request line, headers, a Content-Length body), with limits on the
// head and the body, and the status a bad request is answered with. Not thread-safe: one
// parser belongs to one connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::http::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Limits {
  // Request line and headers together, line ends included.
  size_t maxHeadBytes = 8 * 1024;
  size_t maxHeaders = 64;
  size_t maxBodyBytes = 64 * 1024;
};

struct Request {
  std::string method;
  // The request target as sent, and its parts before and after the first '?'.
  std::string target;
  std::string path;
  std::string query;
  // 0 for HTTP/1.0, 1 for HTTP/1.1.
  int versionMinor = 1;
  // Names as sent; look them up with Header, which ignores case.
  Headers headers;
  std::string body;
  // Whether the connection stays open after the reply (the version's default and Connection).
  bool keepAlive = true;

  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// A request that cannot be served: the status to answer with (400, 411, 413, 414, 431, 501,
// 505) and a short reason for the body and the log.
struct ParseError {
  int status = 400;
  std::string reason;
};

class RequestParser {
 public:
  enum class State { kNeedMore, kDone, kError };

  explicit RequestParser(Limits limits = {});

  // Appends bytes and parses as far as they go. kDone: a whole request is ready for Take; the
  // bytes after it stay buffered for the next one. kError: error() says why; the connection
  // cannot be read further.
  State Feed(std::string_view data);
  // The finished request; parsing goes on with the buffered bytes (Feed("") to resume).
  Request Take();

  const ParseError& error() const { return error_; }
  // Whether some bytes of a request that is not complete yet have arrived.
  bool InRequest() const;
  // True once, when the head of the current request asked for "Expect: 100-continue" and its
  // body has not arrived yet: the server should send the interim 100 response.
  bool TakeContinue();

 private:
  State Fail(int status, std::string reason);
  State ParseHead(std::string_view head);

  const Limits limits_;
  std::string buf_;
  // Where the search for the end of the head goes on.
  size_t scanned_ = 0;
  bool headDone_ = false;
  size_t bodyStart_ = 0;
  size_t bodyLength_ = 0;
  bool continuePending_ = false;
  State state_ = State::kNeedMore;
  Request request_;
  ParseError error_;
};

// "OK", "Not Found", ...; "Unknown" for a status without a name here.
std::string_view ReasonPhrase(int status);

}  // namespace qv::http::server
