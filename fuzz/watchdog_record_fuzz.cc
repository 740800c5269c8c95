// Arbitrary bytes into the watchdog file reader: it must never crash, and a record it accepts
// must encode to bytes that decode to the same record and re-encode identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/watchdog/watchdog_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qv::Result<qv::agent::FailureWatchdogRecord> record =
      qv::agent::FailureWatchdogRecord::Decode(input);
  if (!record) return 0;
  std::string encoded = record->Encode();
  qv::Result<qv::agent::FailureWatchdogRecord> again =
      qv::agent::FailureWatchdogRecord::Decode(encoded);
  if (!again || !(*again == *record) || again->Encode() != encoded) std::abort();
  return 0;
}
