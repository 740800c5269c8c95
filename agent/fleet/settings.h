// The checks of the fleet's settings that ConfigLoad runs: the NATS URLs (and that traffic
// without TLS and credentials stays on loopback), the stream and subject names and the server
// id. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/result.h"

namespace qv::agent::fleet {

struct NatsUrl {
  std::string scheme;  // "nats" or "tls"
  std::string host;
  uint16_t port = 0;
};

// nats://HOST:PORT or tls://HOST:PORT (HOST a name, an IPv4 address or [IPv6]), or HOST:PORT
// for nats://. User info is refused: a password belongs in fleet_nats_creds_file, not in the
// configuration that `status` and the log show.
Result<NatsUrl> ParseNatsUrl(std::string_view text);

// Every URL parses; tls:// needs the CA file; without TLS (no CA file) and without credentials
// only loopback servers, since the fleet's traffic would cross the network in clear and anyone
// there could publish.
Status CheckNatsUrls(std::span<const std::string> urls, bool haveCaFile, bool haveCredentials);

// A stream name, and a subject prefix of dot-separated [A-Za-z0-9_-] tokens (no wildcards).
bool ValidStreamName(std::string_view name);
bool ValidSubjectPrefix(std::string_view subject);

}  // namespace qv::agent::fleet
