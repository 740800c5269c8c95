/*
 * Reads a whole file or descriptor into a string through one loop that the three entry points
 * share. ReadAll hands AT_FDCWD to ReadAllAt, which opens the file and closes it again before
 * returning; ReadAllFrom leaves its descriptor to the caller. A failure comes back as a Result
 * whose text carries the display name.
 */
#include "platform/file/file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace qv::file {
namespace {

void Wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

Result<std::string> ReadFd(int fd, const std::string& name, const ReadOptions& opts) {
  std::string out;
  char buf[4096];
  Result<std::string> result = [&]() -> Result<std::string> {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && opts.endAtReadError) return std::move(out);
      if (n < 0) {
        // Building the message could change errno.
        int err = errno;
        return Fail(SystemError(err, "read " + name));
      }
      if (n == 0) return std::move(out);
      // Subtracting cannot wrap, because out never holds more than maxBytes. With a limit of 9999
      // and 8192 bytes held, 1807 more fit, so a read of 1808 fails.
      if (static_cast<size_t>(n) > opts.maxBytes - out.size()) {
        return Fail(Errorf("{} is larger than {} bytes", name, opts.maxBytes));
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }();
  if (opts.wipe) {
    explicit_bzero(buf, sizeof buf);
    if (!result) Wipe(out);
  }
  return result;
}

}  // namespace

Result<std::string> ReadAllFrom(int fd, const ReadOptions& opts) {
  return ReadFd(fd, opts.name.empty() ? std::string("descriptor") : opts.name, opts);
}

Result<std::string> ReadAllAt(int dirFd, const std::string& path, const ReadOptions& opts) {
  const std::string& name = opts.name.empty() ? path : opts.name;
  int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    return Fail(SystemError(err, "open " + name));
  }
  Result<std::string> read = ReadFd(fd, name, opts);
  ::close(fd);
  return read;
}

Result<std::string> ReadAll(const std::string& path, const ReadOptions& opts) {
  return ReadAllAt(AT_FDCWD, path, opts);
}

}  // namespace qv::file
