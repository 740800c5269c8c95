// LockKind: the three lock kinds of the lock database (user, IP, user+IP) as one table of rows:
// each kind's bit, settings, store key, the requests it reads and counts, its file whitelist and
// its error contexts. The lock database walks the rows to check and record locks. Constant data,
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/store/record.h"

namespace qv::agent {

// The file whitelist that keeps a lock kind from being reported.
enum class ListFile { kNone, kUsers, kUserIPs };

struct LockKind {
  std::string_view name;  // for admins and the log, as "user lock"
  int bit;                // the kind's bit in the lock bits of CheckLock
  const LockConfig& (*settings)(const Config&);
  std::string (*key)(const Config&, std::string_view ip, std::string_view user);
  bool (*checked)(std::string_view ip, std::string_view user);   // whether CheckLock reads it
  bool (*recorded)(std::string_view ip, std::string_view user);  // whether failures count on it
  ListFile whitelist;
  std::string_view readContext;    // CheckLock's context of a read error
  std::string_view recordContext;  // WriteAttempts' context of an error
};

namespace lock_kind_detail {
inline bool Always(std::string_view, std::string_view) { return true; }
inline bool HasIP(std::string_view ip, std::string_view) { return !ip.empty(); }
inline bool HasUser(std::string_view, std::string_view user) { return !user.empty(); }
inline bool HasPair(std::string_view ip, std::string_view user) {
  return !ip.empty() && !user.empty();
}
// The loopback address is never counted: a local front end would lock itself out.
inline bool CountedIP(std::string_view ip, std::string_view) {
  return !ip.empty() && ip != "127.0.0.1";
}
inline std::string UserLockKey(const Config&, std::string_view, std::string_view user) {
  return UserKey(user);
}
// The IP lock counts IPv6 addresses per network when IP_LOCK_IPV6_PREFIX is set; the other
// kinds keep whole addresses.
inline std::string IPLockKey(const Config& c, std::string_view ip, std::string_view) {
  return IPKey(IPLockAddress(ip, c.IPLockIPv6Prefix));
}
inline std::string UserIPLockKey(const Config&, std::string_view ip, std::string_view user) {
  return UserIPKey(ip, user);
}
inline const LockConfig& UserLockOf(const Config& c) { return c.UserLock; }
inline const LockConfig& IPLockOf(const Config& c) { return c.IPLock; }
inline const LockConfig& UserIPLockOf(const Config& c) { return c.UserIPLock; }
}  // namespace lock_kind_detail

// In the order of their bits.
inline constexpr std::array<LockKind, 3> kLockKinds = {{
    {"user lock", 1, &lock_kind_detail::UserLockOf, &lock_kind_detail::UserLockKey,
     &lock_kind_detail::Always, &lock_kind_detail::HasUser, ListFile::kUsers, "read user record",
     "USER_LOCK"},
    {"IP lock", 2, &lock_kind_detail::IPLockOf, &lock_kind_detail::IPLockKey,
     &lock_kind_detail::HasIP, &lock_kind_detail::CountedIP, ListFile::kNone, "read ip record",
     "IP_LOCK"},
    {"user-IP lock", 4, &lock_kind_detail::UserIPLockOf, &lock_kind_detail::UserIPLockKey,
     &lock_kind_detail::HasIP, &lock_kind_detail::HasPair, ListFile::kUserIPs,
     "read user/ip record", "USER_IP_LOCK"},
}};

inline constexpr size_t kLockKindCount = kLockKinds.size();

inline constexpr const LockKind &kUserLock = kLockKinds[0], &kIPLock = kLockKinds[1],
                                &kUserIPLock = kLockKinds[2];
inline constexpr int kUserLockBit = kUserLock.bit, kIPLockBit = kIPLock.bit,
                     kUserIPLockBit = kUserIPLock.bit;

}  // namespace qv::agent
