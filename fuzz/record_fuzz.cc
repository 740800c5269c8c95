// Stored values of the lock database: decoding arbitrary bytes never crashes, and a decoded
// record re-encodes within its size bound to bytes that decode to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string user = qv::agent::KeyUserName(input);
  if (user.find('/') != std::string::npos || user.ends_with("|SUCCESS")) std::abort();

  qv::agent::Record r;
  if (!r.Unmarshal(input)) return 0;
  std::string enc = r.Marshal();
  if (enc.size() > r.Msgsize()) std::abort();
  qv::agent::Record back;
  if (!back.Unmarshal(enc)) std::abort();
  if (!(back == r)) std::abort();
  if (back.Marshal() != enc) std::abort();
  return 0;
}
