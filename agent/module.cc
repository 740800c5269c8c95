/*
 * Reads a module connection until Read's result tests false, renewing the read deadline each round
 * when ModuleInTimeout is above zero.
 */
#include <array>

#include "agent/agent.h"

namespace qv::agent {

void Agent::ProcessModuleConn(net::Conn& conn) {
  std::array<char, 2048> buf;
  for (;;) {
    if (cfg->ModuleInTimeout > 0) {
      conn.SetReadDeadline(std::chrono::steady_clock::now() +
                           std::chrono::seconds(cfg->ModuleInTimeout));
    }
    if (!conn.Read(buf.data(), buf.size())) return;
  }
}

}  // namespace qv::agent
