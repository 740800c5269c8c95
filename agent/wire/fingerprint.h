// The keyed fingerprint of one password tried: the attempt text that every front end records for
// a failed log-in, so that one password counts once whichever way it came in. A pure function;
// safe from any thread. Also built into the PAM module, so it depends on OpenSSL alone.
#pragma once

#include <string>
#include <string_view>

namespace qv::agent {

// 64 lowercase hex digits: HMAC-SHA-256 keyed with `key` over
// u16be(len account) + account + u16be(len password) + password (lengths modulo 65536).
std::string hmacFingerprint(std::string_view key, std::string_view account,
                            std::string_view password);

}  // namespace qv::agent
