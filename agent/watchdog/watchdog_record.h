// FailureWatchdogRecord: the times of the daemon's recent failures, as kept in the watchdog
// file between runs. A plain value; ReadFromFile and DumpToFile may run from any thread, and
// a reader never sees a half-written file.
//
// File format (MessagePack): a map whose entry "timestamps" is an array of integers. Reading is
// lenient: any map, other entries skipped whatever they hold, integers of any width that fit
// int64; a file of zero bytes is an empty record. Writing always produces the one canonical
// form: 0x81, the key, the array header by count, each stamp in its shortest signed form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"

namespace qv::agent {

struct FailureWatchdogRecord {
  // Nanoseconds since the Unix epoch, oldest first.
  std::vector<int64_t> Timestamps;

  // Replaces the record with the file's content; on error the record is left as it was. A
  // missing file gives an error with errno ENOENT.
  Status ReadFromFile(const std::string& path);

  // Replaces the file's whole content with the record. The new content is written to a
  // temporary file beside it and renamed over it, so a crash leaves the old or the new file. A
  // new file gets mode 0644 (less the umask); an existing file keeps its mode. The directory
  // is not created.
  Status DumpToFile(const std::string& path) const;

  static Result<FailureWatchdogRecord> Decode(std::string_view data);
  std::string Encode() const;

  bool operator==(const FailureWatchdogRecord&) const = default;
};

}  // namespace qv::agent
