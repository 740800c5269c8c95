// The listening sockets of a generation: taken over from systemd socket activation (once per
// process) or created by the daemon, and the module socket's hand-over to the dovecot group.
// Called from the run loop's thread only.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/result.h"
#include "platform/net/unix.h"

namespace qv::agent {

using ListenerTable = std::map<std::string, std::unique_ptr<net::Listener>>;

// True when `dir` (normally "/run/systemd/system") is a directory, not following a symlink.
bool IsRunningSystemd(const std::string& dir = "/run/systemd/system");

// Pairs handed-over sockets with `paths` by position when their numbers match and the system
// runs systemd; otherwise removes whatever lies at each path and listens there. The hand-over is
// taken once per process; later calls with the same paths serve the same handed-over sockets.
// Errors: "failed to listen on unix domain socket: %w".
Result<ListenerTable> GetListeners(const std::vector<std::string>& paths,
                                   const std::string& systemd_dir = "/run/systemd/system");

// Gives the socket file to the group "dovecot" with group read and write; a missing group is
// no error.
Status ModifyDovecotSocket(const std::string& path, const std::string& group_name = "dovecot");

// Whether a failed accept, read or write deserves an error-level line.
bool shouldLogError(const Error* err);

}  // namespace qv::agent
