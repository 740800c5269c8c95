// The listening sockets of the process: taken over from systemd socket activation (once per
// process) or created by the daemon, kept across generations whose paths are unchanged, and the
// module socket's hand-over to the dovecot group. SocketSet is used from the run loop's thread
// only; the listeners it lends out are accepted from on the generation's accept tasks.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"
#include "platform/net/tcp.h"
#include "platform/net/unix.h"

namespace qv::agent {

// True when `dir` (normally "/run/systemd/system") is a directory, not following a symlink.
bool IsRunningSystemd(const std::string& dir = "/run/systemd/system");

// Permission bits of the sockets the daemon creates: root's only (the module socket adds
// group read and write for dovecot, see ModifyDovecotSocket).
inline constexpr mode_t kOwnSocketMode = 0600;

// The name (FileDescriptorName=) under which systemd hands over the admin socket.
inline constexpr std::string_view kAdminSocketName = "admin";

// The address of "metrics_listen": HOST:PORT with a loopback host.
Result<net::HostPort> ParseMetricsListen(std::string_view hostPort);

class SocketSet {
 public:
  explicit SocketSet(std::string systemd_dir = "/run/systemd/system");
  ~SocketSet();  // closes every listener
  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  // The listeners of one generation by role, borrowed from the set; null for a role without
  // one (an empty place in the hand-over, or an empty path).
  struct Listeners {
    net::Listener* module = nullptr;
    net::Listener* ftp = nullptr;
    // The socket file that serves the module socket: the file a handed-over socket is bound to
    // (the socket unit's path, which may differ from the configured one), or the configured
    // path itself.
    std::string moduleFile;
  };

  // The listeners for the module and the FTP socket paths. A path that an earlier call already
  // served keeps its listener; listeners of paths no longer asked for are closed. The first
  // call takes the systemd hand-over and pairs it with the two paths by position (module
  // first) when the numbers match and the system runs systemd; every other path gets an own
  // socket, after making sure no other process accepts on a socket file there (which is then
  // left alone). Errors: "failed to listen on unix domain socket: %w".
  Result<Listeners> Acquire(const std::string& modulePath, const std::string& ftpPath);

  // Closes every listener (own socket files are removed).
  void CloseAll();

  // The admin socket's listener (null for an empty path), kept while the path is unchanged:
  // the handed-over socket named kAdminSocketName the first time, otherwise an own socket at
  // `path` with mode 0600, its directory created when missing. Call after the first Acquire.
  // Errors: "failed to listen on unix domain socket: %w".
  Result<net::Listener*> AcquireAdmin(const std::string& path);
  // The TCP listener of the metrics at the loopback `hostPort` (null for an empty one), kept
  // while it is unchanged. A host that is not a loopback address is an error.
  Result<net::Listener*> AcquireMetrics(const std::string& hostPort);

 private:
  // The hand-over paired with `paths`, or nullopt when there is none or it does not fit.
  std::optional<std::map<std::string, std::unique_ptr<net::Listener>>> takeActivation(
      const std::vector<std::string>& paths);

  const std::string systemdDir_;
  bool activationTaken_ = false;
  std::set<std::string> handedOverFiles_;          // the files the handed-over sockets are bound to
  std::map<std::string, std::string> boundFiles_;  // configured path -> its handed-over file
  int adminFd_ = -1;                               // the handed-over admin socket until taken
  std::unique_ptr<net::Listener> admin_;
  std::unique_ptr<net::Listener> metrics_;
  std::string metricsAddress_;
  std::map<std::string, std::unique_ptr<net::Listener>> listeners_;
};

// Gives the socket file to the group "dovecot" with group read and write; a missing group is
// no error.
Status ModifyDovecotSocket(const std::string& path, const std::string& group_name = "dovecot");

}  // namespace qv::agent
