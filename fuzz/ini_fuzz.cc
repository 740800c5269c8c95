// Arbitrary bytes as a configuration file: parsing and every typed accessor must never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ini/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = qv::ini::IniFile::Parse(text);
  if (!file) return 0;
  for (std::string_view key : {"log", "rbl", "socket", "USER_LOCK_ATTEMPTS", "send_stats", "a"}) {
    (void)file->String(key, "default");
    (void)file->Int64(key, 5);
    (void)file->Bool(key, true);
    (void)file->Strings(key);
  }
  // What the configuration check reads: every key with its line, and the unread ones.
  for (const std::string& key : file->Keys()) (void)file->OriginOf(key);
  for (const auto& unread : file->Unread()) (void)unread.origin.line;
  // The value parsers on the raw bytes too.
  (void)qv::ini::ParseInt(text);
  (void)qv::ini::SplitList(text);
  return 0;
}
