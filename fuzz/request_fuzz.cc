// Arbitrary bytes through the request decoder and the signature check. A decoded request must
// encode to bytes that decode to the same request, and any bytes must encode to valid JSON.
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/request.h"
#include "qv/build_config.h"

using qv::agent::Request;
using qv::agent::Response;

namespace {

std::string hex(const std::array<uint8_t, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kKey = "fuzz-shared-key";

  if (!nlohmann::json::accept(Response{std::string(in), std::string(in)}.MarshalJSON())) {
    __builtin_trap();
  }

  qv::Result<Request> req = Request::Decode(in);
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
  signedReq.Sign = hex(signedReq.calcSign(qv::build::kSignaturePrefix, kKey));
  if (!signedReq.CheckSign(qv::build::kSignaturePrefix, kKey)) __builtin_trap();
  return 0;
}
