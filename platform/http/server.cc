#include "platform/http/server.h"

#include <sys/socket.h>

#include <exception>

#include "platform/log/log.h"
#include "platform/net/tcp.h"

namespace qv::http::server {
namespace {

using Clock = std::chrono::steady_clock;

bool IsUnixSocket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Ends our side and reads what the peer still sends for a moment, so that closing with unread
// bytes does not reset the connection before the peer has read the reply.
void LingeringClose(net::Conn& conn, std::chrono::milliseconds linger) {
  ::shutdown(conn.fd(), SHUT_WR);
  conn.SetReadDeadline(Clock::now() + linger);
  char buf[4096];
  for (size_t drained = 0; drained < 256 * 1024;) {
    auto n = conn.Read(buf, sizeof buf);
    if (!n) return;
    drained += *n;
  }
}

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
  const bool bodyless = response.status < 200 || response.status == 204 || response.status == 304;
  const bool streamed = response.stream && !bodyless;
  if (streamed && versionMinor == 1) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (!bodyless && !streamed) {
    out += fmt::format("Content-Length: {}\r\n", response.body.size());
  }
  if (!keepAlive || (streamed && versionMinor == 0)) {
    out += "Connection: close\r\n";
  } else if (versionMinor == 0) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head && !bodyless && !streamed) out += response.body;
  return out;
}

Server::Server(std::unique_ptr<net::Listener> listener, Handler handler, ServerOptions options)
    : ownListener_(std::move(listener)),
      listener_(ownListener_.get()),
      handler_(std::move(handler)),
      options_(std::move(options)),
      unix_(IsUnixSocket(listener_->fd())) {}

Server::Server(net::Listener& listener, Handler handler, ServerOptions options)
    : listener_(&listener),
      handler_(std::move(handler)),
      options_(std::move(options)),
      unix_(IsUnixSocket(listener_->fd())) {}

Server::~Server() { Stop(); }

void Server::Start() {
  if (started_) return;
  started_ = true;
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

void Server::StopAccepting() {
  acceptStop_.Set();
  if (ownListener_) ownListener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
}

void Server::Stop() {
  StopAccepting();
  std::map<uint64_t, Connection> conns;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // A connection waiting for a request sees the end of its stream at once; one whose request
    // is being handled writes its reply and then sees it.
    for (auto& [id, c] : conns_) {
      if (c.conn) c.conn->ShutdownRead();
    }
    conns.swap(conns_);
  }
  for (auto& [id, c] : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

size_t Server::OpenConnections() const {
  MutexLock lock(mu_);
  return open_;
}

void Server::Reap() {
  std::vector<std::thread> ended;
  {
    MutexLock lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second.done) {
        ended.push_back(std::move(it->second.thread));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : ended) t.join();
}

void Server::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept(&acceptStop_);
    Reap();
    if (!conn) {
      if (HasKind(conn.error(), kind::kClosed)) return;
      log::Error("http accept", {{"server", options_.name}, {"error", conn.error()}});
      // Out of descriptors or similar: wait a little rather than spin.
      if (acceptStop_.WaitFor(std::chrono::milliseconds(100))) return;
      continue;
    }
    {
      MutexLock lock(mu_);
      if (open_ < options_.maxConnections) {
        const uint64_t id = nextId_++;
        ++open_;
        Connection& c = conns_[id];
        c.conn = *conn;
        c.thread = std::thread([this, id, conn = *conn] { Serve(id, conn); });
        continue;
      }
    }
    // Refused without a thread; the reply fits the socket buffer, the deadline is a guard.
    Response busy = Response::Text(503, "too many connections");
    (*conn)->SetWriteDeadline(Clock::now() + std::chrono::seconds(1));
    (void)(*conn)->Write(SerializeResponse(busy, 1, false, false));  // the peer may be gone
    ::shutdown((*conn)->fd(), SHUT_WR);
    log::Warn("http connection refused: too many connections",
              {{"server", options_.name}, {"limit", options_.maxConnections}});
  }
}

PeerInfo Server::Peer(const net::Conn& conn) const {
  PeerInfo peer;
  if (unix_) {
    if (auto cred = conn.PeerCred()) peer.cred = *cred;
  } else {
    peer.address = net::PeerAddress(conn.fd());
  }
  return peer;
}

