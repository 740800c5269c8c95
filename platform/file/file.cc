#include "platform/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::file {

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError(errno, "read " + std::string(name)));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(errno, "open " + path));
  Result<std::string> content = ReadAll(fd, path);
  ::close(fd);
  return content;
}

}  // namespace qv::file
