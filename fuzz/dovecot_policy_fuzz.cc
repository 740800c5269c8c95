// Arbitrary bytes through the Dovecot policy request reader. A body that reads must agree with
// the JSON library on being one valid JSON object, and its known members must be what the
// library sees at the top level when each occurs once.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/serving/dovecot_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto req = qv::agent::ParsePolicyRequest(in);
  if (!req) {
    if (req.error().message().empty()) __builtin_trap();
    return 0;
  }
  nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) __builtin_trap();
  // The library keeps the last of repeated members too.
  auto text = [&](const char* key, const std::string& got) {
    if (j.contains(key) && j[key].get<std::string>() != got) __builtin_trap();
    if (!j.contains(key) && !got.empty()) __builtin_trap();
  };
  text("login", req->login);
  text("pwhash", req->pwhash);
  text("remote", req->remote);
  text("protocol", req->protocol);
  if (j.contains("success") != req->success.has_value()) __builtin_trap();
  if (req->success && j["success"].get<bool>() != *req->success) __builtin_trap();
  return 0;
}
