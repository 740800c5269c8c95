/*
 * Turns a client host into address text: literals pass through, while a name goes to the system
 * resolver, which can block the calling thread.
 */
#include "agent/serving/address.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace qv::agent {

bool IsAddressLiteral(std::string_view host) {
  // Empty counts as a literal, so ToIP returns it without a look-up.
  if (host.empty()) return true;
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string ToIP(std::string_view host) {
  std::string h(host);
  if (IsAddressLiteral(h)) return h;
  addrinfo hints{};
  // One socket type keeps getaddrinfo from repeating each address per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  std::string out;
  char text[INET6_ADDRSTRLEN];
  // The first entry that converts wins, IPv4 or IPv6.
  for (addrinfo* a = res; a != nullptr && out.empty(); a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out = text;
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) out = text;
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace qv::agent
