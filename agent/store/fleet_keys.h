// The store's keys of the fleet: the store epoch, the outbox's last sequence, the outbox
// entries and the fleet record of each address. Each begins with "~" and a character that is not
// a lower-case hex digit, a form that no user, IP, user-IP or autowhitelist key takes (an encoded
// user name is "~" and hex). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "agent/fleet/fleet_record.h"

namespace qv::agent {

inline constexpr std::string_view kEpochKey = "~E";
inline constexpr std::string_view kSequenceKey = "~S";
inline constexpr std::string_view kOutboxPrefix = "~O/";
inline constexpr std::string_view kFleetRecordPrefix = "~F/";

// Whether `key` is one of the keys above (or another of their form), not a lock record's.
bool IsFleetKey(std::string_view key);

// "~O/" and the sequence in 16 hex digits, so that key order is sequence order.
std::string OutboxKey(uint64_t sequence);
std::optional<uint64_t> OutboxSequence(std::string_view key);

// "~F/" and the address the IP lock counts `ip` under.
std::string FleetRecordKey(const Config& cfg, std::string_view ip);

// The fleet record's rules under `cfg`: FLEET_IP_LOCK_*, and at most IP_LOCK_ATTEMPTS - 1 of one
// server's attempts.
fleet::FleetLimits FleetLimitsOf(const Config& cfg);

}  // namespace qv::agent
