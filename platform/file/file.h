// Whole-file reading for small files (configuration, keys, identities, records, /proc entries).
// A read that fails part-way is an error, never a shorter text, unless the caller asks for the
// text read so far. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "platform/error/result.h"

namespace qv::file {

struct ReadOptions {
  // What the messages call the file; empty: the path as given.
  std::string name;
  // More bytes than this fail the read.
  size_t maxBytes = std::numeric_limits<size_t>::max();
  // Wipe the buffers the bytes went through before they are dropped (for secrets).
  bool wipe = false;
  // A failed read ends the text instead of failing: only for files whose readers are to use
  // whatever could be read (host facts), never for configuration, keys or records.
  bool endAtReadError = false;
};

// The bytes of the file at `path`, opened close-on-exec and never as a controlling terminal.
// Errors: "open NAME: …" and "read NAME: …" (system errors with their errno), "NAME is larger
// than N bytes".
Result<std::string> ReadAll(const std::string& path, const ReadOptions& opts = {});
// The same for `path` relative to the open directory `dirFd` (openat).
Result<std::string> ReadAllAt(int dirFd, const std::string& path, const ReadOptions& opts = {});
// The bytes of the open descriptor `fd` up to its end (NAME "descriptor" unless the options name
// it); the descriptor stays open. One that would block (EAGAIN) fails like any read.
Result<std::string> ReadAllFrom(int fd, const ReadOptions& opts = {});

}  // namespace qv::file
