// The client address of a log-in as every front end and the admin side take it. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qv::agent {

// The client address text of a host: an address literal unchanged, a host name resolved to its
// first address, empty when nothing resolves.
std::string ToIP(std::string_view host);
// Whether ToIP gives `host` back unchanged without a look-up (empty or an address literal).
bool IsAddressLiteral(std::string_view host);

}  // namespace qv::agent
