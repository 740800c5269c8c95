// A small blocking HTTP/1.1 server for low-volume local services (an admin socket, a policy
// endpoint on loopback): it serves a listening Unix or TCP socket it is given, one thread per
// open connection up to a cap, with keep-alive, read and idle deadlines. Requests that cannot
// be parsed get their 4xx/5xx answer and the connection is closed; a connection over the cap
// gets 503. A body too large to hold is streamed, chunked. Every thread is owned by the server
// and joined by Stop.
// Thread contract: Start, StopAccepting and Stop come from one owning thread at a time; the
// handler runs on connection threads, several at once, and must be safe for that.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/result.h"
#include "platform/http/request_parser.h"
#include "platform/net/unix.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"

namespace qv::http::server {

struct Response {
  int status = 200;
  // Sent as Content-Type when not empty.
  std::string contentType;
  // Further headers; Content-Length and Connection are the server's.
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

struct ServerOptions {
  // The name in log lines ("admin", "dovecot policy").
  std::string name = "http";
  // Open connections served at once; one more gets 503 and is closed.
  size_t maxConnections = 64;
  // From the first byte of a request to its last.
  std::chrono::milliseconds readTimeout{10'000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // For a reply, or for each 16 KiB of a streamed body: a slow reader gets it all as long as it
  // keeps reading.
  std::chrono::milliseconds writeTimeout{10'000};
  Limits limits;
};

class Server {
 public:
  // Serves a listener of its own, closed by StopAccepting.
  Server(std::unique_ptr<net::Listener> listener, Handler handler, ServerOptions options = {});
  // Serves a listener it borrows (which must stay until StopAccepting returns): StopAccepting
  // leaves it listening, the connections not accepted yet queued for whoever accepts next.
  Server(net::Listener& listener, Handler handler, ServerOptions options = {});
  // Stops the server if it still runs.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the accept thread. Once only.
  void Start();
  // Ends the accept thread; the open connections are served on. Idempotent.
  void StopAccepting();
  // StopAccepting, then ends every connection (a request being handled still gets its reply,
  // but a streamed body is cut short after its piece being written; a connection waiting for a
  // request is closed) and joins every thread. Idempotent.
  void Stop() EXCLUDES(mu_);

  const net::Listener& listener() const { return *listener_; }
  // Connections being served now.
  size_t OpenConnections() const EXCLUDES(mu_);

 private:
  struct Connection {
    std::shared_ptr<net::Conn> conn;
    std::thread thread;
    bool done = false;
  };

  void AcceptLoop() EXCLUDES(mu_);
  void Serve(uint64_t id, const std::shared_ptr<net::Conn>& conn) EXCLUDES(mu_);
  void ServeRequests(net::Conn& conn, const PeerInfo& peer) EXCLUDES(mu_);
  // Sends the pieces of `stream` (the head is sent); false when the connection must close.
  bool SendStream(net::Conn& conn, const std::function<Result<bool>(std::string&)>& stream,
                  bool chunked) EXCLUDES(mu_);
  // Joins the threads of connections that have ended.
  void Reap() EXCLUDES(mu_);
  PeerInfo Peer(const net::Conn& conn) const;

  // Constant after construction.
  const std::unique_ptr<net::Listener> ownListener_;  // null when borrowed
  net::Listener* const listener_;
  const Handler handler_;
  const ServerOptions options_;
  const bool unix_;

  // Used by the owning thread only.
  std::thread acceptThread_;
  bool started_ = false;
  Event acceptStop_;

  mutable Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  size_t open_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Connection> conns_ GUARDED_BY(mu_);
};

// The bytes of a reply to a request of HTTP/1.`versionMinor`; `keepAlive` says whether the
// connection stays open, `head` leaves the body out (a HEAD request). A streamed reply gives its
// head only: chunked for HTTP/1.1, closed after the body for HTTP/1.0.
std::string SerializeResponse(const Response& response, int versionMinor, bool keepAlive,
                              bool head);

}  // namespace qv::http::server
