// The FTP auth framing reader fed from the input in pseudo-random chunk sizes (seeded by the
// first byte), checked against a plain reference of the framing rules; then Unmarshal.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/wire/cpanel_msg.h"

using qv::agent::kCPanelMsgLimit;

namespace {

// The first line "end\n" within the first kCPanelMsgLimit bytes: the message up to and
// including it, or npos.
size_t referenceEnd(std::string_view data) {
  std::string_view window = data.substr(0, kCPanelMsgLimit);
  size_t start = 0;
  while (start < window.size()) {
    size_t nl = window.find('\n', start);
    if (nl == std::string_view::npos) break;
    if (window.substr(start, nl + 1 - start) == "end\n") return nl + 1;
    start = nl + 1;
  }
  return std::string_view::npos;
}

bool clean(const std::string& s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t state = data[0] * 2654435761u + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t pos = 0;
  qv::agent::ReadFn read = [&](char* buf, size_t len) -> qv::Result<size_t> {
    if (len == 0 || len > kCPanelMsgLimit) __builtin_trap();
    if (pos == in.size()) return size_t{0};
    state = state * 1103515245u + 12345u;
    size_t chunk = 1 + (state >> 16) % 700;
    size_t n = std::min({len, chunk, in.size() - pos});
    std::memcpy(buf, in.data() + pos, n);
    pos += n;
    return n;
  };

  qv::Result<std::string> msg = qv::agent::CPanelFtpAuthRecv(read);
  if (pos > kCPanelMsgLimit) __builtin_trap();
  size_t end = referenceEnd(in);
  if (msg) {
    if (end == std::string_view::npos || *msg != in.substr(0, end)) __builtin_trap();
  } else if (end != std::string_view::npos) {
    __builtin_trap();
  } else if (qv::IsEof(msg.error()) != (in.size() < kCPanelMsgLimit)) {
    __builtin_trap();
  }

  qv::agent::CPanelAuthMsg parsed;
  parsed.Unmarshal(in);
  if (!clean(parsed.Account) || !clean(parsed.Password) || !clean(parsed.Peer) ||
      !clean(parsed.AuthOk)) {
    __builtin_trap();
  }
  (void)qv::agent::hmacFingerprint("fuzz-shared-key", parsed.Account, parsed.Password);
  return 0;
}
