// What an HTTP server for local services hands its handlers and takes back from them: the
// reply, the peer, and the bytes of a reply on the wire (the server is LoopServer). Plain
// values, safe to use from any thread.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/error/result.h"
#include "platform/http/request_parser.h"

namespace qv::http::server {

struct Response {
  int status = 200;
  // Sent as Content-Type when not empty.
  std::string contentType;
  // Further headers; Content-Length, Transfer-Encoding and Connection are the server's.
  Headers headers;
  std::string body;
  // A body too large to hold, produced piece by piece and sent chunked (HTTP/1.1) or until the
  // close (HTTP/1.0): called again each time what it gave has been written, it appends the next
  // piece to `out` and returns false after the last one. An error ends the connection without
  // the last chunk, so the client sees a truncated reply. Unset: `body` is sent.
  std::function<Result<bool>(std::string& out)> stream;
  // Close the connection after this reply.
  bool close = false;

  // A reply with a JSON body.
  static Response Json(int status, std::string body);
  // A plain-text reply: `text` and a line end.
  static Response Text(int status, std::string_view text);
};

// Who is on the other end of a connection.
struct PeerInfo {
  // SO_PEERCRED of a Unix socket peer; nullopt for TCP.
  std::optional<ucred> cred;
  // "ADDRESS:PORT" of a TCP peer; empty for Unix.
  std::string address;
};

using Handler = std::function<Response(const Request&, const PeerInfo&)>;

// The bytes of a reply to a request of HTTP/1.`versionMinor`; `keepAlive` says whether the
// connection stays open, `head` leaves the body out (a HEAD request). With a `stream` only the
// head: chunked for HTTP/1.1, and for HTTP/1.0 without a length (`keepAlive` must be false).
std::string SerializeResponse(const Response& response, int versionMinor, bool keepAlive,
                              bool head);

}  // namespace qv::http::server
