// Record: the value stored under every key of the lock database, and the four kinds of keys.
// The MessagePack layout of a record is what the store files hold, so it is fixed byte for byte.
// Records are plain values; the key functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/result.h"

namespace qv::agent {

struct Record {
  // End of the key's lock in Unix seconds, 0 for none. The lock is in force while the current
  // second is <= LockExpireAt.
  int64_t LockExpireAt = 0;
  // Attempt text -> the Unix second after which the attempt no longer counts. Absent and empty
  // mean the same.
  std::optional<std::map<std::string, int64_t>> Attempts;

  // The encoding: map{"e": LockExpireAt, "a": map{text: second}} in the shortest signed forms.
  std::string Marshal() const;
  // Appends the encoding to `b` and returns the extended buffer.
  std::string MarshalMsg(std::string b) const;
  // Decodes a record from `b`; bytes after the map are ignored. Fields whose key does not occur
  // keep their values; keys of other names are skipped.
  Status Unmarshal(std::string_view b);
  // Like Unmarshal, and returns the bytes that follow the encoded map.
  Result<std::string_view> UnmarshalMsg(std::string_view b);
  // An upper bound of the encoded size.
  size_t Msgsize() const;

  bool HasAttempts() const { return Attempts.has_value() && !Attempts->empty(); }
  // True for a record that carries no information (no lock, no attempts).
  bool IsEmpty() const { return LockExpireAt == 0 && !HasAttempts(); }
  // The value's text form for log lines: "{1700000000 map[text:1700000300]}".
  std::string String() const;

  // Equal when the lock and the attempts are equal; an absent table equals an empty one.
  friend bool operator==(const Record& a, const Record& b);
};

// A decoded record whose attempt texts point into the encoded bytes, for walks that mostly
// only look: decoding allocates nothing once the vector has grown. Attempts are in stored order;
// when a text occurs twice the later entry is the one a Record keeps.
struct RecordView {
  int64_t LockExpireAt = 0;
  std::vector<std::pair<std::string_view, int64_t>> Attempts;

  // Decodes `b` as Record::Unmarshal does, starting from an empty view. `b` must outlive the
  // view's texts.
  Status Unmarshal(std::string_view b);
};

// The form in which a user name enters keys. Names that contain "/" or "|", that are address
// texts, or that begin with "~" become "~" followed by the name in lower-case hexadecimal; every
// other name is used unchanged. The mapping is one-to-one, and no result contains "/", ends in
// "|SUCCESS" or is an address text.
std::string KeyUserName(std::string_view user);

std::string UserKey(std::string_view user);
std::string IPKey(std::string_view ip);
// ip + "/" + user
std::string UserIPKey(std::string_view ip, std::string_view user);
// ip + "/" + user + "|SUCCESS"
std::string AutowhitelistKey(std::string_view ip, std::string_view user);

}  // namespace qv::agent
