#include "agent/socket.h"

#include <grp.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/log/log.h"

namespace qv::agent {
namespace {

// The handed-over places: a listener per descriptor, or null where a descriptor is not a
// listening Unix stream socket. The environment variables are consumed whatever happens.
Result<std::vector<int>> ActivationFds() {
  int n = sd_listen_fds(1);
  if (n < 0) return Fail(SystemError(-n, "listen fds"));
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(SD_LISTEN_FDS_START + i);
  return fds;
}

std::string PlacesText(const std::vector<std::unique_ptr<net::Listener>>& places) {
  std::string out = "[";
  for (size_t i = 0; i < places.size(); ++i) {
    if (i) out += " ";
    out += places[i] ? places[i]->Text() : "<nil>";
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
  ListenerTable table;
  auto fds = ActivationFds();
  if (!fds) {
    log::Debug(fmt::format("failed to listen on activation sockets {}", fds.error()));
  } else if (!IsRunningSystemd(systemd_dir)) {
    for (int fd : *fds) ::close(fd);
    log::Debug("running on non-systemd booted OS");
  } else {
    std::vector<std::unique_ptr<net::Listener>> places;
    for (size_t i = 0; i < fds->size(); ++i) {
      int fd = (*fds)[i];
      if (net::IsListeningUnixStream(fd)) {
        places.push_back(net::Listener::FromFd(fd, i < paths.size() ? paths[i] : ""));
      } else {
        ::close(fd);
        places.push_back(nullptr);
      }
    }
    if (places.size() == paths.size()) {
      for (size_t i = 0; i < paths.size(); ++i) table[paths[i]] = std::move(places[i]);
      return table;
    }
    log::Debug(fmt::format("activation sockets and paths mismatch. paths [{}]: listeners: {}",
                           fmt::join(paths, " "), PlacesText(places)));
    // The unmatched handed-over sockets are closed here rather than kept open unused.
  }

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
