#include "agent/socket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/net/tcp.h"

namespace qv::agent {
namespace {

// The handed-over descriptors with their names. The environment variables are consumed
// whatever happens.
struct Activation {
  std::vector<int> fds;
  std::vector<std::string> names;  // one per descriptor; "unknown" when systemd gave none
};

Result<Activation> ActivationFds() {
  char** names = nullptr;
  int n = sd_listen_fds_with_names(1, &names);
  if (n < 0) return Fail(SystemError(-n, "listen fds"));
  Activation a;
  for (int i = 0; i < n; ++i) {
    a.fds.push_back(SD_LISTEN_FDS_START + i);
    a.names.emplace_back(names != nullptr && names[i] != nullptr ? names[i] : "unknown");
  }
  if (names != nullptr) {
    for (int i = 0; names[i] != nullptr; ++i) std::free(names[i]);
    std::free(names);
  }
  return a;
}

// "[unix:PATH <nil> ...]": the handed-over places as the paths they would stand for.
std::string PlacesText(const std::vector<int>& places, const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < places.size(); ++i) {
    if (i) out += " ";
    out += places[i] >= 0 ? "unix:" + (i < paths.size() ? paths[i] : std::string()) : "<nil>";
  }
  return out + "]";
}

// The file a listening socket is bound to; empty for an unnamed or abstract one.
std::string BoundPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') {
    return "";
  }
  return std::string(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
}

Error ListenError(Error inner) {
  return Wrap(std::move(inner), "failed to listen on unix domain socket");
}

}  // namespace

bool IsRunningSystemd(const std::string& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

SocketSet::SocketSet(std::string systemd_dir) : systemdDir_(std::move(systemd_dir)) {}

SocketSet::~SocketSet() {
  CloseAll();
  if (adminFd_ >= 0) ::close(adminFd_);
}

void SocketSet::CloseAll() {
  for (auto& [path, listener] : listeners_) {
    if (listener) listener->Close();
  }
  listeners_.clear();
  for (auto* extra : {&admin_, &metrics_}) {
    if (*extra) (*extra)->Close();
    extra->reset();
  }
}

std::optional<std::map<std::string, std::unique_ptr<net::Listener>>> SocketSet::takeActivation(
    const std::vector<std::string>& paths) {
  activationTaken_ = true;
  auto activation = ActivationFds();
  if (!activation) {
    log::Debug(fmt::format("failed to listen on activation sockets {}", activation.error()));
    return std::nullopt;
  }
  // The admin socket comes by name, from a socket unit of its own; the others are paired by
  // position and keep their order whether or not it is there.
  std::vector<int> fdList;
  for (size_t i = 0; i < activation->fds.size(); ++i) {
    int fd = activation->fds[i];
    if (activation->names[i] == kAdminSocketName && adminFd_ < 0 &&
        net::IsListeningUnixStream(fd)) {
      adminFd_ = fd;
    } else {
      fdList.push_back(fd);
    }
  }
  const std::vector<int>* fds = &fdList;
  if (adminFd_ >= 0) {
    if (std::string bound = BoundPath(adminFd_); !bound.empty()) handedOverFiles_.insert(bound);
  }
  for (int fd : *fds) {
    if (std::string bound = BoundPath(fd); !bound.empty()) handedOverFiles_.insert(bound);
  }
  if (!IsRunningSystemd(systemdDir_)) {
    for (int fd : *fds) ::close(fd);
    if (adminFd_ >= 0) ::close(adminFd_);
    adminFd_ = -1;
    log::Debug("running on non-systemd booted OS");
    return std::nullopt;
  }
  // A descriptor that is not a listening Unix stream socket leaves an empty place.
  std::vector<int> places;
  for (int fd : *fds) {
    if (net::IsListeningUnixStream(fd)) {
      places.push_back(fd);
    } else {
      ::close(fd);
      places.push_back(-1);
    }
  }
  if (places.size() != paths.size()) {
    log::Debug(fmt::format("activation sockets and paths mismatch. paths [{}]: listeners: {}",
                           fmt::join(paths, " "), PlacesText(places, paths)));
    // The unmatched handed-over sockets are closed rather than kept open unused.
    for (int fd : places) {
      if (fd >= 0) ::close(fd);
    }
    return std::nullopt;
  }
  std::map<std::string, std::unique_ptr<net::Listener>> taken;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (places[i] >= 0) boundFiles_[paths[i]] = BoundPath(places[i]);
    taken[paths[i]] = places[i] < 0 ? nullptr : net::Listener::FromFd(places[i], paths[i]);
  }
  return taken;
}

