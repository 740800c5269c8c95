// Resolver: looks names up at one chosen name server, by UDP only, under an overall deadline.
// Every look-up runs on its own c-ares channel, so a Resolver is immutable after construction
// and may be used from any number of threads at once.
//
// Errors have the kind kDnsError and read "lookup NAME on SERVER: REASON". A name that does not
// exist or has no records of the type asked for gives the reason "no such host" (with a cause
// of kind::kNotFound); running out of time gives an error with timeout() true.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"

namespace qv::dns {

inline constexpr std::string_view kDnsError = "DNSError";
inline constexpr std::string_view kNoSuchHost = "no such host";

// How queries are retried before the deadline ends them. Zero keeps what the system resolver
// configuration says (resolv.conf "options timeout: attempts:", else the c-ares defaults).
struct ResolverOptions {
  std::chrono::milliseconds attempt_timeout{0};
  int attempts = 0;
};

class Resolver {
 public:
  // `server` is "host:port" or "[ipv6]:port"; a bare host or address uses port 53. A host name
  // is itself resolved through the system's resolver configuration at each look-up.
  explicit Resolver(std::string server, ResolverOptions options = {});

  // The IPv4 and IPv6 addresses of `name` (A and AAAA are asked together), as text. Fails with
  // the not-found error when neither type has a record.
  Result<std::vector<std::string>> LookupHost(std::string_view name,
                                              std::chrono::steady_clock::time_point deadline) const;

  // The TXT records of `name`, the strings of each record joined.
  Result<std::vector<std::string>> LookupTXT(std::string_view name,
                                             std::chrono::steady_clock::time_point deadline) const;

  const std::string& server() const { return server_; }

 private:
  std::string server_;
  ResolverOptions options_;
};

// True for the not-found outcome (no such name, or no record of the type asked for).
bool IsNotFound(const Error& err);

}  // namespace qv::dns
