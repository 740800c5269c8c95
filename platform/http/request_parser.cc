/*
 * Turns the bytes of one connection into Request values, however they are cut up on arrival. Feed
 * collects them in buf_, looks line by line for the blank line that ends the head, then has
 * ParseHead check the head and work out the body length. Once the body is buffered, Take hands the
 * request over and resets the per-request fields, while later bytes stay in buf_. A failure goes
 * through Fail and is final for the parser.
 */
#include "platform/http/request_parser.h"

#include <strings.h>

#include <cstdint>

namespace qv::http::server {
namespace {

// The token characters of HTTP, used for methods and header names. Separators such as space and
// parentheses are not among them, so "G(T" is no method.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls `fn` with each non-empty, trimmed member of a comma-separated list.
template <typename Fn>
void ForEachListMember(std::string_view list, Fn fn) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view member = TrimOws(list.substr(0, comma));
    if (!member.empty()) fn(member);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A line of the head without its line end (CRLF, or LF alone).
std::string_view StripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The view points into this request's own string, so it must not outlive the request or a
    // change to its headers.
    if (EqualsNoCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

RequestParser::RequestParser(Limits limits) : limits_(limits) {}

// Feed returns at once in a state other than kNeedMore, and Take leaves kError alone, so the
// failure lasts.
RequestParser::State RequestParser::Fail(int status, std::string reason) {
  error_ = ParseError{status, std::move(reason)};
  state_ = State::kError;
  return state_;
}

// A finished request has already left buf_, so headDone_ keeps this true until Take.
bool RequestParser::InRequest() const { return headDone_ || !buf_.empty(); }

bool RequestParser::TakeContinue() {
  bool pending = continuePending_;
  continuePending_ = false;
  return pending;
}

Request RequestParser::Take() {
  Request out = std::move(request_);
  request_ = Request{};
  headDone_ = false;
  // buf_ is kept, as it may hold the start of the next request. That request begins at offset 0,
  // so the offsets go back there.
  scanned_ = 0;
  bodyStart_ = bodyLength_ = 0;
  continuePending_ = false;
  if (state_ == State::kDone) state_ = State::kNeedMore;
  return out;
}

RequestParser::State RequestParser::Feed(std::string_view data) {
  // In kDone the new data is not stored, so Take has to come before the next Feed with bytes.
  if (state_ != State::kNeedMore) return state_;
  buf_.append(data);
  if (!headDone_) {
    // Empty lines before a request line are ignored (some clients end a body with a CRLF).
    size_t skip = 0;
    // Done before the first line is scanned; later, an empty line ends the head. A lone CR at the
    // end of the buffer is kept, since its LF may come with the next Feed.
    while (scanned_ == 0 && skip < buf_.size()) {
      if (buf_[skip] == '\n') {
        ++skip;
      } else if (buf_[skip] == '\r' && skip + 1 < buf_.size() && buf_[skip + 1] == '\n') {
        skip += 2;
      } else {
        break;
      }
    }
    buf_.erase(0, skip);
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      const size_t have = nl == std::string::npos ? buf_.size() : nl + 1;
      // Checked before waiting for more, so a line without an end cannot grow the buffer forever.
      // With a limit of 256, "GET /" and 300 letters make 305 bytes with scanned_ still 0, hence
      // 414.
      if (have > limits_.maxHeadBytes) {
        return scanned_ == 0 ? Fail(414, "request line too long")
                             : Fail(431, "request header fields too large");
      }
      if (nl == std::string::npos) return State::kNeedMore;
      const bool empty = nl == scanned_ || (nl == scanned_ + 1 && buf_[scanned_] == '\r');
      scanned_ = nl + 1;
      if (!empty) continue;
      headDone_ = true;
      bodyStart_ = scanned_;
      // ParseHead returns kNeedMore for a good head, which here just means that the body is looked
      // at next.
      if (ParseHead(std::string_view(buf_).substr(0, bodyStart_)) == State::kError) {
        return state_;
      }
      break;
    }
  }
  // bodyStart_ is at most buf_.size(), so the subtraction cannot wrap. Without a Content-Length,
  // bodyLength_ is 0 and the request is complete here.
  if (buf_.size() - bodyStart_ < bodyLength_) return State::kNeedMore;
  request_.body = buf_.substr(bodyStart_, bodyLength_);
  buf_.erase(0, bodyStart_ + bodyLength_);
  // With the body here, the interim response is no longer due, even if TakeContinue was not
  // called.
  continuePending_ = false;
  state_ = State::kDone;
  return state_;
}

// Expects the complete head, blank line included. Each line in it ends in LF, so the searches for
// one succeed and nl + 1 stays in range.
RequestParser::State RequestParser::ParseHead(std::string_view head) {
  size_t nl = head.find('\n');
  std::string_view line = StripCr(head.substr(0, nl));
  head.remove_prefix(nl + 1);

  // Request line: METHOD SP TARGET SP HTTP/1.x
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: "GET  / HTTP/1.1" has a third one after sp2, and "GET /"
  // lacks the second.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(400, "malformed request method");
  if (target.empty()) return Fail(400, "empty request target");
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return Fail(400, "malformed request target");
  }
  if (version == "HTTP/1.1") {
    request_.versionMinor = 1;
  } else if (version == "HTTP/1.0") {
    request_.versionMinor = 0;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' &&
             version[5] >= '0' && version[5] <= '9' && version[7] >= '0' && version[7] <= '9') {
    return Fail(505, "HTTP version not supported");
  } else {
    return Fail(400, "malformed HTTP version");
  }
  request_.method = std::string(method);
  request_.target = std::string(target);
  size_t q = target.find('?');
  request_.path = std::string(target.substr(0, q));
  request_.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));

  while (!head.empty()) {
    nl = head.find('\n');
    line = StripCr(head.substr(0, nl));
    head.remove_prefix(nl + 1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return Fail(400, "folded header line");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(400, "header line without a colon");
    std::string_view name = line.substr(0, colon);
    if (!IsToken(name)) return Fail(400, "malformed header name");
    std::string_view value = TrimOws(line.substr(colon + 1));
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail(400, "control character in header");
    }
    // Tested before adding, so maxHeaders fields pass: with a limit of 4, the fifth fails.
    if (request_.headers.size() >= limits_.maxHeaders) {
      return Fail(431, "too many header fields");
    }
    request_.headers.emplace_back(std::string(name), std::string(value));
  }

  // Shared by all Content-Length fields and their list members, so that repeats must agree: "16,
  // 16" passes, "3, 4" does not.
  std::optional<uint64_t> length;
  bool expectContinue = false;
  bool close = false, keepAlive = false;
  for (const auto& [name, value] : request_.headers) {
    // Refused whatever the coding, which leaves Content-Length as the one source of the body
    // length.
    if (EqualsNoCase(name, "Transfer-Encoding")) {
      std::string_view last;
      ForEachListMember(value, [&](std::string_view m) { last = m; });
      if (EqualsNoCase(last, "chunked")) return Fail(411, "chunked bodies are not accepted");
      return Fail(501, "transfer coding not implemented");
    }
    if (EqualsNoCase(name, "Content-Length")) {
      bool bad = false;
      ForEachListMember(value, [&](std::string_view m) {
        uint64_t n = 0;
        for (char c : m) {
          if (c < '0' || c > '9') {
            bad = true;
            return;
          }
          // Saturates: any length this large is over every limit.
          n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX : n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (length && *length != n) bad = true;
        length = n;
      });
      // Without the test of length, a lone empty Content-Length would pass as a body of 0 bytes.
      if (bad || !length) return Fail(400, "malformed Content-Length");
    } else if (EqualsNoCase(name, "Connection")) {
      ForEachListMember(value, [&](std::string_view m) {
        if (EqualsNoCase(m, "close")) close = true;
        if (EqualsNoCase(m, "keep-alive")) keepAlive = true;
      });
    } else if (EqualsNoCase(name, "Expect")) {
      expectContinue = EqualsNoCase(value, "100-continue");
    }
  }
  // The announced length is enough to refuse an oversized body before waiting for it.
  if (length && *length > limits_.maxBodyBytes) return Fail(413, "request body too large");
  bodyLength_ = length.value_or(0);
  // close wins over keep-alive. HTTP/1.1 stays open by default, HTTP/1.0 has to ask for it.
  request_.keepAlive = !close && (request_.versionMinor >= 1 || keepAlive);
  continuePending_ = expectContinue && request_.versionMinor >= 1 && bodyLength_ > 0;
  return State::kNeedMore;
}

// Names each status the parser fails with, and 100, 408, 500 and 503, which the server answers
// itself. Another status from a handler still gets a complete status line.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace qv::http::server
