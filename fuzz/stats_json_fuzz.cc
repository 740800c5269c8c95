// Outside bytes (user names, digests, the identity file) through the statistics JSON writer
// and the identity reader: the writer must always produce valid JSON that reads back as the
// input whenever the input is valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/reporting/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  (void)qv::agent::ParseServerId(in);

  qv::agent::StatRecord r{"pam_zentrok info", in, 77777, in, 1, 1, 0, "pam_zentrok"};
  std::vector<qv::agent::StatRecord> batch{r};
  qv::agent::SendMessagesApiRequest req{in, "INCIDENT_LIST", "0.8", in, &batch};
  const std::string json = req.MarshalJSON();
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) abort();

  bool valid = true;
  try {
    (void)nlohmann::json(in).dump();
  } catch (const nlohmann::json::type_error&) {
    valid = false;
  }
  if (valid && (doc["payload"][0]["message"] != in || doc["rpm_ver"] != in)) abort();
  return 0;
}
