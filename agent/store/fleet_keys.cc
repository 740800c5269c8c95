/*
 * Builds and recognises store keys that start with "~", and turns the agent's settings into the
 * limits of a fleet record. It keeps no state; OutboxSequence reads back what OutboxKey writes.
 */
#include "agent/store/fleet_keys.h"

#include <fmt/format.h>

#include <charconv>

#include "agent/store/record.h"

namespace qv::agent {

bool IsFleetKey(std::string_view key) {
  if (key.size() < 2 || key[0] != '~') return false;
  const char c = key[1];
  return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

std::string OutboxKey(uint64_t sequence) {
  return fmt::format("{}{:016x}", kOutboxPrefix, sequence);
}

std::optional<uint64_t> OutboxSequence(std::string_view key) {
  if (!key.starts_with(kOutboxPrefix) || key.size() != kOutboxPrefix.size() + 16) {
    return std::nullopt;
  }
  uint64_t seq = 0;
  const char* first = key.data() + kOutboxPrefix.size();
  const char* last = key.data() + key.size();
  auto [end, ec] = std::from_chars(first, last, seq, 16);
  // A character that is no hex digit stops the parse before `last`, so a tail such as
  // "00000000000000fg" gives nothing rather than 15.
  if (ec != std::errc() || end != last) return std::nullopt;
  return seq;
}

std::string FleetRecordKey(const Config& cfg, std::string_view ip) {
  return std::string(kFleetRecordPrefix) + IPLockAddress(ip, cfg.IPLockIPv6Prefix);
}

fleet::FleetLimits FleetLimitsOf(const Config& cfg) {
  fleet::FleetLimits l;
  // The settings are in seconds, the limits in milliseconds: a Period of 300 becomes 300000.
  l.windowMs = cfg.FleetIPLock.Period * 1000;
  l.lockAttempts = cfg.FleetIPLock.IsEnabled() ? cfg.FleetIPLock.Attempts : 0;
  l.perServer = cfg.IPLock.IsEnabled() ? cfg.IPLock.Attempts - 1 : 0;
  l.lockTimeoutMs = cfg.FleetIPLock.Timeout * 1000;
  return l;
}

}  // namespace qv::agent
