/*
 * Builds the multi-line version text from compile-time settings, passing the error-reporting
 * address through withoutKey before it is printed.
 */
#include "agent/build_info.h"

#include <fmt/format.h>

#include "qv/build_config.h"

namespace qv::agent {
namespace {

// The error-reporting endpoint without the key that the DSN carries before "@".
std::string withoutKey(std::string_view dsn) {
  size_t scheme = dsn.find("://");
  size_t at = dsn.find('@');
  // An "@" before "://" is no key separator, so such text is returned whole, as is text that lacks
  // either mark.
  if (scheme == std::string_view::npos || at == std::string_view::npos || at < scheme) {
    return std::string(dsn);
  }
  return std::string(dsn.substr(0, scheme + 3)) + std::string(dsn.substr(at + 1));
}

}  // namespace

std::string VersionText(std::string_view program) {
  std::string out = fmt::format("{} {}\n", program, build::kPackageVersion);
  auto line = [&](std::string_view name, std::string_view value) {
    // The colon is added before padding, so values line up. A label of 24 or more characters with
    // its colon would touch its value.
    out += fmt::format("  {:<24}{}\n", fmt::format("{}:", name), value);
  };
  line("configuration file", build::kConfigFile);
  line("failure watchdog file", build::kWatchdogFile);
  line("agent command", build::kAgentBin);
  line("IP-list daemon socket", build::kVexdSocket);
  line("identity file", build::kIdentityFile);
  line("statistics API", build::kStatsApiUrl);
  line("error reporting", withoutKey(build::kSentryDsn));
  line("own-address service", build::kOwnIpUrl);
  line("blocklist name server", build::kRblNameserver);
  line("blocklist zone", build::kRblZone);
  out +=
      "  The fallback shared key is built in; it is used only while the key file cannot be read.\n";
  return out;
}

}  // namespace qv::agent
