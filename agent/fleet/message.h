// The fleet's messages: what one server tells the others about an address (an attempt, a lock
// it started, an unlock), in a compact versioned binary form signed with HMAC-SHA-256 under the
// fleet key, and the strict decoder that every received message goes through. Pure functions;
// safe from any thread.
//
// Form (integers big-endian), version 1:
//   "QF" version=1 kind(1: attempt, 2: lock, 3: unlock)
//   u8 len, server id | u64 epoch | u64 sequence | i64 origin time (Unix milliseconds)
//   address: u8 family (4 or 6), 4 or 16 bytes
//   attempt: 32-byte fleet fingerprint
//   lock:    i64 start (Unix seconds) | u32 remaining seconds
//   unlock:  i64 time (Unix milliseconds) | u8 signed by admin (0 or 1) [64-byte Ed25519
//            signature over every byte before it]
//   u8 signature kind (1: HMAC-SHA-256) | 32-byte HMAC under the fleet key over every byte
//   before the signature kind
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/fleet/keys.h"
#include "platform/error/result.h"
#include "platform/file/secret.h"

namespace qv::agent::fleet {

inline constexpr size_t kMaxMessageBytes = 512;
inline constexpr size_t kFingerprintBytes = 32;

enum class MessageKind : uint8_t { kAttempt = 1, kLock = 2, kUnlock = 3 };
// "attempt", "lock", "unlock": the last part of the subject.
std::string_view KindName(MessageKind k);

using Fingerprint = std::array<uint8_t, kFingerprintBytes>;

struct AttemptBody {
  std::string address;
  Fingerprint fingerprint{};
  bool operator==(const AttemptBody&) const = default;
};
struct LockBody {
  std::string address;
  int64_t start = 0;
  uint32_t remaining = 0;
  bool operator==(const LockBody&) const = default;
};
struct UnlockBody {
  std::string address;
  int64_t timeMs = 0;
  // Set by the encoder when given the admin key; after decoding, whether it verified is
  // VerifyAdmin's to say.
  std::optional<AdminSignature> adminSignature;
  bool operator==(const UnlockBody&) const = default;
};

struct Message {
  std::string serverId;
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  int64_t originMs = 0;
  std::variant<AttemptBody, LockBody, UnlockBody> body;

  MessageKind kind() const { return static_cast<MessageKind>(body.index() + 1); }
  const std::string& address() const;
  bool operator==(const Message&) const = default;
};

// Why a received message is dropped; each is counted under its name.
enum class DropReason {
  kOversized,     // more than kMaxMessageBytes
  kMalformed,     // not this form, a field out of its range, bytes left over
  kVersion,       // a version this build does not read
  kUnsigned,      // no signature
  kForged,        // a signature the fleet key did not make
  kMisaddressed,  // the subject names another server or kind than the signed message
  kTooOld,        // older than the fleet window (decided by the receiver, not here)
};
inline constexpr int kDropReasons = 7;
// "oversized", "malformed", "version", "unsigned", "forged", "misaddressed", "too_old".
std::string_view ReasonName(DropReason r);
// The reason of an error Decode returned.
std::optional<DropReason> ReasonOf(const Error& err);

// `<fleetSubject>.<serverId>.<kind>`.
std::string SubjectOf(std::string_view fleetSubject, std::string_view serverId, MessageKind kind);
// The stream's duplicate id of a message: server id, epoch and sequence.
std::string MessageId(std::string_view serverId, uint64_t epoch, uint64_t sequence);

// HMAC-SHA-256 under the fleet key of the server id and the recorded digest (u8 length-prefixed
// server id, then the digest), so no digest leaves the server in a form that can be reversed
// and the same password counts once per server.
Fingerprint FleetFingerprint(const Secret& fleetKey, std::string_view serverId,
                             std::string_view digest);

// The signed bytes of `m`; an unlock is also signed with `admin` when given (a key that can
// sign). Errors: a server id or address this form cannot carry.
Result<std::string> Encode(const Message& m, const Secret& fleetKey,
                           const AdminKey* admin = nullptr);

// The message in `bytes` received on `subject`, checked against the fleet key and against the
// subject `<fleetSubject>.<server id>.<kind>`. An error carries its DropReason (ReasonOf).
Result<Message> Decode(std::string_view bytes, std::string_view subject,
                       std::string_view fleetSubject, const Secret& fleetKey);

// Whether a decoded unlock carries a signature the admin key verifies.
bool VerifyAdmin(const Message& m, const AdminKey& admin);

}  // namespace qv::agent::fleet
