// Arbitrary bytes through the PAM module's reader of the daemon's reply. What it accepts must
// survive the daemon's own encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/wire/reply.h"
#include "agent/wire/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qv::Result<qv::agent::Response> reply = qv::agent::ParseReply(in);
  if (!reply) return 0;
  qv::Result<qv::agent::Response> again = qv::agent::ParseReply(reply->MarshalJSON());
  if (!again || again->Action != reply->Action || again->Message != reply->Message) std::abort();
  return 0;
}