Result<SocketSet::Listeners> SocketSet::Acquire(const std::string& modulePath,
                                                const std::string& ftpPath) {
  const std::vector<std::string> paths = {modulePath, ftpPath};
  // Own sockets of paths no longer configured go. A handed-over socket stays open unused: the
  // socket unit holds it anyway, and a later generation may ask for its path again.
  std::erase_if(listeners_, [&](auto& entry) {
    if (std::find(paths.begin(), paths.end(), entry.first) != paths.end()) return false;
    if (entry.second && !entry.second->owned()) return false;
    if (entry.second) entry.second->Close();
    return true;
  });
  if (!activationTaken_) {
    if (auto taken = takeActivation(paths)) listeners_ = std::move(*taken);
  }

  std::vector<net::Listener*> held;
  for (const std::string& path : paths) {
    auto it = listeners_.find(path);
    if (it == listeners_.end() && !path.empty()) {
      // Replacing the file of a socket that another process (a second daemon started by hand)
      // accepts on would cut that process off from its clients: the start fails instead. The
      // files of sockets handed to this process (that it could not pair) are its own to replace.
      if (!handedOverFiles_.contains(path) && net::IsAccepting(path)) {
        return Fail(ListenError(SystemError(EADDRINUSE, fmt::format("listen unix {}", path))));
      }
      auto created = net::Listener::Create(path, kOwnSocketMode);
      if (!created) return Fail(ListenError(created.error()));
      it = listeners_.emplace(path, std::move(*created)).first;
    }
    held.push_back(it == listeners_.end() ? nullptr : it->second.get());
  }
  // A handed-over module socket may be bound elsewhere than its configured path says.
  auto bound = boundFiles_.find(modulePath);
  std::string moduleFile =
      bound != boundFiles_.end() && !bound->second.empty() ? bound->second : modulePath;
  return Listeners{held[0], held[1], std::move(moduleFile)};
}

Result<net::Listener*> SocketSet::AcquireAdmin(const std::string& path) {
  if (admin_ && admin_->path() == path) return admin_.get();
  if (admin_) admin_->Close();
  admin_.reset();
  if (path.empty()) return nullptr;
  if (adminFd_ >= 0) {
    admin_ = net::Listener::FromFd(std::exchange(adminFd_, -1), path);
    return admin_.get();
  }
  if (!handedOverFiles_.contains(path) && net::IsAccepting(path)) {
    return Fail(ListenError(SystemError(EADDRINUSE, fmt::format("listen unix {}", path))));
  }
  // Its default lies in a directory of its own under /run, which nothing else creates.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  auto created = net::Listener::Create(path, kOwnSocketMode);
  if (!created) return Fail(ListenError(created.error()));
  admin_ = std::move(*created);
  return admin_.get();
}

Result<net::HostPort> ParseMetricsListen(std::string_view hostPort) {
  auto addr = net::SplitHostPort(hostPort);
  if (!addr) return Fail(addr.error());
  // The metrics are served to whoever connects: only this machine may.
  if (!net::IsLoopbackHost(addr->host)) {
    return Fail(Errorf("address {:?} is not a loopback address", std::string(hostPort)));
  }
  return addr;
}

Result<net::Listener*> SocketSet::AcquireMetrics(const std::string& hostPort) {
  if (metrics_ && metricsAddress_ == hostPort) return metrics_.get();
  if (metrics_) metrics_->Close();
  metrics_.reset();
  metricsAddress_.clear();
  if (hostPort.empty()) return nullptr;
  auto addr = ParseMetricsListen(hostPort);
  if (!addr) return Fail(addr.error());
  auto listener = net::ListenTcp(*addr);
  if (!listener) return Fail(listener.error());
  metrics_ = std::move(*listener);
  metricsAddress_ = hostPort;
  return metrics_.get();
}

Status ModifyDovecotSocket(const std::string& path, const std::string& group_name) {
  struct group buf_group {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(group_name.c_str(), &buf_group, buf.data(), buf.size(), &found) != 0 || !found) {
    return Ok();
  }
  int rc;
  do {
    rc = ::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail(Wrap(SystemError(errno, "chown " + path),
                     fmt::format("failed to set '{}' group for sock '{}'", group_name, path)));
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Wrap(SystemError(errno, "stat " + path),
                     fmt::format("failed to get file info for sock '{}'", path)));
  }
  if (::chmod(path.c_str(), (st.st_mode & 0777) | 0060) != 0) {
    return Fail(Wrap(SystemError(errno, "chmod " + path),
                     fmt::format("failed to set group perms for sock '{}'", path)));
  }
  return Ok();
}

}  // namespace qv::agent
