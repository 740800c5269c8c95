// Whole-file reading that reports every failure: the open, and any read, whether it fails at once
// (a directory) or part-way. A failed read never yields the bytes read before it.
// Stateless; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/result.h"

namespace qv::file {

// The content of the file at `path`. Errors: "open %s: %v" when it cannot be opened, "read %s: %v"
// when a read fails, both with the system's errno.
Result<std::string> ReadFile(const std::string& path);

// The bytes of `fd` up to its end; `name` names it in the error "read %s: %v". The descriptor
// stays open; a descriptor that would block (EAGAIN) is a read error like any other.
Result<std::string> ReadAll(int fd, std::string_view name);

}  // namespace qv::file
