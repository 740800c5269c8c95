// A small blocking HTTP(S) client over libcurl: one request per call, an overall time-out that
// covers connecting, sending and reading the whole body, and normal peer verification (the
// system's trust store, or one CA file given for private services and tests). A Client is
// immutable after construction and safe to use from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/result.h"

namespace qv::http {

// Kind of the error returned when the overall time-out ran out (IsTimeout is also true).
inline constexpr std::string_view kTimeoutKind = kind::kTimeout;
// Kind of every other transport error (connection, TLS, protocol, redirect limit).
inline constexpr std::string_view kTransportKind = "HTTPTransportError";

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  long status = 0;
  std::string body;
};

struct ClientOptions {
  // The whole exchange, body included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // PEM file of the CAs to trust instead of the system store; empty = system store.
  std::string caFile;
  // Redirects followed before the call fails.
  long maxRedirects = 10;
  // A Unix socket to connect to instead of the URL's host (whose name is then only the Host
  // header); empty: the URL's host.
  std::string unixSocket;
  // When set, an exchange is cut short (within about a second) once the flag turns true, and
  // fails with "aborted"; the flag must outlive the client.
  const std::atomic<bool>* abort = nullptr;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Any status is a response; only a failed exchange is an error, with the text
  // `METHOD "url": reason`.
  Result<Response> Do(std::string_view method, const std::string& url, const Headers& headers,
                      std::string_view body) const;
  Result<Response> Post(const std::string& url, const Headers& headers,
                        std::string_view body) const {
    return Do("POST", url, headers, body);
  }
  Result<Response> Get(const std::string& url, const Headers& headers = {}) const {
    return Do("GET", url, headers, {});
  }

  const ClientOptions& options() const { return options_; }

 private:
  const ClientOptions options_;
};

}  // namespace qv::http
