#include "agent/wire/cpanel_msg.h"

#include <array>

namespace qv::agent {
namespace {

constexpr std::string_view kEndLine = "end\n";

// Control characters and DEL become "_"; every other byte, non-ASCII included, stays.
std::string sanitize(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = '_';
  }
  return out;
}

}  // namespace

CPanelMsgFramer::State CPanelMsgFramer::Add(std::string_view bytes) {
  buf_.append(bytes);
  while (lineStart_ < buf_.size()) {
    const size_t nl = buf_.find('\n', lineStart_);
    if (nl == std::string::npos) break;
    const size_t lineEnd = nl + 1;
    if (std::string_view(buf_).substr(lineStart_, lineEnd - lineStart_) == kEndLine) {
      end_ = lineEnd;
      return State::kDone;
    }
    lineStart_ = lineEnd;
  }
  return buf_.size() == kCPanelMsgLimit ? State::kTooBig : State::kMore;
}

std::string CPanelMsgFramer::Take() {
  buf_.resize(end_);
  return std::move(buf_);
}

Error CPanelMsgFramer::TooBig() {
  return Errorf("cpanel ftp auth message exceeds {} bytes", kCPanelMsgLimit);
}

Result<std::string> CPanelFtpAuthRecv(const ReadFn& read) {
  CPanelMsgFramer framer;
  std::array<char, kCPanelMsgLimit> buf;
  for (;;) {
    const size_t room = framer.Room();
    Result<size_t> n = read(buf.data(), room);
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(Error("EOF", kind::kEof));
    if (*n > room) return Fail(Errorf("read returned {} bytes into {} bytes of room", *n, room));
    switch (framer.Add(std::string_view(buf.data(), *n))) {
      case CPanelMsgFramer::State::kDone:
        return framer.Take();
      case CPanelMsgFramer::State::kTooBig:
        return Fail(CPanelMsgFramer::TooBig());
      case CPanelMsgFramer::State::kMore:
        break;
    }
  }
}

void CPanelAuthMsg::Unmarshal(std::string_view msg) {
  size_t pos = 0;
  while (pos <= msg.size()) {
    size_t nl = msg.find('\n', pos);
    std::string_view piece =
        nl == std::string_view::npos ? msg.substr(pos) : msg.substr(pos, nl - pos);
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
