/*
 * Builds the common JSON and text replies and renders a reply as HTTP/1.x bytes: status line,
 * headers, framing, and the body when it is held in memory. A streamed body gets its head only;
 * the producer is not called here.
 */
#include "platform/http/server.h"

#include <fmt/format.h>

namespace qv::http::server {
namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Response Response::Json(int status, std::string body) {
  Response r;
  r.status = status;
  r.contentType = "application/json";
  r.body = std::move(body);
  return r;
}

Response Response::Text(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = fmt::format("{}\n", text);
  return r;
}

std::string SerializeResponse(const Response& response, int versionMinor, bool keepAlive,
                              bool head) {
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, ReasonPhrase(response.status));
  // A handler's header that would break the framing is left out.
  if (!response.contentType.empty() && !HasLineBreak(response.contentType)) {
    out += fmt::format("Content-Type: {}\r\n", response.contentType);
  }
  for (const auto& [name, value] : response.headers) {
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  // HTTP gives these statuses no body, so no framing header is sent and a body set by the handler
  // is dropped.
  const bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
  if (!bodyless && !response.stream) {
    out += fmt::format("Content-Length: {}\r\n", response.body.size());
  } else if (!bodyless && versionMinor > 0) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  // Closing is announced to both versions; staying open only to HTTP/1.0, where it is not the
  // default.
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (versionMinor == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  // HEAD keeps the length above but not the bytes.
  if (!head && !bodyless && !response.stream) out += response.body;
  return out;
}

}  // namespace qv::http::server
