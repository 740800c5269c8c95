/*
 * Turns a byte stream into one message and a message into fields. CPanelFtpAuthRecv gathers reads
 * in a fixed buffer until a whole line equals the end line; Unmarshal then works on the text alone
 * and cleans the values it keeps.
 */
#include "agent/serving/cpanel_msg.h"

#include <array>
#include <cstring>

namespace qv::agent {
namespace {

constexpr std::string_view kEndLine = "end\n";

// Control characters and DEL become "_"; every other byte, non-ASCII included, stays.
std::string sanitize(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control
    // character.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '_';
  }
  return out;
}

}  // namespace

Result<std::string> CPanelFtpAuthRecv(const ReadFn& read) {
  std::array<char, kCPanelMsgLimit> buf;
  size_t filled = 0;     // bytes received so far, never more than the limit
  size_t lineStart = 0;  // start of the line not yet complete
  for (;;) {
    // lineStart moves only past whole lines. After "en" has arrived the search finds no newline,
    // and the next read completes the line from the same start.
    while (lineStart < filled) {
      const void* nl = std::memchr(buf.data() + lineStart, '\n', filled - lineStart);
      if (nl == nullptr) break;
      size_t lineEnd = static_cast<const char*>(nl) - buf.data() + 1;
      if (std::string_view(buf.data() + lineStart, lineEnd - lineStart) == kEndLine) {
        return std::string(buf.data(), lineEnd);
      }
      lineStart = lineEnd;
    }
    // Tested after the scan, so an end line finishing at byte 4096 is still accepted. Reading on
    // with a room of 0 would look like the end of the stream.
    if (filled == buf.size()) {
      return Fail(Errorf("cpanel ftp auth message exceeds {} bytes", kCPanelMsgLimit));
    }
    size_t room = buf.size() - filled;
    Result<size_t> n = read(buf.data() + filled, room);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error("EOF", kind::kEof));
    if (*n > room) return Fail(Errorf("read returned {} bytes into {} bytes of room", *n, room));
    filled += *n;
  }
}

void CPanelAuthMsg::Unmarshal(std::string_view msg) {
  size_t pos = 0;
  while (pos <= msg.size()) {
    size_t nl = msg.find('\n', pos);
    std::string_view piece =
        nl == std::string_view::npos ? msg.substr(pos) : msg.substr(pos, nl - pos);
    // One past the size ends the loop after a last line without a newline: "peer:h" has 6 bytes,
    // so pos becomes 7.
    pos = nl == std::string_view::npos ? msg.size() + 1 : nl + 1;

    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = piece.substr(0, colon);
    std::string* field = nullptr;
    if (key == "account") {
      field = &Account;
    } else if (key == "password") {
      field = &Password;
    } else if (key == "peer") {
      field = &Peer;
    } else if (key == "auth_ok") {
      field = &AuthOk;
    } else {
      continue;
    }
    *field = sanitize(piece.substr(colon + 1));
  }
}

}  // namespace qv::agent
