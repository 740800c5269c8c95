// Arbitrary bytes through the request decoder, the signature check and the log redaction. A
// decoded request must encode to bytes that decode to the same request, and any bytes must
// encode to valid JSON. When the bytes decode and hold no escapes (so raw and decoded texts are
// the same), no digest that occurs only once in them, in its "hash" list, may be left in their
// redacted log text.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/wire/request.h"
#include "qv/build_config.h"

using qv::agent::Request;
using qv::agent::Response;

namespace {

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

// Whether `digest` could be read out of the redaction's own marks ("[2 digests, cut").
bool MarkText(std::string_view digest) {
  return digest.find_first_not_of("0123456789 digestscut,<>[]\"") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "fuzz-shared-key";

  if (!nlohmann::json::accept(Response{std::string(in), std::string(in)}.MarshalJSON())) {
    __builtin_trap();
  }

  const std::string redacted = qv::agent::RedactedRequestText(in);
  qv::Result<Request> req = Request::Decode(in);
  if (req && req->Hash && in.find('\\') == std::string_view::npos) {
    for (const std::string& digest : *req->Hash) {
      if (digest.size() < 8 || MarkText(digest) || Count(in, digest) != 1) continue;
      if (redacted.find(digest) != std::string::npos) __builtin_trap();
    }
  }
  if (!req) {
    if (req.error().message().empty()) __builtin_trap();
    return 0;
  }
  (void)req->CheckSign(qv::build::kSignaturePrefix, kKey);
  (void)req->GetOverdueBy(std::chrono::system_clock::now());
  (void)req->Text();

  std::string encoded = req->MarshalJSON();
  qv::Result<Request> back = Request::Decode(encoded);
  if (!back || !(*back == *req) || back->MarshalJSON() != encoded) __builtin_trap();

  Request signedReq = *req;
  signedReq.SignWith(qv::build::kSignaturePrefix, kKey);
  if (!signedReq.CheckSign(qv::build::kSignaturePrefix, kKey)) __builtin_trap();
  return 0;
}
