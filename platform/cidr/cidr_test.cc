/*
 * Runs address and network parsing over tables that pair an input text with the expected verdict
 * and canonical form, then checks containment and set membership. The later tests build their
 * values through the same parsers, so a parsing error shows up there too. Much of the input sits
 * on an edge: the first and last address of a network, the neighbours just outside it, and the
 * border between IPv4 and IPv6. The tests share no state.
 */
#include "platform/cidr/cidr.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::cidr {
namespace {

TEST(AddressTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only when ok is true; in the rejected rows this value and the canonical text are
    // filler.
    bool v4;
    std::string canonical;
  };
  // The mapped rows expect plain IPv4: in ::FFFF:c000:0207 the groups c000 and 0207 are the bytes
  // 192, 0, 2 and 7. The row with a trailing NUL passes its length of 8 explicitly, because a
  // std::string built from the bare literal would stop at the NUL and hold the valid text 1.2.3.4.
  const Case cases[] = {
      {"192.0.2.7", true, true, "192.0.2.7"},
      {"0.0.0.0", true, true, "0.0.0.0"},
      {"255.255.255.255", true, true, "255.255.255.255"},
      {"::ffff:192.0.2.7", true, true, "192.0.2.7"},
      {"::FFFF:c000:0207", true, true, "192.0.2.7"},
      {"2001:db8::1", true, false, "2001:db8::1"},
      {"::1", true, false, "::1"},
      {"::", true, false, "::"},
      {"::192.0.2.7", true, false, "::192.0.2.7"},
      {"192.0.2.07", false, false, ""},
      {"192.0.2", false, false, ""},
      {"256.0.0.1", false, false, ""},
      {" 192.0.2.7", false, false, ""},
      {"192.0.2.7/32", false, false, ""},
      {"fe80::1%eth0", false, false, ""},
      {"1::2::3", false, false, ""},
      {"example.com", false, false, ""},
      {"", false, false, ""},
      {std::string("1.2.3.4\0", 8), false, false, ""},
      {std::string(60, '1'), false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = Address::Parse(c.text);
    // Has to be an ASSERT: the lines below dereference the optional, which is empty when parsing
    // failed.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->is_v4(), c.v4);
    EXPECT_EQ(a->String(), c.canonical);
  }
}

TEST(NetworkTest, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::string canonical;
  };
  // A mapped network loses 96 from its prefix, so /120 becomes /24 and /96 becomes /0. With /80 it
  // stays IPv6, and the ffff group, which lies in bits 80 to 95, is dropped as host bits, leaving
  // ::/80.
  const Case cases[] = {
      {"192.0.2.0/24", true, "192.0.2.0/24"},
      {"192.0.2.77/24", true, "192.0.2.0/24"},
      {"192.0.2.77/32", true, "192.0.2.77/32"},
      {"10.1.2.3/0", true, "0.0.0.0/0"},
      {"192.0.2.0/024", true, "192.0.2.0/24"},
      {"2001:db8::/48", true, "2001:db8::/48"},
      {"2001:db8:ffff::1/32", true, "2001:db8::/32"},
      {"::/0", true, "::/0"},
      {"::1/128", true, "::1/128"},
      {"::ffff:192.0.2.77/120", true, "192.0.2.0/24"},
      {"::ffff:192.0.2.77/128", true, "192.0.2.77/32"},
      {"::ffff:192.0.2.77/96", true, "0.0.0.0/0"},
      {"::ffff:0:0/80", true, "::/80"},
      {"192.0.2.0/33", false, ""},
      {"2001:db8::/129", false, ""},
      {"192.0.2.0/", false, ""},
      {"192.0.2.0/-1", false, ""},
      {"192.0.2.0/+8", false, ""},
      {"192.0.2.0/8 ", false, ""},
      {"192.0.2.0/99999999999999999999", false, ""},
      {"/24", false, ""},
      {"192.0.2.0", false, ""},
      {"192.0.2.0/24/8", false, ""},
      {"fe80::1%eth0/64", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto n = Network::Parse(c.text);
    ASSERT_EQ(n.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(n->String(), c.canonical);
    }
  }
}

// For literals known to parse: the optional is dereferenced unchecked, so a bad text here is
// undefined behaviour, not a test failure. The same holds for N.
Address A(const char* text) { return *Address::Parse(text); }
Network N(const char* text) { return *Network::Parse(text); }

TEST(NetworkTest, ContainsBoundsAndFamily) {
  Network n = N("192.0.2.77/24");
  EXPECT_TRUE(n.Contains(A("192.0.2.0")));
  EXPECT_TRUE(n.Contains(A("192.0.2.255")));
  EXPECT_TRUE(n.Contains(A("::ffff:192.0.2.5")));
  EXPECT_FALSE(n.Contains(A("192.0.3.0")));
  EXPECT_FALSE(n.Contains(A("192.0.1.255")));
  EXPECT_FALSE(n.Contains(A("::c000:205")));  // IPv4-compatible form is plain IPv6

  Network all6 = N("::/0");
  EXPECT_TRUE(all6.Contains(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_FALSE(all6.Contains(A("192.0.2.1")));
  EXPECT_EQ(Network::Host(A("2001:db8::1")).String(), "2001:db8::1/128");
}

TEST(SetTest, MembershipPerFamily) {
  Set s;
  EXPECT_TRUE(s.empty());
  EXPECT_FALSE(s.Contains(A("192.0.2.1")));
  s.Insert(N("192.0.2.0/24"));
  s.Insert(Network::Host(A("2001:db8::1")));
  EXPECT_TRUE(s.Contains(A("192.0.2.200")));
  EXPECT_TRUE(s.Contains(A("::ffff:192.0.2.200")));
  EXPECT_TRUE(s.Contains(A("2001:db8::1")));
  EXPECT_FALSE(s.Contains(A("2001:db8::2")));
  EXPECT_FALSE(s.Contains(A("198.51.100.1")));
  // 0.0.0.0/0 does not make every IPv6 address a member, nor ::/0 every IPv4 one.
  Set v4all;
  v4all.Insert(N("0.0.0.0/0"));
  EXPECT_TRUE(v4all.Contains(A("255.255.255.255")));
  EXPECT_FALSE(v4all.Contains(A("::1")));
  Set v6all;
  v6all.Insert(N("::/0"));
  EXPECT_FALSE(v6all.Contains(A("0.0.0.0")));
  EXPECT_TRUE(v6all.Contains(A("::")));
}

TEST(SetTest, OverlappingNetworksMerge) {
  Set s;
  // Inserted out of order and with a free /24 between neighbours, so the three ranges must be
  // sorted but cannot be joined.
  s.Insert(N("10.0.2.0/24"));
  s.Insert(N("10.0.0.0/24"));
  s.Insert(N("10.0.4.0/24"));
  EXPECT_EQ(s.v4_ranges(), 3u);
  s.Insert(N("10.0.0.128/25"));  // inside an existing range
  EXPECT_EQ(s.v4_ranges(), 3u);
  s.Insert(N("10.0.0.0/21"));  // covers all three
  EXPECT_EQ(s.v4_ranges(), 1u);
  s.Insert(N("10.0.8.0/24"));  // adjacent ranges may stay apart; membership is what counts
  for (const char* in : {"10.0.0.0", "10.0.3.17", "10.0.7.255", "10.0.8.0", "10.0.8.255"}) {
    EXPECT_TRUE(s.Contains(A(in))) << in;
  }
  for (const char* out : {"9.255.255.255", "10.0.9.0", "11.0.0.0"}) {
    EXPECT_FALSE(s.Contains(A(out))) << out;
  }
  s.Insert(N("::/0"));
  s.Insert(N("2001:db8::/32"));
  EXPECT_EQ(s.v6_ranges(), 1u);
}

}  // namespace
}  // namespace qv::cidr
