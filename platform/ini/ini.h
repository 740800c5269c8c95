// IniFile: the default section of an INI file with typed, defaulting accessors. Keys before the
// first section header or under "[DEFAULT]" are read; other sections are skipped but their keys
// are remembered (Unread), so that a check can name them. A file may be followed by drop-ins
// that override it (LoadWithDropIns). Immutable once parsed; safe to share between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"

namespace qv::ini {

class IniFile {
 public:
  // Where a key was written: the file ("" for parsed text) and its line, counted from 1.
  struct Origin {
    std::string file;
    int line = 0;
  };
  // A key under a section other than the default one.
  struct UnreadKey {
    std::string key;
    std::string section;
    Origin origin;
  };

  // Parses file content; errors: "key-value delimiter not found: %s", "unclosed section: %s".
  static Result<IniFile> Parse(std::string_view content, std::string_view file = "");
  // Reads and parses the file; an open or read error is returned as the system's error text.
  // Only a regular file of at most 1 MiB is read (a FIFO or device fails at once).
  static Result<IniFile> Load(const std::string& path);
  // Reads `path`, then the drop-ins: the files "*.ini" of the directory `path` + ".d" in the
  // byte order of their names. Each file is parsed on its own, beginning in the default
  // section; a key that a later file sets replaces the earlier value. A missing directory
  // means no drop-ins; a directory or drop-in that cannot be read fails like the main file,
  // and a drop-in's syntax error is prefixed with its path.
  static Result<IniFile> LoadWithDropIns(const std::string& path);

  // The raw value, nullopt when the key is absent.
  std::optional<std::string> Get(std::string_view key) const;
  // The value, or `def` when the key is missing or its value is empty.
  std::string String(std::string_view key, std::string_view def) const;
  // Integer in the forms of ParseInt; `def` when missing, empty or not parsable.
  int64_t Int64(std::string_view key, int64_t def) const;
  bool Bool(std::string_view key, bool def) const;
  // Split at ",", "\," keeps a comma, items trimmed; an empty value gives an empty list.
  std::vector<std::string> Strings(std::string_view key) const;

  // The keys of the default section in byte order, and the line that set each one's value.
  std::vector<std::string> Keys() const;
  Origin OriginOf(std::string_view key) const;
  // Keys under other sections, in the order of the files and lines.
  const std::vector<UnreadKey>& Unread() const { return unread_; }

 private:
  struct Value {
    std::string text;
    Origin origin;
  };
  std::map<std::string, Value, std::less<>> values_;
  std::vector<UnreadKey> unread_;
};

// Optional sign, then decimal digits, "0x" hexadecimal, "0o" or a leading "0" octal, "0b"
// binary; "_" may separate digits after a base prefix or between decimal digits. Must fit in
// a signed 64-bit integer.
std::optional<int64_t> ParseInt(std::string_view s);
std::optional<bool> ParseBool(std::string_view s);
std::vector<std::string> SplitList(std::string_view s);

}  // namespace qv::ini
