// Whole-file reading for small files (configuration, keys, identities, records, /proc entries).
// A file is opened without blocking and must be a regular file, so a FIFO, a device or a
// directory never holds or floods the reader; it is read up to a size cap. A read that fails
// part-way is an error, never a shorter text, unless the caller asks for the text read so far.
// Stateless and thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>

#include "platform/error/result.h"
#include "platform/file/secret.h"

namespace qv::file {

// Small files: larger ones are not what these readers are for.
inline constexpr size_t kDefaultMaxBytes = 16 << 20;

struct ReadOptions {
  // What the messages call the file; empty: the path as given.
  std::string name;
  // More bytes than this fail the read.
  size_t maxBytes = kDefaultMaxBytes;
  // Wipe the buffers the bytes went through before they are dropped (for secrets).
  bool wipe = false;
  // A failed read ends the text instead of failing: only for files whose readers are to use
  // whatever could be read (host facts), never for configuration, keys or records.
  bool endAtReadError = false;
  // Off: a final symlink fails the open (a file whose owner and mode are checked).
  bool followSymlink = true;
};

// A regular file open for reading, with what fstat said of it once open. Closes its descriptor.
class OpenFile {
 public:
  OpenFile(int fd, const struct stat& st) : fd_(fd), stat_(st) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), stat_(o.stat_) {}
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  const struct stat& Stat() const { return stat_; }

 private:
  int fd_;
  struct stat stat_;
};

// Opens `path` (relative to the directory `dirFd`, or AT_FDCWD) read-only, close-on-exec, never
// as a controlling terminal and without blocking. Errors: "open NAME: …" (with the errno),
// "NAME is not a regular file".
Result<OpenFile> OpenRegular(int dirFd, const std::string& path, const ReadOptions& opts = {});

// The bytes of the regular file at `path`. Errors: those of OpenRegular, "read NAME: …" and
// "NAME is larger than N bytes".
Result<std::string> ReadAll(const std::string& path, const ReadOptions& opts = {});
// The same for `path` relative to the open directory `dirFd` (openat).
Result<std::string> ReadAllAt(int dirFd, const std::string& path, const ReadOptions& opts = {});
// The bytes of the open descriptor `fd` up to its end (NAME "descriptor" unless the options name
// it); the descriptor stays open. One that would block (EAGAIN) fails like any read.
Result<std::string> ReadAllFrom(int fd, const ReadOptions& opts = {});

// A key: every buffer the bytes pass through is wiped (`wipe` is implied).
Result<Secret> ReadSecret(const std::string& path, const ReadOptions& opts = {});
Result<Secret> ReadSecretFrom(int fd, const ReadOptions& opts = {});

}  // namespace qv::file
