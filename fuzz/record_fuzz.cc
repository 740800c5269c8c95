// Stored keys and values of the lock database: a key that parses is the key its parts make;
// decoding arbitrary bytes never crashes, a decoded record
// re-encodes within its size bound to bytes that decode to the same record, and the
// allocation-free view decodes exactly what the record decodes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/store/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string user = qv::agent::KeyUserName(input);
  if (user.find('/') != std::string::npos || user.ends_with("|SUCCESS")) std::abort();
  // A key that parses is the key its parts make.
  if (auto key = qv::agent::ParseKey(input)) {
    std::string made;
    switch (key->kind) {
      case qv::agent::KeyKind::kUser:
        made = qv::agent::UserKey(key->user);
        break;
      case qv::agent::KeyKind::kIP:
        made = qv::agent::IPKey(key->ip);
        break;
      case qv::agent::KeyKind::kUserIP:
        made = qv::agent::UserIPKey(key->ip, key->user);
        break;
      case qv::agent::KeyKind::kAutowhitelist:
        made = qv::agent::AutowhitelistKey(key->ip, key->user);
        break;
    }
    if (made != input) std::abort();
  }

  qv::agent::Record r;
  qv::agent::RecordView view;
  bool ok = static_cast<bool>(r.Unmarshal(input));
  if (ok != static_cast<bool>(view.Unmarshal(input))) std::abort();
  if (!ok) return 0;
  qv::agent::Record fromView;
  fromView.LockExpireAt = view.LockExpireAt;
  fromView.EvictedUntil = view.EvictedUntil;
  fromView.Attempts.emplace();
  for (const auto& [text, at] : view.Attempts)
    fromView.Attempts->insert_or_assign(std::string(text), at);
  if (!(fromView == r)) std::abort();
  std::string enc = r.Marshal();
  if (enc.size() > r.Msgsize()) std::abort();
  qv::agent::Record back;
  if (!back.Unmarshal(enc)) std::abort();
  if (!(back == r)) std::abort();
  if (back.Marshal() != enc) std::abort();
  return 0;
}
