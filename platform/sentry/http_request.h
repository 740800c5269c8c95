// A single blocking HTTP(S) exchange over libcurl, for the transport and for small look-ups
// of the reporting set-up. TLS peers are verified against the system store, or against
// `caFile` when one is given. Safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/error/result.h"

namespace qv::sentry {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{30000};  // for the whole exchange
  std::string caFile;
  // When set, the exchange is cut short (within about a second) once the flag turns true.
  const std::atomic<bool>* abort = nullptr;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Fails when no response arrives in time: `Method "URL": reason`, with the time-out kind
// when the deadline passed; an aborted exchange fails with "aborted". Any status code is a
// response.
Result<HttpResponse> DoHttpRequest(const HttpRequest& request);

}  // namespace qv::sentry
