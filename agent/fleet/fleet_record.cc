/*
 * Merges the attempts, locks and unlocks heard about one address into a record, and answers from
 * it how many attempts count, which lock holds and when the record expires. Apply routes a message
 * to ApplyAttempt, ApplyLock or ApplyUnlock; the first two refuse what is stale against the clock
 * or the tombstone before they prune and merge. Count and LockAt change nothing and test times
 * again, so entries not yet pruned do no harm. Encode writes both collections in key order and
 * Decode insists on that order, because the lookups in attempts_ are binary searches.
 */
#include "agent/fleet/fleet_record.h"

#include <algorithm>
#include <vector>

#include "agent/fleet/byte_io.h"
#include "agent/fleet/server_id.h"

namespace qv::agent::fleet {
namespace {

constexpr std::string_view kMagic = "FR";
constexpr uint8_t kVersion = 1;
// More than any fleet keeps (servers × attempts each): a record beyond it is not one of ours.
constexpr uint64_t kMaxEntries = 1 << 20;

// How many attempts of one server are stored. Without a per-server cap it is lockAttempts, enough
// for one server to reach the limit alone; the floor of 1 matters because Bound indexes order[n -
// keep], which for 0 would be one past the end.
int64_t Keep(const FleetLimits& limits) {
  return limits.perServer > 0 ? limits.perServer : std::max<int64_t>(1, limits.lockAttempts);
}

// The length takes a single byte, as ByteReader::ShortText reads it, so `server` must be at most
// 255 bytes.
void PutServer(std::string& b, const std::string& server) {
  b.push_back(static_cast<char>(server.size()));
  b += server;
}

}  // namespace

// Takes the earlier of the sender's end and the receiver's. A start 7200 s ahead with 300 s
// remaining gives receipt + 7,500,000 ms by the first term and receipt + 300,000 by the second, so
// the second wins; for a start 400 s ago the first term wins, already 100 s in the past.
int64_t FleetRecord::EndOf(const Received& r, const FleetLimits& limits) {
  // Widened before multiplying: a uint32_t of seconds times 1000 would wrap in 32 bits.
  const int64_t remainingMs = int64_t{r.remaining} * 1000;
  return std::min(r.start * 1000 + remainingMs,
                  r.receiptMs + std::min(remainingMs, limits.lockTimeoutMs));
}

// An attempt exactly one window old stays, while a lock ending exactly at `nowMs` goes; Count and
// LockAt draw the same borders, so pruning does not alter their answers at `nowMs`.
bool FleetRecord::Prune(int64_t nowMs, const FleetLimits& limits) {
  bool changed =
      std::erase_if(attempts_, [&](const auto& a) { return a.second < nowMs - limits.windowMs; });
  changed |= std::erase_if(locks_, [&](const auto& l) { return EndOf(l.second, limits) <= nowMs; });
  // An end of 0 means no counted lock. Without that test an empty one would be reported as a
  // change on every call.
  if (counted_.endMs != 0 && counted_.endMs <= nowMs) {
    counted_ = {};
    changed = true;
  }
  return changed;
}

std::vector<std::pair<FleetRecord::AttemptKey, int64_t>>::iterator FleetRecord::LowerBound(
    const AttemptKey& key) {
  return std::lower_bound(attempts_.begin(), attempts_.end(), key,
                          [](const auto& a, const AttemptKey& k) { return a.first < k; });
}

// Relies on attempts_ being sorted by key, which puts the entries of one server side by side in
// [first, last).
void FleetRecord::Bound(const std::string& server, const FleetLimits& limits) {
  const auto first = LowerBound({server, Fingerprint{}});
  auto last = first;
  while (last != attempts_.end() && last->first.first == server) ++last;
  const auto keep = static_cast<size_t>(Keep(limits));
  const auto n = static_cast<size_t>(last - first);
  if (n <= keep) return;
  // The oldest go first; among equal times the smaller fingerprint, so the set kept does not
  // depend on the order attempts came in.
  std::vector<std::pair<int64_t, Fingerprint>> order;
  for (auto it = first; it != last; ++it) order.emplace_back(it->second, it->first.second);
  // Puts at index n - keep the oldest entry to be kept, without a full sort. With n = 5 and keep =
  // 4 the cut is order[1], and just the one entry below it is removed; fingerprints differ within
  // a server, so no two pairs tie.
  std::nth_element(order.begin(), order.begin() + static_cast<ptrdiff_t>(n - keep), order.end());
  const auto cut = order[n - keep];
  // remove_if keeps the survivors in their order, so attempts_ stays sorted.
  attempts_.erase(
      std::remove_if(first, last,
                     [&](const auto& a) { return std::make_pair(a.second, a.first.second) < cut; }),
      last);
}

bool FleetRecord::ApplyAttempt(const std::string& server, const Fingerprint& fp, int64_t originMs,
                               int64_t nowMs, const FleetLimits& limits) {
  const int64_t t = std::min(originMs, nowMs);
  // Refused before Prune runs, so a stale message leaves the record untouched and returns false.
  if (limits.windowMs <= 0 || t < nowMs - limits.windowMs || t < tombstoneMs_) return false;
  bool changed = Prune(nowMs, limits);
  const AttemptKey key{server, fp};
  auto it = LowerBound(key);
  const bool inserted = it == attempts_.end() || it->first != key;
  if (inserted) it = attempts_.insert(it, {key, t});
  bool added = inserted;
  // A repeat can only move the time back, which makes the result the same whichever copy comes
  // first.
  if (!inserted && t < it->second) {
    it->second = t;
    added = true;
  }
  // A new attempt older than all its server keeps is the one bounding drops again.
  if (inserted) {
    Bound(server, limits);
    // Looked up again because the insertion and Bound's erase may have invalidated `it`, and Bound
    // may have dropped the new entry itself.
    auto at = LowerBound(key);
    added = at != attempts_.end() && at->first == key;
  }
  // Counted after the merge, so the attempt that reaches the limit starts the lock. Redeliveries
  // that add nothing cannot start one, and a lock still running is not extended.
  if (added && limits.lockAttempts > 0 && counted_.endMs <= nowMs &&
      Count(nowMs, limits) >= limits.lockAttempts) {
    counted_ = {nowMs, nowMs + limits.lockTimeoutMs};
  }
  return changed || added;
}

bool FleetRecord::ApplyLock(const std::string& server, int64_t start, uint32_t remaining,
                            int64_t nowMs, const FleetLimits& limits) {
  const Received r{start, remaining, nowMs};
  // The start is in whole seconds: one of 1,700,000,000 is refused under a tombstone of
  // 1,700,000,000,500 ms.
  if (start * 1000 < tombstoneMs_ || EndOf(r, limits) <= nowMs) return false;
  bool changed = Prune(nowMs, limits);
  auto [it, inserted] = locks_.try_emplace(server, r);
  Received& have = it->second;
  if (inserted) return true;
  if (start > have.start) {
    have = r;
    return true;
  }
  // For the same start the longest length and earliest receipt win, so a later redelivery does not
  // push back the cap that EndOf counts from the receipt.
  if (start == have.start && (remaining > have.remaining || nowMs < have.receiptMs)) {
    have.remaining = std::max(have.remaining, remaining);
    have.receiptMs = std::min(have.receiptMs, nowMs);
    return true;
  }
  return changed;
}

bool FleetRecord::ApplyUnlock(int64_t timeMs, int64_t nowMs) {
  // Compares the time as sent, not the clamped tombstone. An unlock two hours ahead would
  // otherwise pass again on redelivery, and its tombstone would move up to the new `nowMs`, wiping
  // what came in between.
  if (timeMs <= unlockMs_) return false;
  unlockMs_ = timeMs;
  tombstoneMs_ = std::max(tombstoneMs_, std::min(timeMs, nowMs));
  std::erase_if(attempts_, [&](const auto& a) { return a.second < tombstoneMs_; });
  std::erase_if(locks_, [&](const auto& l) { return l.second.start * 1000 < tombstoneMs_; });
  if (counted_.startMs < tombstoneMs_) counted_ = {};
  return true;
}

// The record holds no address and none is compared here: the caller must pick the record that
// belongs to the message.
bool FleetRecord::Apply(const Message& m, int64_t nowMs, const FleetLimits& limits) {
  if (const auto* a = std::get_if<AttemptBody>(&m.body)) {
    return ApplyAttempt(m.serverId, a->fingerprint, m.originMs, nowMs, limits);
  }
  if (const auto* l = std::get_if<LockBody>(&m.body)) {
    return ApplyLock(m.serverId, l->start, l->remaining, nowMs, limits);
  }
  return ApplyUnlock(std::get<UnlockBody>(m.body).timeMs, nowMs);
}

int64_t FleetRecord::Count(int64_t nowMs, const FleetLimits& limits) const {
  int64_t total = 0;
  int64_t ofServer = 0;
  const std::string* server = nullptr;
  // A change of server resets the cap, which works only because the sort keeps each server's
  // entries together.
  for (const auto& [key, t] : attempts_) {
    if (server == nullptr || key.first != *server) {
      server = &key.first;
      ofServer = 0;
    }
    if (t < nowMs - limits.windowMs || t > nowMs) continue;
    // Needed besides Bound, since Decode does not trim a record to the current limits. Entries
    // outside the window were skipped above and use up none of the cap.
    if (limits.perServer > 0 && ofServer >= limits.perServer) continue;
    ++ofServer;
    ++total;
  }
  return total;
}

std::optional<FleetRecord::InForce> FleetRecord::LockAt(int64_t nowMs,
                                                        const FleetLimits& limits) const {
  std::optional<InForce> best;
  // Considered first, and replaced only by a strictly later end, so on a tie the counted lock
  // wins, then the smallest server id.
  if (counted_.endMs > nowMs) best = InForce{counted_.endMs, ""};
  for (const auto& [server, r] : locks_) {
    const int64_t end = EndOf(r, limits);
    if (end > nowMs && (!best || end > best->endMs)) best = InForce{end, server};
  }
  return best;
}

int64_t FleetRecord::ExpiresAtMs(const FleetLimits& limits) const {
  // One window after the tombstone, any attempt it would refuse is too old to count anyway. A
  // tombstone of 0 means no unlock, and an empty record yields 0.
  int64_t at = tombstoneMs_ == 0 ? 0 : tombstoneMs_ + limits.windowMs;
  for (const auto& [key, t] : attempts_) at = std::max(at, t + limits.windowMs);
  for (const auto& [server, r] : locks_) at = std::max(at, EndOf(r, limits));
  return std::max(at, counted_.endMs);
}

// "FR" version | i64 unlock | i64 tombstone | i64 counted start | i64 counted end
// | u32 n, n × (server, i64 start, u32 remaining, i64 receipt), in server order
// | u32 n, n × (server, fingerprint, i64 time), in (server, fingerprint) order
std::string FleetRecord::Encode() const {
  std::string b(kMagic);
  b.reserve(64 + locks_.size() * 40 + attempts_.size() * 64);
  b.push_back(static_cast<char>(kVersion));
  PutInt64(b, unlockMs_);
  PutInt64(b, tombstoneMs_);
  PutInt64(b, counted_.startMs);
  PutInt64(b, counted_.endMs);
  PutUint(b, locks_.size(), 4);
  for (const auto& [server, r] : locks_) {
    PutServer(b, server);
    PutInt64(b, r.start);
    PutUint(b, r.remaining, 4);
    PutInt64(b, r.receiptMs);
  }
  PutUint(b, attempts_.size(), 4);
  for (const auto& [key, t] : attempts_) {
    PutServer(b, key.first);
    PutArray(b, key.second);
    PutInt64(b, t);
  }
  return b;
}

Result<FleetRecord> FleetRecord::Decode(std::string_view b) {
  auto bad = [](std::string_view what) { return Fail(Errorf("fleet record: {}", what)); };
  if (b.size() < kMagic.size() + 1 || b.substr(0, kMagic.size()) != kMagic) {
    return bad("not a fleet record");
  }
  if (static_cast<uint8_t>(b[kMagic.size()]) != kVersion) return bad("unknown version");
  ByteReader c(b.substr(kMagic.size() + 1));
  FleetRecord r;
  uint64_t n;
  // Read in the order Encode writes. The && and || stop at the first failed read, so `n` is
  // compared only once it has been set.
  if (!c.Time(r.unlockMs_) || !c.Time(r.tombstoneMs_) || !c.Time(r.counted_.startMs) ||
      !c.Time(r.counted_.endMs) || !c.Uint(4, n) || n > kMaxEntries) {
    return bad("truncated header");
  }
  for (uint64_t i = 0; i < n; ++i) {
    std::string server;
    Received l;
    uint64_t remaining;
    // The start is bounded in seconds, since EndOf and the tombstone checks multiply it by 1000.
    if (!c.ShortText(server) || !ValidServerId(server) || !c.Time(l.start, kMaxTimeSeconds) ||
        !c.Uint(4, remaining) || !c.Time(l.receiptMs)) {
      return bad("lock entry");
    }
    l.remaining = static_cast<uint32_t>(remaining);
    // Equal ids fail too, so a duplicate is refused instead of being silently dropped by the map.
    if (!r.locks_.empty() && r.locks_.rbegin()->first >= server) return bad("locks out of order");
    r.locks_.emplace_hint(r.locks_.end(), std::move(server), l);
  }
  if (!c.Uint(4, n) || n > kMaxEntries) return bad("truncated attempts");
  // Each entry takes at least 42 bytes: a count the bytes cannot hold reserves nothing.
  r.attempts_.reserve(std::min<uint64_t>(n, c.left() / 42));
  for (uint64_t i = 0; i < n; ++i) {
    AttemptKey key;
    int64_t t;
    if (!c.ShortText(key.first) || !ValidServerId(key.first) || !c.Array(key.second) || !c.Time(t))
      return bad("attempt entry");
    // Keeps attempts_ strictly ascending, which LowerBound, Bound and Count depend on.
    if (!r.attempts_.empty() && r.attempts_.back().first >= key) {
      return bad("attempts out of order");
    }
    r.attempts_.emplace_back(std::move(key), t);
  }
  if (c.left() != 0) return bad("bytes after the record");
  return r;
}

}  // namespace qv::agent::fleet
