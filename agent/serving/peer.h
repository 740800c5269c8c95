// Peer identification of a Unix-socket connection: the process at the other end, through the
// socket's credentials (taken once, at accept) and /proc (read only when a name is needed).
// Thread-safe (stateless).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/result.h"
#include "platform/net/unix.h"
#include "platform/proc/process.h"

namespace qv::agent {

// The peer's process id from the SO_PEERCRED credentials `cred` (or the error of reading them).
Result<int32_t> connProcessPid(const Result<ucred>& cred);
Result<int32_t> connProcessPid(const net::Conn& conn);
Result<proc::ProcessInfo> ConnProcess(const net::Conn& conn);

// What the logs and event names say of the peer of one request.
struct PeerDescription {
  std::optional<proc::ProcessInfo> process;
  std::string name;
  std::string path;

  // Whether the identified process still runs (false when it was never identified).
  bool Exists() const;
};

PeerDescription DescribePeer(const Result<ucred>& cred);

}  // namespace qv::agent
