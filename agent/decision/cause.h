// Causes: why a log-in can be refused — the three lock kinds of the lock database and the DNS
// blocklist — as one table. The lock database walks its lock rows to check and record locks;
// the decision walks all four to choose and word a refusal. Constant data, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/store/record.h"

namespace qv::agent {

enum class CauseId { kUserLock, kIPLock, kUserIPLock, kBlocklist };

// The file whitelist that keeps a lock kind from being reported.
enum class ListFile { kNone, kUsers, kUserIPs };

struct Cause {
  CauseId id;
  std::string_view name;  // for admins, as "user lock"
  // The refusal message; {user} stands for the user name, {ip} for the client address.
  std::string_view message;

  // Lock kinds only (null or empty for the blocklist):
  int bit;  // the kind's bit in the lock bits of CheckLock
  const LockConfig& (*settings)(const Config&);
  std::string (*key)(std::string_view ip, std::string_view user);
  bool (*checked)(std::string_view ip, std::string_view user);   // whether CheckLock reads it
  bool (*recorded)(std::string_view ip, std::string_view user);  // whether failures count on it
  ListFile whitelist;
  std::string_view readContext;    // CheckLock's context of a read error
  std::string_view recordContext;  // WriteAttempts' context of an error

  bool IsLock() const { return bit != 0; }
};

namespace cause_detail {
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
inline std::string UserOnlyKey(std::string_view, std::string_view user) { return UserKey(user); }
inline std::string IPOnlyKey(std::string_view ip, std::string_view) { return IPKey(ip); }
inline const LockConfig& UserLockOf(const Config& c) { return c.UserLock; }
inline const LockConfig& IPLockOf(const Config& c) { return c.IPLock; }
inline const LockConfig& UserIPLockOf(const Config& c) { return c.UserIPLock; }
}  // namespace cause_detail

// In CauseId order; the lock kinds first, in the order of their bits.
inline constexpr std::array<Cause, 4> kCauses = {{
    {CauseId::kUserLock, "user lock",
     "[QVN_UL] The account {user} has been temporarily locked by Zentrok PAM({ip})", 1,
     &cause_detail::UserLockOf, &cause_detail::UserOnlyKey, &cause_detail::Always,
     &cause_detail::HasUser, ListFile::kUsers, "read user record", "USER_LOCK"},
    {CauseId::kIPLock, "IP lock", "[QVN_IPL] The IP {ip} has been locked by Zentrok PAM", 2,
     &cause_detail::IPLockOf, &cause_detail::IPOnlyKey, &cause_detail::HasIP,
     &cause_detail::CountedIP, ListFile::kNone, "read ip record", "IP_LOCK"},
    {CauseId::kUserIPLock, "user-IP lock",
     "[QVN_IPUL] The account {user} has been locked for the attacker IP {ip}", 4,
     &cause_detail::UserIPLockOf, &UserIPKey, &cause_detail::HasIP, &cause_detail::HasPair,
     ListFile::kUserIPs, "read user/ip record", "USER_IP_LOCK"},
    {CauseId::kBlocklist,
     "blocklist",
     "[QVN_RBL] The IP {ip} has been locked due to Zentrok RBL",
     0,
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     ListFile::kNone,
     {},
     {}},
}};

inline constexpr size_t kLockKindCount = 3;

// The store key of a lock kind for a request: the IP lock counts IPv6 addresses per network
// when IP_LOCK_IPV6_PREFIX is set; every other kind keeps whole addresses.
inline std::string LockKey(const Cause& kind, const Config& cfg, std::string_view ip,
                           std::string_view user) {
  if (kind.id == CauseId::kIPLock) return kind.key(IPLockAddress(ip, cfg.IPLockIPv6Prefix), user);
  return kind.key(ip, user);
}

// The lock kinds: the first rows of kCauses.
inline constexpr std::span<const Cause> LockKinds() {
  return std::span<const Cause>(kCauses.data(), kLockKindCount);
}

inline constexpr const Cause& CauseOf(CauseId id) { return kCauses[static_cast<size_t>(id)]; }

// The cause's message filled with `user` and `ip`.
std::string CauseMessage(const Cause& cause, std::string_view user, std::string_view ip);

}  // namespace qv::agent
