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

#include "agent/config.h"
#include "platform/error/result.h"

namespace qv::agent {

// The most attempts a record keeps. No lock kind counts more than 100 (the configuration's
// bound), and a record keeps at least as many as its kind counts, so bounding never delays a lock.
inline constexpr size_t kMaxAttemptsKept = 100;

struct Record {
  // End of the key's lock in Unix seconds, 0 for none. The lock is in force while the current
  // second is <= LockExpireAt.
  int64_t LockExpireAt = 0;
  // Attempt text -> the Unix second after which the attempt no longer counts. Absent and empty
  // mean the same.
  std::optional<std::map<std::string, int64_t>> Attempts;
  // 0 for a record that holds every attempt that still counts. Once attempts had to be evicted,
  // the latest second any of them counts to: until then (and while a lock runs) the record may
  // have forgotten texts, so re-sent texts and locks are prolonged instead of kept.
  int64_t EvictedUntil = 0;

  // The encoding: map{"e": LockExpireAt, "a": map{text: second}} in the shortest signed forms,
  // with a third entry "o": EvictedUntil only when that is set (readers skip unknown keys).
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
  // True for a record that carries no information (no lock, no attempts, nothing evicted).
  bool IsEmpty() const { return LockExpireAt == 0 && !HasAttempts() && EvictedUntil == 0; }
  // A summary for log lines that names no attempt text (texts are password digests):
  // "lock=1700000300 attempts=2 until=1700000100..1700000290".
  std::string Summary() const;

  // Equal when the lock, the attempts and the eviction mark are equal; an absent table equals
  // an empty one.
  friend bool operator==(const Record& a, const Record& b);
};

// Records one failed `attempt` at `now` under `settings`: drops what stopped counting, adds the
// text (a text that still counts keeps its second), keeps at most max(keep, settings.Attempts)
// attempts by evicting those that stop counting first, and starts a lock once enough count.
// True when the record changed.
bool AddAttempt(Record& r, std::string_view attempt, int64_t now, const LockConfig& settings,
                size_t keep = kMaxAttemptsKept);

// Drops the attempts that stopped counting before `now`, an ended lock and an eviction mark that
// no longer matters, then evicts down to `keep` attempts. True when the record changed.
bool ExpireRecord(Record& r, int64_t now, size_t keep = kMaxAttemptsKept);

// A decoded record whose attempt texts point into the encoded bytes, for walks that mostly
// only look: decoding allocates nothing once the vector has grown. Attempts are in stored order;
// when a text occurs twice the later entry is the one a Record keeps.
struct RecordView {
  int64_t LockExpireAt = 0;
  int64_t EvictedUntil = 0;
  std::vector<std::pair<std::string_view, int64_t>> Attempts;

  // Decodes `b` as Record::Unmarshal does, starting from an empty view. `b` must outlive the
  // view's texts. Bytes in the exact form Marshal writes are read by a shortcut that checks
  // only that form; every other input takes the general rules. Inline, so that a walk that
  // only tests the outcome builds no Status.
  Status Unmarshal(std::string_view b) {
    if (readMarshalled(b)) return Ok();
    return decode(b);
  }

 private:
  // The shortcut: true when `b` is in Marshal's form and the view has been read from it.
  bool readMarshalled(std::string_view b);
  // The general rules, starting from an empty view.
  Status decode(std::string_view b);
};

// The form in which a user name enters keys. Names that contain "/" or "|", that are address
// texts, or that begin with "~" become "~" followed by the name in lower-case hexadecimal; every
// other name is used unchanged. The mapping is one-to-one, and no result contains "/", ends in
// "|SUCCESS" or is an address text.
std::string KeyUserName(std::string_view user);

std::string UserKey(std::string_view user);
std::string IPKey(std::string_view ip);
// The address whose IP lock `ip` counts for: with `ipv6Prefix` 1 to 128, an IPv6 address
// becomes its network of that length in the standard text form (2001:db8:: for a /64; never
// with a "/"); IPv4 addresses (also IPv4-mapped ones), other texts and a prefix of 0 leave
// `ip` as it is.
std::string IPLockAddress(std::string_view ip, int64_t ipv6Prefix);
// ip + "/" + user
std::string UserIPKey(std::string_view ip, std::string_view user);
// ip + "/" + user + "|SUCCESS"
std::string AutowhitelistKey(std::string_view ip, std::string_view user);

// The kinds of keys, told apart by their form.
enum class KeyKind { kUser, kIP, kUserIP, kAutowhitelist };
inline constexpr size_t kKeyKindCount = 4;

// What a stored key stands for: its kind, and the address and user name (decoded from the key
// form) that it carries.
struct ParsedKey {
  KeyKind kind = KeyKind::kUser;
  std::string ip;
  std::string user;
};

// The inverse of the four key functions; nullopt for a key none of them makes (an encoded
// user name that is not valid hexadecimal, an empty part).
std::optional<ParsedKey> ParseKey(std::string_view key);

}  // namespace qv::agent
