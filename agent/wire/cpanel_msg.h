// Framing of the FTP daemon's authentication messages: key:value lines ending with the line
// "end". Stateless functions and a plain value type; safe to use from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "agent/wire/fingerprint.h"
#include "platform/error/result.h"

namespace qv::agent {

// Reads up to `len` bytes into `buf`: the number read, 0 at the end of the stream, or an error
// (a deadline's expiry among them).
using ReadFn = std::function<Result<size_t>(char* buf, size_t len)>;

// The whole message, end line included, lies within the first this many bytes of a connection.
inline constexpr size_t kCPanelMsgLimit = 4096;

// Collects one message from a connection's bytes as they arrive, so that a reader that must not
// wait (an event loop) frames it a read at a time. Holds only what has arrived. Not thread-safe.
class CPanelMsgFramer {
 public:
  enum class State { kMore, kDone, kTooBig };

  // The most bytes the next Add may take: what is left of the limit.
  size_t Room() const { return kCPanelMsgLimit - buf_.size(); }
  // Appends `bytes` (at most Room()): kDone once the line "end\n" is in, kTooBig when the limit
  // is used up without it, kMore otherwise. Not called again after kDone or kTooBig.
  State Add(std::string_view bytes);
  // The message up to and including its end line, after kDone; what followed it is dropped.
  std::string Take();

  // "cpanel ftp auth message exceeds 4096 bytes"
  static Error TooBig();

 private:
  std::string buf_;
  size_t lineStart_ = 0;  // start of the line not yet complete
  size_t end_ = 0;        // the message's length once its end line is in
};

// Reads one message through `read`, up to and including its line "end\n"; bytes read beyond it
// are dropped. Errors: "cpanel ftp auth message exceeds 4096 bytes" once the limit is used up
// without an end line, Error("EOF", kind::kEof) when the stream ends first, and the error of
// `read` unchanged. Nothing is returned with an error.
Result<std::string> CPanelFtpAuthRecv(const ReadFn& read);

// The fields of one message the daemon interprets; empty when the key is absent. Holds the
// password in clear: never log or store it (hmacFingerprint is what gets recorded).
struct CPanelAuthMsg {
  std::string Account;
  std::string Password;
  std::string Peer;
  std::string AuthOk;

  // Fills the fields from the lines "account:", "password:", "peer:" and "auth_ok:" (exact,
  // case-sensitive keys; the value is everything after the first colon, control characters and
  // DEL replaced by "_"). A repeated key replaces the earlier value. Never fails.
  void Unmarshal(std::string_view msg);
};

// The refusal sent to the FTP daemon when the daemon itself denies a log-in.
inline constexpr std::string_view ResponseCPanelAuthFtpdReject = "auth_ok:-1\nend\n";

}  // namespace qv::agent
