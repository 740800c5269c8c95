// IP addresses, CIDR networks and a set of networks kept per address family. An IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) is treated as the IPv4 address it carries, both when it is
// parsed and when it is looked up. Values are immutable; a Set is safe for concurrent readers
// and needs outside locking while it is changed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::cidr {

using Uint128 = unsigned __int128;

class Address {
 public:
  // IPv4 in dotted-quad form (four decimal parts, no leading zeros) or IPv6 text without a
  // zone. Anything else gives nullopt.
  static std::optional<Address> Parse(std::string_view text);
  static Address V4(uint32_t value) { return Address(true, value); }
  static Address V6(Uint128 value);  // an IPv4-mapped value becomes IPv4

  bool is_v4() const { return v4_; }
  // The address as a number: 32 bits for IPv4, 128 bits for IPv6.
  Uint128 value() const { return value_; }
  int bits() const { return v4_ ? 32 : 128; }
  std::string String() const;

  bool operator==(const Address&) const = default;

 private:
  friend class Network;
  Address(bool v4, Uint128 value) : v4_(v4), value_(value) {}
  bool v4_;
  Uint128 value_;
};

class Network {
 public:
  // "address/prefix": the address as for Address::Parse, the prefix in decimal up to 32 for
  // IPv4 text and up to 128 for IPv6 text. Host bits are dropped. An IPv4-mapped IPv6 network
  // with a prefix of 96 or more becomes the IPv4 network it covers.
  static std::optional<Network> Parse(std::string_view text);
  // The network of exactly one address.
  static Network Host(const Address& address) { return Network(address, address.bits()); }
  // `prefix` is clamped to the family's width; host bits are dropped.
  Network(const Address& address, int prefix);

  const Address& base() const { return base_; }
  int prefix() const { return prefix_; }
  bool is_v4() const { return base_.is_v4(); }
  // The lowest and highest address of the network, as numbers of its family.
  Uint128 first() const { return base_.value(); }
  Uint128 last() const;
  bool Contains(const Address& address) const;
  std::string String() const;

  bool operator==(const Network&) const = default;

 private:
  Address base_;
  int prefix_;
};

// A set of networks of both families. Membership asks only the networks of the address's own
// family. Overlapping networks are merged into disjoint ranges, so a lookup is one binary search.
class Set {
 public:
  void Insert(const Network& network);
  bool Contains(const Address& address) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }
  // Number of disjoint address ranges held for each family.
  size_t v4_ranges() const { return v4_.size(); }
  size_t v6_ranges() const { return v6_.size(); }

 private:
  using Ranges = std::vector<std::pair<Uint128, Uint128>>;  // sorted, disjoint, inclusive
  static void InsertRange(Ranges& ranges, Uint128 lo, Uint128 hi);
  static bool RangesContain(const Ranges& ranges, Uint128 value);

  Ranges v4_;
  Ranges v6_;
};

}  // namespace qv::cidr
