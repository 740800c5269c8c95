/*
 * Exercises FleetRecord through tables of messages, permutations of their delivery, the per-server
 * cap, expiry and damaged encodings. Time comes from constants passed in as the receiver's clock,
 * so results do not depend on when the tests run. The small builders make messages about a single
 * address, and most expectations are worked out by hand from kNow and kLimits.
 */
#include "agent/fleet/fleet_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qv::agent::fleet {
namespace {

constexpr int64_t kMin = 60'000;
// A whole number of seconds, so kNow / 1000 loses nothing and the expected lock ends are exact.
constexpr int64_t kNow = 1'700'000'000'000;
// IP_LOCK_ATTEMPTS 5, FLEET_IP_LOCK_ATTEMPTS 6, FLEET_IP_LOCK_MINUTES 60, FLEET_IP_LOCK_TIMEOUT 60.
const FleetLimits kLimits{60 * kMin, 6, 4, 60 * kMin};

Fingerprint Fp(uint8_t fill) {
  Fingerprint f;
  f.fill(fill);
  return f;
}

// The two 1s fill fields that FleetRecord::Apply does not read.
Message AttemptMsg(std::string server, uint8_t fp, int64_t originMs) {
  return {std::move(server), 1, 1, originMs, AttemptBody{"203.0.113.7", Fp(fp)}};
}
// The origin time repeats the start in milliseconds. ApplyLock takes the start from the body; the
// origin serves the sort in the permutation test.
Message LockMsg(std::string server, int64_t start, uint32_t remaining) {
  return {std::move(server), 1, 1, start * 1000, LockBody{"203.0.113.7", start, remaining}};
}
Message UnlockMsg(int64_t timeMs) {
  return {"admin", 1, 1, timeMs, UnlockBody{"203.0.113.7", timeMs, {}}};
}

// A step without a time of its own is received at kNow, even if its message claims a later origin,
// which is how a clock ahead is simulated.
struct Step {
  Message m;
  int64_t nowMs = kNow;
};

// `count` and `lock` are what is expected at `atMs`, which may lie after the last step to let
// windows and locks run out.
struct Case {
  std::string name;
  std::vector<Step> steps;
  int64_t atMs;  // when Count and LockAt are asked
  int64_t count;
  std::optional<FleetRecord::InForce> lock;
};

TEST(FleetRecordTest, MergeRules) {
  const int64_t s = kNow / 1000;
  // Two attempts on each of three servers make 6, the limit, while seven on one server are cut to
  // 4 and start nothing. The 24-hour lock ends at the smaller of kNow - 10,000 + 86,400,000 and
  // kNow + 3,600,000, the latter. The replaced lock starts at kNow + 10,000 and runs 60 s, hence
  // kNow + 70,000.
  const std::vector<Case> cases = {
      {"two distinct on each of three servers lock across the fleet",
       {{AttemptMsg("a", 1, kNow)},
        {AttemptMsg("a", 2, kNow)},
        {AttemptMsg("b", 1, kNow)},
        {AttemptMsg("b", 2, kNow)},
        {AttemptMsg("c", 1, kNow)},
        {AttemptMsg("c", 2, kNow)}},
       kNow,
       6,
       FleetRecord::InForce{kNow + 60 * kMin, ""}},
      {"one server alone counts at most IP_LOCK_ATTEMPTS - 1",
       {{AttemptMsg("a", 1, kNow)},
        {AttemptMsg("a", 2, kNow)},
        {AttemptMsg("a", 3, kNow)},
        {AttemptMsg("a", 4, kNow)},
        {AttemptMsg("a", 5, kNow)},
        {AttemptMsg("a", 6, kNow)},
        {AttemptMsg("a", 7, kNow)}},
       kNow,
       4,
       std::nullopt},
      {"a password repeated on one server counts once, on two servers twice",
       {{AttemptMsg("a", 1, kNow)}, {AttemptMsg("a", 1, kNow + 1000)}, {AttemptMsg("b", 1, kNow)}},
       kNow + 1000,
       2,
       std::nullopt},
      {"an attempt older than the window is ignored (a healed partition's backlog)",
       {{AttemptMsg("a", 1, kNow - 61 * kMin)}, {AttemptMsg("a", 2, kNow - 59 * kMin)}},
       kNow,
       1,
       std::nullopt},
      {"an attempt from a clock ahead counts from its receipt",
       {{AttemptMsg("a", 1, kNow + 120 * kMin)}},
       kNow + 59 * kMin,
       1,
       std::nullopt},
      {"... and stops counting a window after its receipt",
       {{AttemptMsg("a", 1, kNow + 120 * kMin)}},
       kNow + 61 * kMin,
       0,
       std::nullopt},
      {"a received lock holds its remaining seconds",
       {{LockMsg("a", s, 300)}},
       kNow + 299'000,
       0,
       FleetRecord::InForce{kNow + 300'000, "a"}},
      {"a received lock holds at most the fleet lock timeout after its receipt",
       {{LockMsg("a", s - 10, 24 * 3600), kNow}},
       kNow,
       0,
       FleetRecord::InForce{kNow + 60 * kMin, "a"}},
      {"a lock from a clock two hours ahead holds no longer than its remaining seconds",
       {{LockMsg("a", s + 7200, 300)}},
       kNow,
       0,
       FleetRecord::InForce{kNow + 300'000, "a"}},
      {"a lock received after its end is ignored",
       {{LockMsg("a", s - 400, 300)}},
       kNow,
       0,
       std::nullopt},
      {"the lock in force is the one that ends last",
       {{LockMsg("a", s, 300)}, {LockMsg("b", s, 600)}, {LockMsg("c", s, 100)}},
       kNow,
       0,
       FleetRecord::InForce{kNow + 600'000, "b"}},
      {"a later lock of the same server replaces its earlier one",
       {{LockMsg("a", s, 600)}, {LockMsg("a", s + 10, 60), kNow + 10'000}},
       kNow + 10'000,
       0,
       FleetRecord::InForce{kNow + 70'000, "a"}},
      {"an unlock drops the attempts and locks before it",
       {{AttemptMsg("a", 1, kNow)}, {LockMsg("a", s, 300)}, {UnlockMsg(kNow + 1000), kNow + 1000}},
       kNow + 1000,
       0,
       std::nullopt},
      {"what comes from before an unlock is ignored when redelivered after it",
       {{UnlockMsg(kNow + 1000), kNow + 1000},
        {AttemptMsg("a", 1, kNow), kNow + 2000},
        {LockMsg("a", s, 300), kNow + 2000},
        {AttemptMsg("b", 1, kNow + 1500), kNow + 2000}},
       kNow + 2000,
       1,
       std::nullopt},
      {"an unlock from a clock ahead does not wipe what comes after its receipt",
       {{UnlockMsg(kNow + 120 * kMin), kNow}, {AttemptMsg("a", 1, kNow + 1000), kNow + 1000}},
       kNow + 1000,
       1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    FleetRecord r;
    for (const Step& st : c.steps) r.Apply(st.m, st.nowMs, kLimits);
    EXPECT_EQ(r.Count(c.atMs, kLimits), c.count) << c.name;
    EXPECT_EQ(r.LockAt(c.atMs, kLimits), c.lock) << c.name;
    // Every step again, later: a redelivery changes nothing.
    FleetRecord again = r;
    for (const Step& st : c.steps) {
      // Apply also returns true when it merely prunes, so this holds only because nothing in these
      // cases expires within the extra 500 ms.
      EXPECT_FALSE(again.Apply(st.m, st.nowMs + 500, kLimits)) << c.name;
    }
    // Compares the private fields too, such as the unlock time as sent, and so catches a change
    // that the return value failed to report.
    EXPECT_EQ(again, r) << c.name;
  }
}

TEST(FleetRecordTest, DeliveryOrderAndRepetitionDoNotChangeTheRecord) {
  const int64_t s = kNow / 1000;
  // The unlock at kNow - 3500 drops a/1 and a/2 and spares b/1, a/3 and the lock, which starts at
  // kNow - 1000. With four attempts in all the limit of 6 is out of reach, so no counted lock
  // arises in any order.
  std::vector<Message> msgs = {
      AttemptMsg("a", 1, kNow - 5000), AttemptMsg("a", 2, kNow - 4000),
      AttemptMsg("b", 1, kNow - 3000), AttemptMsg("a", 3, kNow - 2000),
      LockMsg("c", s - 1, 300),        UnlockMsg(kNow - 3500),
  };
  std::sort(msgs.begin(), msgs.end(),
            [](const Message& x, const Message& y) { return x.originMs < y.originMs; });
  FleetRecord want;
  for (const Message& m : msgs) want.Apply(m, kNow, kLimits);
  ASSERT_EQ(want.Count(kNow, kLimits), 2) << "a/3 and b/1 after the unlock";

  std::vector<size_t> order(msgs.size());
  // next_permutation goes through every order only when it starts from the ascending one.
  std::iota(order.begin(), order.end(), 0);
  // A fixed seed, so a failing permutation fails again on the next run.
  std::mt19937 rng(25);
  int permutations = 0;
  do {
    FleetRecord r;
    for (size_t i : order) r.Apply(msgs[i], kNow, kLimits);
    // Half of them delivered twice more, in another order.
    std::vector<size_t> again = order;
    std::shuffle(again.begin(), again.end(), rng);
    for (size_t k = 0; k < again.size() / 2; ++k) r.Apply(msgs[again[k]], kNow, kLimits);
    // Comparing the bytes also checks that equal records encode equally, whatever order they were
    // built in.
    ASSERT_EQ(r.Encode(), want.Encode()) << "permutation " << permutations;
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  // Six messages have 6! = 720 orders; fewer would mean the loop ended early.
  EXPECT_EQ(permutations, 720);
}

TEST(FleetRecordTest, AServersAttemptsKeptAreItsLatestWhateverTheOrder) {
  FleetRecord forward, backward;
  // The times lie below the receipt at kNow + 100, so none is clamped and all ten differ. From the
  // fifth on, each newcomer pushes out the oldest, leaving 6 to 9.
  for (uint8_t k = 0; k < 10; ++k) forward.ApplyAttempt("a", Fp(k), kNow + k, kNow + 100, kLimits);
  // Here 9 to 6 are stored first and each later one is dropped on arrival. The test and decrement
  // in one step let an unsigned k reach 0 and stop, which `k >= 0` would never do.
  for (uint8_t k = 10; k-- > 0;) backward.ApplyAttempt("a", Fp(k), kNow + k, kNow + 100, kLimits);
  EXPECT_EQ(forward.attempts(), 4u);
  EXPECT_EQ(forward, backward);
  // An evicted attempt delivered again stays out.
  EXPECT_FALSE(forward.ApplyAttempt("a", Fp(0), kNow, kNow + 200, kLimits));
}

TEST(FleetRecordTest, ExpiryFollowsWhatStillMatters) {
  FleetRecord r;
  EXPECT_EQ(r.ExpiresAtMs(kLimits), 0);
  r.ApplyAttempt("a", Fp(1), kNow, kNow, kLimits);
  EXPECT_EQ(r.ExpiresAtMs(kLimits), kNow + 60 * kMin);
  r.ApplyLock("b", kNow / 1000, 7200, kNow, kLimits);  // capped at the 60 minute timeout
  EXPECT_EQ(r.ExpiresAtMs(kLimits), kNow + 60 * kMin);
  // Both the attempt and the lock date from kNow, before this unlock, and are dropped. Only the
  // tombstone is left, giving 10 + 60 = 70 minutes.
  r.ApplyUnlock(kNow + 10 * kMin, kNow + 10 * kMin);
  EXPECT_EQ(r.ExpiresAtMs(kLimits), kNow + 70 * kMin) << "the tombstone outlives the window";
}

TEST(FleetRecordTest, TheEncodingRoundTripsAndIsStrict) {
  FleetRecord r;
  r.ApplyAttempt("a", Fp(1), kNow, kNow, kLimits);
  r.ApplyAttempt("b", Fp(2), kNow, kNow, kLimits);
  r.ApplyLock("c", kNow / 1000, 300, kNow, kLimits);
  r.ApplyLock("d", kNow / 1000, 300, kNow, kLimits);
  // One millisecond before the other entries, so they survive while both unlock fields are nonzero
  // and take part in the round trip.
  r.ApplyUnlock(kNow - 1, kNow);
  const std::string b = r.Encode();
  auto back = FleetRecord::Decode(b);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);
  auto empty = FleetRecord::Decode(FleetRecord().Encode());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, FleetRecord());

  // Offsets: "FR" v (3) + 4 × 8 (35) + lock count (39) + first lock's server length at 39.
  std::string swapped = b;
  // Byte 39 holds the length 1 and byte 40 the id itself, so this turns the first lock's "c" into
  // "d".
  swapped[40] = 'd';
  // Length, id, start, remaining and receipt of the first lock take 22 bytes, so the second begins
  // at 61 and its id is at 62. Exchanging the two ids leaves both valid and only their order
  // wrong.
  const size_t secondLock = 39 + 1 + 1 + 8 + 4 + 8;
  swapped[secondLock + 1] = 'c';
  std::string badServer = b;
  badServer[40] = '.';
  // Times outside [0, the year 9999], whose arithmetic would overflow.
  std::string farStart = b;
  // The first lock's start follows its one-letter id, at 41.
  farStart.replace(41, 8, "\x7f\xff\xff\xff\xff\xff\xff\xff");
  std::string negativeTombstone = b;
  // The tombstone comes after the 3-byte prefix and the 8-byte unlock time, at 11. Eight 0xff
  // bytes read back as -1.
  negativeTombstone.replace(11, 8, std::string(8, '\xff'));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"empty", ""},
      {"other magic", "XX" + b.substr(2)},
      {"other version", b.substr(0, 2) + "\x02" + b.substr(3)},
      {"truncated", b.substr(0, b.size() - 1)},
      {"a byte more", b + "x"},
      {"locks out of order", swapped},
      {"server id not of the form", badServer},
      {"a huge count", b.substr(0, 35) + "\xff\xff\xff\xff"},
      {"a lock start past the year 9999", farStart},
      {"a negative tombstone", negativeTombstone},
  };
  // Each input is meant to be refused for the reason in its name, which is printed if Decode
  // accepts it.
  for (const auto& [name, bytes] : bad) EXPECT_FALSE(FleetRecord::Decode(bytes)) << name;
}

}  // namespace
}  // namespace qv::agent::fleet
