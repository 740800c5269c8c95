// Request and Response: the signed JSON request of the authentication modules and the daemon's
// reply. Plain values; const members are safe to call from any thread, and the two pre-encoded
// replies are immutable once built.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"

namespace qv::agent {

// Milliseconds since the Unix epoch (negative: before it).
using TimestampMS = int64_t;
// A span in milliseconds.
using TimeoutMS = int64_t;

struct Request {
  std::string Type;
  std::string Service;
  std::string User;
  std::string Host;
  // One opaque digest per password tried. Absent and empty are different states.
  std::optional<std::vector<std::string>> Hash;
  std::optional<TimestampMS> Timestamp;
  std::optional<TimeoutMS> Timeout;
  std::string Sign;  // hexadecimal signature

  // Strict decoding: a JSON object (or the literal null, giving an empty request) followed by
  // nothing but white space. Unknown members and null values are skipped, the five texts must be
  // strings, "hash" an array of strings, "timestamp" and "timeout" decimal integers within the
  // signed 64-bit range. A repeated member takes its later value.
  static Result<Request> Decode(std::string_view data);

  // One object without white space, all eight members in field order; absent ones as null.
  std::string MarshalJSON() const;

  // SHA-256 over prefix, the texts, the hashes, the little-endian timestamp and time-out when
  // present, and the key, concatenated without separators.
  std::array<uint8_t, 32> calcSign(std::string_view prefix, std::string_view key) const;

  // Sets Sign to calcSign in lower-case hexadecimal.
  void SignWith(std::string_view prefix, std::string_view key);

  // Whether Sign (hexadecimal, either case) equals calcSign; compared in constant time.
  bool CheckSign(std::string_view prefix, std::string_view key) const;

  // How far `now` lies past Timestamp + Timeout; zero when not past it or when either is
  // absent. Saturates at the largest duration instead of overflowing.
  std::chrono::nanoseconds GetOverdueBy(std::chrono::system_clock::time_point now) const;

  // Plain text form for log fields: "{check sshd root 1.2.3.4 [2 digests] 1700000000000 5000
  // ab12}", with <nil> for an absent hash list, timestamp or time-out. The digests of the
  // passwords tried are only counted: unsalted, they reverse to common passwords.
  std::string Text() const;

  bool operator==(const Request&) const = default;
};

// The received bytes of a module request as a log text, with the value of every "hash" member
// (at any depth, an array or a single text) replaced by how many texts it held, as in
// "hash":[2 digests]. Works on any bytes, whether they decode or not (cut short, malformed).
std::string RedactedRequestText(std::string_view data);

// The reply words and the internal error's message, for every side that names them (the
// daemon, the module, the client, the admin's explain).
inline constexpr std::string_view kActionOK = "QZX_OK";
inline constexpr std::string_view kActionFailure = "QZX_FAILURE";
inline constexpr std::string_view kActionBlocked = "QZX_BLOCKED";
inline constexpr std::string_view kMessageInternalError = "Internal error";

struct Response {
  std::string Action;
  std::string Message;

  // {"action":...,"message":...} without white space; the message is always present.
  std::string MarshalJSON() const;
};

// The pre-encoded replies, built once and shared for the life of the process.
const std::string& ResponseOK();
const std::string& ResponseFailure();

}  // namespace qv::agent
