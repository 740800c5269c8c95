/*
 * Reads small files and open descriptors whole, into a plain string or a wiping Secret. The path
 * readers open through OpenRegular, which accepts only regular files, then hand the descriptor and
 * a copy of the options carrying the display name to the descriptor readers. Those run one shared
 * loop, gather, which enforces the size cap. Failures come back as a Result, and no state outlives
 * a call.
 */
#include "platform/file/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::file {
namespace {

// Returns a reference to one of its arguments, so both must outlive the use of the result.
const std::string& nameOf(const std::string& path, const ReadOptions& opts) {
  return opts.name.empty() ? path : opts.name;
}

// Appends the bytes of `fd` to `out` up to the end; the read buffer is wiped with `wipe`.
template <typename Text>
Status gather(int fd, const std::string& name, const ReadOptions& opts, Text& out) {
  char buf[4096];
  Status status = [&]() -> Status {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && opts.endAtReadError) return Ok();
      if (n < 0) {
        // Kept before the message is built, since the string work may change errno.
        int err = errno;
        return Fail(SystemError(err, "read " + name));
      }
      if (n == 0) return Ok();
      // `out` never exceeds maxBytes here, so the subtraction cannot wrap. With maxBytes 9999 and
      // reads of 4096, 4096 and 1808 bytes, 8192 are held and 1807 remain, so the third read
      // fails; exactly maxBytes passes.
      if (static_cast<size_t>(n) > opts.maxBytes - out.size()) {
        return Fail(Errorf("{} is larger than {} bytes", name, opts.maxBytes));
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }();
  // The loop sits in a lambda so that each of its returns passes this wipe.
  if (opts.wipe) OPENSSL_cleanse(buf, sizeof buf);
  return status;
}

std::string descriptorName(const ReadOptions& opts) {
  return opts.name.empty() ? std::string("descriptor") : opts.name;
}

}  // namespace

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> OpenRegular(int dirFd, const std::string& path, const ReadOptions& opts) {
  const std::string& name = nameOf(path, opts);
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (opts.followSymlink ? 0 : O_NOFOLLOW);
  int fd = ::openat(dirFd, path.c_str(), flags);
  if (fd < 0) {
    int err = errno;
    return Fail(SystemError(err, "open " + name));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(SystemError(err, "stat " + name));
  }
  // From here the descriptor has an owner, so the return below closes it.
  OpenFile file(fd, st);
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", name));
  return file;
}

Result<std::string> ReadAllFrom(int fd, const ReadOptions& opts) {
  std::string name = descriptorName(opts);
  if (!opts.wipe) {
    std::string out;
    if (Status s = gather(fd, name, opts, out); !s) return Fail(s.error());
    return out;
  }
  // Gathered in a Secret, so that no buffer freed while it grows keeps the bytes, and handed
  // over in one copy of the exact size.
  Secret out;
  if (Status s = gather(fd, name, opts, out); !s) return Fail(s.error());
  return std::string(out.data(), out.size());
}

Result<Secret> ReadSecretFrom(int fd, const ReadOptions& opts) {
  ReadOptions wiping = opts;
  wiping.wipe = true;
  Secret out;
  if (Status s = gather(fd, descriptorName(opts), wiping, out); !s) return Fail(s.error());
  return out;
}

Result<std::string> ReadAllAt(int dirFd, const std::string& path, const ReadOptions& opts) {
  Result<OpenFile> file = OpenRegular(dirFd, path, opts);
  if (!file) return Fail(file.error());
  ReadOptions named = opts;
  named.name = nameOf(path, opts);
  // Only borrows the descriptor; `file` closes it once the text is built.
  return ReadAllFrom(file->fd(), named);
}

Result<std::string> ReadAll(const std::string& path, const ReadOptions& opts) {
  return ReadAllAt(AT_FDCWD, path, opts);
}

Result<Secret> ReadSecret(const std::string& path, const ReadOptions& opts) {
  Result<OpenFile> file = OpenRegular(AT_FDCWD, path, opts);
  if (!file) return Fail(file.error());
  ReadOptions named = opts;
  named.name = nameOf(path, opts);
  return ReadSecretFrom(file->fd(), named);
}

}  // namespace qv::file
