// A test's side of the module protocol: signed requests and one-write exchanges on the module
// socket of a running daemon. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/wire/request.h"

namespace qv::testsupport {

// A request of `type` for service "sshd", stamped now with a time-out of 5 s.
agent::Request MakeRequest(std::string type, std::string user, std::string host,
                           std::optional<std::vector<std::string>> hash = std::nullopt);

// The request signed with the build's prefix and `key`, encoded.
std::string SignedRequest(agent::Request r, const std::string& key);

// Writes `data` in one write on a new connection to `socket`; the reply, or nullopt when the
// daemon closed the connection without one (an end of stream, or a reset when it left bytes
// unread).
std::optional<std::string> Exchange(const std::string& socket, const std::string& data);

}  // namespace qv::testsupport
