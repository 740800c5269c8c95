// FleetRecord: what the fleet has said about one address (the attempts of every server, the
// locks they started, the last unlock) and the rules that merge each message into it. The rules
// make delivery order and repetition irrelevant: attempts are a distinct set of (origin server,
// fleet fingerprint) whose time is the earliest it was seen at, a received lock per server is
// the one that started last, and an unlock's time (a tombstone) drops anything older, so every
// server reaches the same record from the same messages. A plain value; its functions are pure
// and thread-safe on distinct objects. All times are Unix milliseconds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/fleet/message.h"
#include "platform/error/result.h"

namespace qv::agent::fleet {

struct FleetLimits {
  // FLEET_IP_LOCK_MINUTES: how long an attempt counts.
  int64_t windowMs = 0;
  // FLEET_IP_LOCK_ATTEMPTS: attempts across the fleet that start a fleet lock (0: none).
  int64_t lockAttempts = 0;
  // IP_LOCK_ATTEMPTS - 1: the most attempts of one origin server that count, so one server alone
  // cannot start a fleet lock its own IP lock would not. 0 or below: no such cap.
  int64_t perServer = 0;
  // FLEET_IP_LOCK_TIMEOUT: how long a fleet lock lasts, and the longest a received lock holds
  // after its receipt.
  int64_t lockTimeoutMs = 0;
};

class FleetRecord {
 public:
  struct Lock {
    int64_t startMs = 0;
    int64_t endMs = 0;
    bool operator==(const Lock&) const = default;
  };
  // A received lock as it came: its start and length, and when it was first received.
  struct Received {
    int64_t start = 0;  // Unix seconds
    uint32_t remaining = 0;
    int64_t receiptMs = 0;
    bool operator==(const Received&) const = default;
  };
  // The lock in force and where it came from (empty: counted from the fleet's attempts).
  struct InForce {
    int64_t endMs = 0;
    std::string server;
    bool operator==(const InForce&) const = default;
  };

  // Each returns true when the record changed. `nowMs` is the receiver's clock.
  // An attempt counts from its origin time clamped to [now - window, now]; one older, or older
  // than the tombstone, is ignored. Reaching the limit starts a fleet lock at `nowMs`.
  bool ApplyAttempt(const std::string& server, const Fingerprint& fp, int64_t originMs,
                    int64_t nowMs, const FleetLimits& limits);
  // Holds until min(start + remaining, first receipt + min(remaining, lock timeout)): a lock
  // from a server whose clock runs ahead holds no longer than its remaining seconds.
  bool ApplyLock(const std::string& server, int64_t start, uint32_t remaining, int64_t nowMs,
                 const FleetLimits& limits);
  // Drops everything older than the unlock's time (clamped to the first receipt, so an
  // administrator's clock ahead does not wipe what comes next) and keeps it as the tombstone.
  bool ApplyUnlock(int64_t timeMs, int64_t nowMs);
  // The decoded message applied by its kind.
  bool Apply(const Message& m, int64_t nowMs, const FleetLimits& limits);

  // The attempts that count at `nowMs`, at most perServer of each origin server.
  int64_t Count(int64_t nowMs, const FleetLimits& limits) const;
  // The lock in force at `nowMs` that ends last, if any.
  std::optional<InForce> LockAt(int64_t nowMs, const FleetLimits& limits) const;
  // After this the record holds nothing that matters (no attempt counts, no lock holds, the
  // tombstone has outlived the window).
  int64_t ExpiresAtMs(const FleetLimits& limits) const;

  int64_t tombstoneMs() const { return tombstoneMs_; }
  size_t attempts() const { return attempts_.size(); }

  // A strict versioned binary form; Decode refuses anything Encode would not write.
  std::string Encode() const;
  static Result<FleetRecord> Decode(std::string_view b);

  bool operator==(const FleetRecord&) const = default;

 private:
  // Drops what no longer matters at `nowMs`; true when it dropped anything.
  bool Prune(int64_t nowMs, const FleetLimits& limits);
  // Keeps the perServer latest attempts of `server`.
  void Bound(const std::string& server, const FleetLimits& limits);
  static int64_t EndOf(const Received& r, const FleetLimits& limits);

  using AttemptKey = std::pair<std::string, Fingerprint>;
  // (origin server, fleet fingerprint) and the earliest time it counts from, sorted by key and
  // without duplicates: flat, since a record is decoded, merged and encoded on every message.
  std::vector<std::pair<AttemptKey, int64_t>> attempts_;
  // Where `key` is or would be in attempts_.
  std::vector<std::pair<AttemptKey, int64_t>>::iterator LowerBound(const AttemptKey& key);
  // origin server -> its latest lock.
  std::map<std::string, Received> locks_;
  // The lock started here when the fleet's attempts reached the limit.
  Lock counted_;
  // The latest unlock as sent, and its time as applied.
  int64_t unlockMs_ = 0;
  int64_t tombstoneMs_ = 0;
};

}  // namespace qv::agent::fleet
