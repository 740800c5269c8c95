/*
 * Turns address and network text into 128-bit numbers and answers membership questions by
 * comparing ranges. ParseRaw serves both Parse functions, which fold IPv4-mapped IPv6 input to
 * plain IPv4 where they can, so that either spelling of a host is looked up in the same family.
 * Set keeps a sorted list of disjoint, inclusive ranges per family; InsertRange upholds that
 * order, and the binary search in RangesContain depends on it.
 */
#include "platform/cidr/cidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace qv::cidr {
namespace {

constexpr Uint128 kMappedPrefix = Uint128{0xffff} << 32;
constexpr Uint128 kMappedMask = ~Uint128{0} << 32;

// The longest IPv6 text ("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255") has 45 characters.
constexpr size_t kMaxAddressText = 45;

bool IsMapped(Uint128 v6) { return (v6 & kMappedMask) == kMappedPrefix; }

// Mask of the host bits of a `prefix`-bit network in a `width`-bit family.
Uint128 HostMask(int width, int prefix) {
  // A /0 in IPv6 would need a shift by 128, the full width of the type, which is undefined. In the
  // ordinary case a /24 of 32 bits leaves 8 host bits: (1 << 8) - 1 = 0xff.
  if (prefix <= 0) return width == 128 ? ~Uint128{0} : ((Uint128{1} << width) - 1);
  if (prefix >= width) return 0;
  return (Uint128{1} << (width - prefix)) - 1;
}

// Parses the text without the IPv4-mapped folding, so Network::Parse can tell the written
// family apart.
std::optional<std::pair<bool, Uint128>> ParseRaw(std::string_view text) {
  if (text.empty() || text.size() > kMaxAddressText) return std::nullopt;
  // inet_pton stops at the first NUL, so without this check text after an embedded one would be
  // silently ignored.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[kMaxAddressText + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char bytes[16];
  if (inet_pton(AF_INET, buf, bytes) == 1) {
    uint32_t v = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                 (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
    return std::make_pair(true, Uint128{v});
  }
  if (inet_pton(AF_INET6, buf, bytes) == 1) {
    Uint128 v = 0;
    for (unsigned char b : bytes) v = (v << 8) | b;
    return std::make_pair(false, v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Address> Address::Parse(std::string_view text) {
  auto raw = ParseRaw(text);
  if (!raw) return std::nullopt;
  if (raw->first) return Address(true, raw->second);
  return V6(raw->second);
}

Address Address::V6(Uint128 value) {
  if (IsMapped(value)) return Address(true, value & 0xffffffffu);
  return Address(false, value);
}

std::string Address::String() const {
  unsigned char bytes[16];
  char buf[INET6_ADDRSTRLEN];
  if (v4_) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value_ >> (24 - 8 * i));
    return inet_ntop(AF_INET, bytes, buf, sizeof buf);
  }
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(value_ >> (120 - 8 * i));
  return inet_ntop(AF_INET6, bytes, buf, sizeof buf);
}

Network::Network(const Address& address, int prefix)
    : base_(address), prefix_(std::clamp(prefix, 0, address.bits())) {
  base_ = Address(address.is_v4(), address.value() & ~HostMask(address.bits(), prefix_));
}

std::optional<Network> Network::Parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto raw = ParseRaw(text.substr(0, slash));
  if (!raw) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  int width = raw->first ? 32 : 128;
  int prefix = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
    // Checking after every digit also keeps a long run of digits from overflowing the int. Leading
    // zeros pass, so "024" reads as 24.
    if (prefix > width) return std::nullopt;
  }
  if (raw->first) return Network(Address::V4(static_cast<uint32_t>(raw->second)), prefix);
  if (IsMapped(raw->second) && prefix >= 96) {
    return Network(Address::V4(static_cast<uint32_t>(raw->second)), prefix - 96);
  }
  // A mapped network shorter than /96 also covers non-IPv4 addresses: it stays IPv6.
  return Network(Address(false, raw->second), prefix);
}

Uint128 Network::last() const { return base_.value() | HostMask(base_.bits(), prefix_); }

bool Network::Contains(const Address& address) const {
  return address.is_v4() == is_v4() && address.value() >= first() && address.value() <= last();
}

std::string Network::String() const { return base_.String() + "/" + std::to_string(prefix_); }

void Set::Insert(const Network& network) {
  InsertRange(network.is_v4() ? v4_ : v6_, network.first(), network.last());
}

bool Set::Contains(const Address& address) const {
  return RangesContain(address.is_v4() ? v4_ : v6_, address.value());
}

void Set::InsertRange(Ranges& ranges, Uint128 lo, Uint128 hi) {
  // The first range that ends at or after lo; every range from there that starts at or before
  // hi overlaps the new one and is merged into it.
  auto first = std::lower_bound(ranges.begin(), ranges.end(), lo,
                                [](const auto& r, Uint128 v) { return r.second < v; });
  auto it = first;
  // With 10-20 and 30-40 stored, inserting 15-35 absorbs both and leaves 10-40. Ranges that merely
  // touch, such as 10-20 and 21-30, stay separate.
  while (it != ranges.end() && it->first <= hi) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    ++it;
  }
  // When nothing overlaps, this erases nothing and yields the place where the new range keeps the
  // list sorted.
  it = ranges.erase(first, it);
  ranges.insert(it, {lo, hi});
}

bool Set::RangesContain(const Ranges& ranges, Uint128 value) {
  // Finds the first range that starts after the value, so only the one before it can hold the
  // value. For 25 in 10-20 and 30-40 that is 10-20, which ends too early. At begin() there is no
  // such range, as in an empty set.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), value,
                             [](Uint128 v, const auto& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return value <= it->second;
}

}  // namespace qv::cidr
