#include "agent/store/lock_kind.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::agent {
namespace {

// CheckLock's answer is a sum of bits: each kind's must be its own, in table order.
TEST(LockKindTest, KindsAreInBitOrder) {
  int bit = 1;
  for (const LockKind& kind : kLockKinds) {
    EXPECT_EQ(kind.bit, bit) << kind.name;
    bit *= 2;
  }
}

// Each kind's key, settings and the requests it reads and counts, with an IPv6 prefix set:
// only the IP lock counts per network, and the loopback address counts on no address key.
TEST(LockKindTest, EachKindKeysReadsAndCountsItsOwnRequests) {
  Config cfg;
  cfg.IPLockIPv6Prefix = 64;
  cfg.UserLock.Attempts = 11;
  cfg.IPLock.Attempts = 12;
  cfg.UserIPLock.Attempts = 13;
  const std::string ip = "2001:db8:0:1::7";
  struct Case {
    const LockKind& kind;
    std::string key;
    int64_t attempts;
    bool checkedWithoutIP, recordedWithoutUser, recordedForLoopback;
  };
  const Case cases[] = {
      {kUserLock, UserKey("alice"), 11, true, false, true},
      {kIPLock, IPKey("2001:db8:0:1::"), 12, false, true, false},
      {kUserIPLock, UserIPKey(ip, "alice"), 13, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name));
    EXPECT_EQ(c.kind.key(cfg, ip, "alice"), c.key);
    EXPECT_EQ(c.kind.settings(cfg).Attempts, c.attempts);
    EXPECT_TRUE(c.kind.checked(ip, "alice"));
    EXPECT_EQ(c.kind.checked("", "alice"), c.checkedWithoutIP);
    EXPECT_TRUE(c.kind.recorded(ip, "alice"));
    EXPECT_EQ(c.kind.recorded(ip, ""), c.recordedWithoutUser);
    EXPECT_EQ(c.kind.recorded("127.0.0.1", "alice"), c.recordedForLoopback);
  }
}

}  // namespace
}  // namespace qv::agent
