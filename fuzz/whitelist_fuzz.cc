// Whitelist files: arbitrary bytes are split into lines (in chunks whose size the input picks)
// and every line goes through the user-and-address parser. Nothing crashes, every handed-over
// line is trimmed and within the length limit, and every parsed network contains its own first
// address once inserted into a set.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/lists/whitelist.h"
#include "platform/text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  qv::cidr::Set set;
  auto read = [&](char* buf, size_t n) -> qv::Result<size_t> {
    size_t take = std::min({n, chunk, input.size() - pos});
    std::copy_n(input.data() + pos, take, buf);
    pos += take;
    return take;
  };
  auto line = [&](std::string_view l) {
    if (l.empty() || l.size() > qv::agent::kMaxWhiteListLine) std::abort();
    if (qv::text::TrimSpace(l) != l) std::abort();
    auto parsed = qv::agent::ParseUserIPLine(l);
    if (!parsed) return;
    if (parsed->user.empty()) std::abort();
    for (const qv::cidr::Network& n : parsed->networks) {
      set.Insert(n);
      qv::cidr::Address first = n.is_v4() ? qv::cidr::Address::V4(static_cast<uint32_t>(n.first()))
                                          : qv::cidr::Address::V6(n.first());
      if (!set.Contains(first) || !n.Contains(first)) std::abort();
      auto again = qv::cidr::Network::Parse(n.String());
      if (!again || !(*again == n)) std::abort();
    }
  };
  (void)qv::agent::ScanLines(read, line);
  return 0;
}
