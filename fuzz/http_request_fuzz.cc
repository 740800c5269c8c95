// Arbitrary bytes through the HTTP request parser, whole and cut in two at a point the first
// byte chooses: both ways must give the same requests and the same error, a failure must carry
// one of the statuses the server answers with, and no request may exceed the limits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request_parser.h"

using qv::http::server::Limits;
using qv::http::server::Request;
using qv::http::server::RequestParser;

namespace {

struct Outcome {
  std::vector<Request> requests;
  int status = 0;
};

Limits FuzzLimits() {
  Limits l;
  l.maxHeadBytes = 512;
  l.maxHeaders = 8;
  l.maxBodyBytes = 256;
  return l;
}

Outcome Run(const std::vector<std::string_view>& pieces) {
  RequestParser p(FuzzLimits());
  Outcome out;
  for (std::string_view piece : pieces) {
    RequestParser::State st = p.Feed(piece);
    while (st == RequestParser::State::kDone) {
      out.requests.push_back(p.Take());
      st = p.Feed({});
    }
    (void)p.TakeContinue();
    if (st == RequestParser::State::kError) {
      out.status = p.error().status;
      if (p.error().reason.empty()) __builtin_trap();
      break;
    }
  }
  return out;
}

bool Same(const Request& a, const Request& b) {
  return a.method == b.method && a.target == b.target && a.path == b.path && a.query == b.query &&
         a.versionMinor == b.versionMinor && a.headers == b.headers && a.body == b.body &&
         a.keepAlive == b.keepAlive;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);

  Outcome whole = Run({in});
  Outcome split = Run({in.substr(0, cut), in.substr(cut)});
  if (whole.status != split.status || whole.requests.size() != split.requests.size()) {
    __builtin_trap();
  }
  for (size_t i = 0; i < whole.requests.size(); ++i) {
    if (!Same(whole.requests[i], split.requests[i])) __builtin_trap();
  }
  switch (whole.status) {
    case 0:
    case 400:
    case 411:
    case 413:
    case 414:
    case 431:
    case 501:
    case 505:
      break;
    default:
      __builtin_trap();
  }
  const Limits limits = FuzzLimits();
  for (const Request& r : whole.requests) {
    if (r.body.size() > limits.maxBodyBytes || r.headers.size() > limits.maxHeaders) {
      __builtin_trap();
    }
    const std::string joined =
        r.target.find('?') == std::string::npos ? r.path : r.path + "?" + r.query;
    if (r.method.empty() || joined != r.target) __builtin_trap();
  }
  return 0;
}
