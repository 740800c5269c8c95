// Feeds arbitrary bytes to the IP-list daemon reply path: the length framing, the
// SearchIPResponse decoding and the verdict. Any input must give a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/lists/iplist/iplist_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::Result<bool> r =
      qv::agent::iplist::DecodeReply(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r) (void)r.error().message().size();
  return 0;
}
