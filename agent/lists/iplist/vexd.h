// The IP-list daemon client: asks the suite's IP-list daemon over its Unix socket whether it
// sorts an address into its white category. Stateless: every call makes its own connection
// and one exchange, so any number of threads may call it at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/result.h"
#include "qv/build_config.h"

namespace qv::agent::whitelist {

// The bound of one whole exchange: connect, write and both reads.
inline constexpr std::chrono::milliseconds kQueryTimeout{1000};
// Sent as allowToUseCache: the daemon may answer from its own cache.
inline constexpr bool kUseCache = true;

// true: the daemon puts `ip` in CATEGORY_WHITE; false: not white (another category, not
// found, or an empty address, which is never asked about); an error: `ip` is no address, the
// exchange failed or ran past `timeout`, or the daemon reported an error.
Result<bool> Query(std::string_view ip,
                   const std::string& socket_path = std::string(build::kVexdSocket),
                   std::chrono::milliseconds timeout = kQueryTimeout);

// Reads a reply from bytes as they would come off the socket: the 16-bit big-endian length,
// that many bytes of SearchIPResponse (bytes after them are not read), then the verdict as
// Query gives it. A stream that ends early is an end-of-stream error.
Result<bool> DecodeReply(std::string_view stream);

}  // namespace qv::agent::whitelist