void Server::Serve(uint64_t id, const std::shared_ptr<net::Conn>& conn) {
  ServeRequests(*conn, Peer(*conn));
  conn->Shutdown();
  MutexLock lock(mu_);
  auto it = conns_.find(id);
  if (it != conns_.end()) {
    // The descriptor goes now (with this thread's own reference); the thread is joined later.
    it->second.conn.reset();
    it->second.done = true;
  }
  --open_;
}

void Server::ServeRequests(net::Conn& conn, const PeerInfo& peer) {
  RequestParser parser(options_.limits);
  char buf[16 * 1024];
  auto answer = [&](const Response& r, int versionMinor, bool keepAlive, bool head) {
    conn.SetWriteDeadline(Clock::now() + options_.writeTimeout);
    return conn.Write(SerializeResponse(r, versionMinor, keepAlive, head)).has_value();
  };
  Response interim;
  interim.status = 100;
  for (;;) {
    RequestParser::State state = parser.Feed({});
    bool inRequest = parser.InRequest();
    Clock::time_point started = Clock::now();
    while (state == RequestParser::State::kNeedMore) {
      if (parser.TakeContinue() && !answer(interim, 1, true, true)) return;
      if (!inRequest && parser.InRequest()) {
        inRequest = true;
        started = Clock::now();
      }
      conn.SetReadDeadline(inRequest ? started + options_.readTimeout
                                     : Clock::now() + options_.idleTimeout);
      auto n = conn.Read(buf, sizeof buf);
      if (!n) {
        if (inRequest && IsTimeout(n.error())) {
          (void)answer(Response::Text(408, "request timeout"), 1, false, false);  // closing anyway
        }
        return;
      }
      state = parser.Feed({buf, *n});
    }
    if (state == RequestParser::State::kError) {
      const ParseError& e = parser.error();
      log::Debug("http bad request",
                 {{"server", options_.name}, {"status", e.status}, {"reason", e.reason}});
      if (answer(Response::Text(e.status, e.reason), 1, false, false)) {
        LingeringClose(conn, std::min(options_.readTimeout, std::chrono::milliseconds(1000)));
      }
      return;
    }
    Request request = parser.Take();
    Response response;
    try {
      response = handler_(request, peer);
    } catch (const std::exception& e) {
      log::Error("http handler failed", {{"server", options_.name}, {"error", e.what()}});
      response = Response::Text(500, "internal error");
    } catch (...) {
      log::Error("http handler failed", {{"server", options_.name}});
      response = Response::Text(500, "internal error");
    }
    const bool head = request.method == "HEAD";
    const bool streamed = response.stream && response.status >= 200 && response.status != 204 &&
                          response.status != 304;
    // An HTTP/1.0 client learns the end of a streamed body from the close.
    bool keepAlive =
        request.keepAlive && !response.close && !(streamed && request.versionMinor == 0);
    if (keepAlive) {
      MutexLock lock(mu_);
      keepAlive = !stopping_;
    }
    if (!answer(response, request.versionMinor, keepAlive, head)) return;
    if (streamed && !head && !SendStream(conn, response.stream, request.versionMinor == 1)) return;
    if (!keepAlive) return;
  }
}

bool Server::SendStream(net::Conn& conn, const std::function<Result<bool>(std::string&)>& stream,
                        bool chunked) {
  // Each slice gets a deadline of its own, so that what counts is that the reader goes on
  // reading, not how long the whole body takes.
  constexpr size_t kSlice = 16 * 1024;
  auto send = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      std::string_view slice = bytes.substr(0, kSlice);
      conn.SetWriteDeadline(Clock::now() + options_.writeTimeout);
      if (!conn.Write(slice)) return false;
      bytes.remove_prefix(slice.size());
    }
    return true;
  };
  std::string piece, framed;
  for (;;) {
    {
      // A stop does not wait for a body of any length: the client sees it cut short.
      MutexLock lock(mu_);
      if (stopping_) return false;
    }
    piece.clear();
    Result<bool> more = stream(piece);
    if (!more) {
      log::Error("http stream failed", {{"server", options_.name}, {"error", more.error()}});
      return false;
    }
    if (!piece.empty()) {
      framed.clear();
      if (chunked) framed = fmt::format("{:x}\r\n", piece.size());
      framed += piece;
      if (chunked) framed += "\r\n";
      if (!send(framed)) return false;
    }
    if (!*more) return !chunked || send("0\r\n\r\n");
  }
}

}  // namespace qv::http::server
