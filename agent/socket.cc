#include "agent/socket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/log/log.h"

namespace qv::agent {
namespace {

// The systemd hand-over of this process: taken by the first generation, and kept open when it
// was paired with the configured paths, so that later generations with the same paths serve the
// same sockets instead of replacing the socket unit's files with their own (which would leave
// the socket unit's sockets unreachable once the daemon exits).
struct Activation {
  bool taken = false;
  std::vector<int> fds;            // the paired descriptors, close-on-exec, never closed
  std::vector<std::string> paths;  // the paths they were paired with
};

Activation& ProcessActivation() {
  static Activation activation;
  return activation;
}

// Listeners on copies of the kept descriptors, so each generation closes only its own.
ListenerTable ListenersFromActivation(const Activation& act) {
  ListenerTable table;
  for (size_t i = 0; i < act.paths.size(); ++i) {
    table[act.paths[i]] =
        act.fds[i] < 0
            ? nullptr
            : net::Listener::FromFd(::fcntl(act.fds[i], F_DUPFD_CLOEXEC, 3), act.paths[i]);
  }
  return table;
}

// The handed-over descriptors. The environment variables are consumed whatever happens.
Result<std::vector<int>> ActivationFds() {
  int n = sd_listen_fds(1);
  if (n < 0) return Fail(SystemError(-n, "listen fds"));
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(SD_LISTEN_FDS_START + i);
  return fds;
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

}  // namespace

bool IsRunningSystemd(const std::string& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<ListenerTable> GetListeners(const std::vector<std::string>& paths,
                                   const std::string& systemd_dir) {
  Activation& act = ProcessActivation();
  if (act.taken && !act.paths.empty() && act.paths == paths) return ListenersFromActivation(act);
  Result<std::vector<int>> fds = std::vector<int>{};
  if (!act.taken) {
    act.taken = true;
    fds = ActivationFds();
  }
  if (!fds) {
    log::Debug(fmt::format("failed to listen on activation sockets {}", fds.error()));
  } else if (!IsRunningSystemd(systemd_dir)) {
    for (int fd : *fds) ::close(fd);
    log::Debug("running on non-systemd booted OS");
  } else {
    // A descriptor that is not a listening Unix stream socket leaves an empty place.
    std::vector<int> places;
    for (int fd : *fds) {
      if (net::IsListeningUnixStream(fd)) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        places.push_back(fd);
      } else {
        ::close(fd);
        places.push_back(-1);
      }
    }
    if (places.size() == paths.size()) {
      act.fds = std::move(places);
      act.paths = paths;
      return ListenersFromActivation(act);
    }
    log::Debug(fmt::format("activation sockets and paths mismatch. paths [{}]: listeners: {}",
                           fmt::join(paths, " "), PlacesText(places, paths)));
    // The unmatched handed-over sockets are closed rather than kept open unused.
    for (int fd : places) {
      if (fd >= 0) ::close(fd);
    }
  }

  ListenerTable table;
  for (const std::string& path : paths) {
    ::unlink(path.c_str());
    auto l = net::Listener::Listen(path);
    if (!l) return Fail(Wrap(l.error(), "failed to listen on unix domain socket"));
    table[path] = std::move(*l);
  }
  return table;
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

bool shouldLogError(const Error* err) {
  if (err == nullptr || IsEof(*err)) return false;
  return err->message().find("use of closed network connection") == std::string::npos;
}

}  // namespace qv::agent
