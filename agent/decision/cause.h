// Causes: why a log-in can be refused — the three lock kinds of the lock database, the DNS
// blocklist and the fleet's lock of the address — as one table of names and refusal messages. The
// decision walks it to choose and word a refusal. Constant data, safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "agent/store/lock_kind.h"

namespace qv::agent {

enum class CauseId { kUserLock, kIPLock, kUserIPLock, kBlocklist, kFleetIPLock };

struct Cause {
  CauseId id;
  std::string_view name;  // for admins, as "user lock"
  // The refusal message; {user} stands for the user name, {ip} for the client address.
  std::string_view message;
  const LockKind* lock;  // the lock kind it reports, null for the blocklist and the fleet
};

// In CauseId order. A lock kind's cause is named as the kind.
inline constexpr std::array<Cause, 5> kCauses = {{
    {CauseId::kUserLock, kUserLock.name,
     "[QVN_UL] The account {user} has been temporarily locked by Zentrok PAM({ip})", &kUserLock},
    {CauseId::kIPLock, kIPLock.name, "[QVN_IPL] The IP {ip} has been locked by Zentrok PAM",
     &kIPLock},
    {CauseId::kUserIPLock, kUserIPLock.name,
     "[QVN_IPUL] The account {user} has been locked for the attacker IP {ip}", &kUserIPLock},
    {CauseId::kBlocklist, "blocklist", "[QVN_RBL] The IP {ip} has been locked due to Zentrok RBL",
     nullptr},
    {CauseId::kFleetIPLock, "fleet IP lock",
     "[QVN_FIL] The IP {ip} has been locked across the fleet by Zentrok PAM", nullptr},
}};
inline constexpr size_t kCauseCount = kCauses.size();

inline constexpr const Cause& CauseOf(CauseId id) { return kCauses[static_cast<size_t>(id)]; }

// The cause's message filled with `user` and `ip`.
std::string CauseMessage(const Cause& cause, std::string_view user, std::string_view ip);

}  // namespace qv::agent
