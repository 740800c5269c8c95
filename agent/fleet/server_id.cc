#include "agent/fleet/server_id.h"

#include <systemd/sd-id128.h>

#include <cstring>

namespace qv::agent::fleet {
namespace {

// The daemon's own application id: machines are named by a hash of their machine id under it,
// which tells nothing of the machine id itself (nor matches another program's hash of it).
constexpr sd_id128_t kAppId =
    SD_ID128_MAKE(25, 8b, 51, 6a, 7b, fd, 41, 8a, bb, 48, a7, 22, 8b, 5c, 92, b3);

}  // namespace

bool ValidServerId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> ResolveServerId(std::string_view configured) {
  if (!configured.empty()) {
    if (!ValidServerId(configured)) {
      return Fail(
          Errorf("fleet_server_id {:?}: use 1 to 64 of A-Z a-z 0-9 _ -", std::string(configured)));
    }
    return std::string(configured);
  }
  sd_id128_t id;
  if (int r = sd_id128_get_machine_app_specific(kAppId, &id); r < 0) {
    return Fail(Wrap(SystemError(-r, "machine id"), "fleet server id"));
  }
  char text[SD_ID128_STRING_MAX];
  return std::string(sd_id128_to_string(id, text));
}

}  // namespace qv::agent::fleet
