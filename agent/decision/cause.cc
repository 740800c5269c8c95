/*
 * Fills a cause's message by argument name, so a text may leave out {user}.
 */
#include "agent/decision/cause.h"

#include <fmt/format.h>

namespace qv::agent {

std::string CauseMessage(const Cause& cause, std::string_view user, std::string_view ip) {
  return fmt::format(fmt::runtime(cause.message), fmt::arg("user", user), fmt::arg("ip", ip));
}

}  // namespace qv::agent
