// The name this server goes by in the fleet: its messages' subjects, message ids and durable
// consumer carry it. Either configured (fleet_server_id) or derived from the machine id through
// an application-specific hash, so the raw machine id is never published. Stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/result.h"

namespace qv::agent::fleet {

// [A-Za-z0-9_-]{1,64}: safe inside a NATS subject token, a consumer name and a message id.
bool ValidServerId(std::string_view id);

// The configured id when `configured` is not empty (an error when it is not of the form above),
// else the machine's: 32 lower-case hex digits of sd_id128_get_machine_app_specific under this
// daemon's application id.
Result<std::string> ResolveServerId(std::string_view configured);

}  // namespace qv::agent::fleet
