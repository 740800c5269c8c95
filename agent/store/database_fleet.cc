// The lock database's part of the fleet: the epoch and sequence of its messages, the outbox
// written in the batches of the attempts it records, and the fleet records of addresses.
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>

#include "agent/store/database.h"
#include "agent/store/database_batch.h"
#include "agent/store/fleet_keys.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

// Fills the string from its last byte back, so the most significant byte comes first: 258 becomes
// six zero bytes, then 1 and 2. The result is eight bytes for any value, zero included, which is
// the only length FromBigEndian accepts.
std::string BigEndian(uint64_t v) {
  std::string b(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return b;
}

// A value of any other length reads as nothing instead of as a number. The cast to uint8_t matters
// where char is signed: without it a byte above 0x7f would be sign-extended and overwrite the
// higher bits already gathered.
std::optional<uint64_t> FromBigEndian(std::string_view b) {
  if (b.size() != 8) return std::nullopt;
  uint64_t v = 0;
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// The slice borrows the view's memory, so the text behind it must outlive the slice.
leveldb::Slice AsSlice(std::string_view v) { return leveldb::Slice(v.data(), v.size()); }

}  // namespace

int64_t Database::unixMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
      .count();
}

// Hands out a shared pointer copied under settingsLock, so a caller keeps a usable identity even
// if SetFleet replaces it in the meantime.
std::shared_ptr<const FleetIdentity> Database::fleetIdentity() const {
  MutexLock held(settingsLock);
  return fleet;
}

// Makes sure an epoch exists in the store before the identity becomes visible. A failure on the
// way returns with the previous identity still in place. A null identity skips the epoch and
// simply replaces the current one.
Status Database::SetFleet(std::shared_ptr<const FleetIdentity> identity) {
  if (identity && epoch.load() == 0) {
    MutexLock held(lock);
    // The epoch was tested without the lock, so two callers may both have seen 0. Reading the
    // store again under the lock lets the second one take the value the first wrote instead of
    // drawing another.
    auto stored = readValue(kEpochKey, nullptr);
    if (!stored) return Fail(Wrap(stored.error(), "read store epoch"));
    std::optional<uint64_t> have = *stored ? FromBigEndian(**stored) : std::nullopt;
    if (!have || *have == 0) {
      uint64_t fresh = 0;
      // In memory 0 means that no epoch is loaded, so a random 0 is drawn again.
      while (fresh == 0) {
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&fresh), sizeof fresh) != 1) {
          return Fail(Error("store epoch: no random bytes"));
        }
      }
      Batch batch;
      batch.Put(kEpochKey, BigEndian(fresh));
      leveldb::Status st;
      {
        ReaderLock handle(handleLock);
        if (!db || writeFailed) return Fail(Error("store epoch: the store takes no writes"));
        st = db->Write(leveldb::WriteOptions(), &batch.ops);
      }
      if (!st.ok()) return Fail(Errorf("store epoch: {}", st.ToString()));
      have = fresh;
    }
    // Set only once the epoch is read from the store or written to it, so messages do not carry
    // one that a restart would lose.
    epoch.store(*have);
  }
  MutexLock held(settingsLock);
  fleet = std::move(identity);
  return Ok();
}

// Restores the in-memory counters from the store: the sequence, the epoch and the outbox's depth.
// The sequence becomes the larger of the stored one and the highest found in an entry: with 7
// stored and an entry at 9, the next message gets 10.
Status Database::loadOutbox() {
  MutexLock held(lock);
  auto last = readValue(kSequenceKey, nullptr);
  if (!last) return Fail(Wrap(last.error(), "read outbox sequence"));
  if (*last) sequence = FromBigEndian(**last).value_or(0);
  // A failed read is passed over here: the epoch stays 0, and SetFleet then reads it again and
  // reports the error.
  if (auto e = readValue(kEpochKey, nullptr); e && *e) epoch.store(FromBigEndian(**e).value_or(0));
  uint64_t depth = 0;
  {
    ReaderLock handle(handleLock);
    if (!db) return Fail(Error("read outbox: no store"));
    leveldb::ReadOptions ro;
    // The scan passes over the whole outbox once, so its blocks are kept from pushing more useful
    // ones out of the cache.
    ro.fill_cache = false;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
    for (it->Seek(AsSlice(kOutboxPrefix));
         it->Valid() && it->key().starts_with(AsSlice(kOutboxPrefix)); it->Next()) {
      ++depth;
      // A sequence is never used twice, whatever the sequence key says.
      if (auto seq = OutboxSequence(it->key().ToString())) sequence = std::max(sequence, *seq);
    }
    // An iterator also becomes invalid on a read error, so without this check a partial count
    // would be taken for the depth.
    if (!it->status().ok()) return Fail(Errorf("read outbox: {}", it->status().ToString()));
  }
  outboxDepth.store(depth);
  return Ok();
}

// Tells whether attempts for this address and user may go to the fleet. An empty user skips the
// whitelists and the autowhitelist and is publishable. An autowhitelist entry still counts in its
// last second: with LockExpireAt 1000 the answer is false at 1000 and true from 1001.
Result<bool> Database::publishable(std::string_view ip, std::string_view user, const Config& cfg) {
  if (!user.empty() && whitelisted(ListFile::kUsers, ip, user)) return false;
  if (!user.empty() && whitelisted(ListFile::kUserIPs, ip, user)) return false;
  if (user.empty() || !cfg.UserIPLock.IsAutowhitelistEnabled()) return true;
  auto aw = readRecord(AutowhitelistKey(ip, user));
  if (!aw) return Fail(Wrap(aw.error(), "read user/ip autowhitelist record"));
  return aw->LockExpireAt < clock.UnixSeconds();
}

// Looks in the batch first, because the store does not show its changes until it is written.
// Without that, a second change to the same address in one batch would start from the old record
// and overwrite the first.
Result<fleet::FleetRecord> Database::readFleetRecord(Batch& batch, const std::string& key) {
  if (auto it = batch.fleetRecords.find(key); it != batch.fleetRecords.end()) return it->second;
  auto value = readValue(key, nullptr);
  if (!value) return Fail(value.error());
  if (!*value) return fleet::FleetRecord{};
  auto r = fleet::FleetRecord::Decode(**value);
  // A record that does not decode is replaced, as the expiry pass would delete it.
  if (!r) return fleet::FleetRecord{};
  return std::move(*r);
}

// Numbers, encodes and queues one message; callers leave serverId, epoch and sequence blank
// because they are set here. The number continues from the batch if it has used one, else from the
// store's: after 41, two messages in one batch get 42 and 43.
void Database::addToOutbox(Batch& batch, const FleetIdentity& identity, fleet::Message m,
                           const Config& cfg, const fleet::AdminKey* admin) {
  const uint64_t seq = (batch.sequence != 0 ? batch.sequence : sequence) + 1;
  m.serverId = identity.serverId;
  m.epoch = epoch.load();
  m.sequence = seq;
  auto bytes = fleet::Encode(m, identity.fleetKey, admin);
  // An address this form cannot carry (not an address text) stays local.
  if (!bytes) return;
  batch.Put(OutboxKey(seq), *bytes);
  // Written in the same batch as the entry, so the two reach the store together or not at all.
  batch.Put(kSequenceKey, BigEndian(seq));
  batch.sequence = seq;
  ++batch.outboxChange;
  // A limit of zero or less works as 1.
  const auto limit = static_cast<uint64_t>(std::max<int64_t>(cfg.FleetOutboxLimit, 1));
  if (outboxDepth.load() + static_cast<uint64_t>(batch.outboxChange) <= limit) return;
  // Past the limit the oldest go: the store's first entry that this batch does not drop yet.
  std::string drop;
  {
    ReaderLock handle(handleLock);
    if (!db) return;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    // The iterator still shows entries this batch deletes, so the search starts after the last one
    // dropped. With a limit of 3 and entries 5, 6 and 7 stored, the first new message drops 5 and
    // the second starts at 6 and drops that. Entries the batch itself adds are not visible here
    // and so are not dropped.
    const std::string from = OutboxKey(batch.outboxDroppedUpTo + 1);
    it->Seek(from);
    if (it->Valid() && it->key().starts_with(AsSlice(kOutboxPrefix))) drop = it->key().ToString();
  }
  auto dropSeq = OutboxSequence(drop);
  if (!dropSeq) return;
  batch.Delete(drop);
  batch.outboxDroppedUpTo = *dropSeq;
  --batch.outboxChange;
  ++batch.outboxDrops;
}

// Only adds to the batch; the caller writes it. The publish flag governs the attempts alone: a
// lock start is queued whether or not they are published.
Status Database::addFleetAttempts(Batch& batch, const FleetIdentity& identity, std::string_view ip,
                                  std::span<const std::string_view> digests, int64_t atSecond,
                                  bool publish, std::optional<int64_t> ipLockStart,
                                  const Config& cfg) {
  if (publish && !digests.empty()) {
    const fleet::FleetLimits limits = FleetLimitsOf(cfg);
    const std::string key = FleetRecordKey(cfg, ip);
    auto record = readFleetRecord(batch, key);
    if (!record) return Fail(Wrap(record.error(), "read fleet record"));
    const int64_t originMs = atSecond * 1000;
    // The clock may have stepped back since the attempt's second was taken; the maximum keeps the
    // present from falling before the origin.
    const int64_t nowMs = std::max(unixMillis(), originMs);
    bool changed = false;
    for (std::string_view digest : digests) {
      const fleet::Fingerprint fp =
          fleet::FleetFingerprint(identity.fleetKey, identity.serverId, digest);
      // An attempt that leaves the record unchanged is not sent either.
      if (!record->ApplyAttempt(identity.serverId, fp, originMs, nowMs, limits)) continue;
      changed = true;
      addToOutbox(batch, identity,
                  fleet::Message{.serverId = {},
                                 .epoch = 0,
                                 .sequence = 0,
                                 .originMs = originMs,
                                 .body = fleet::AttemptBody{std::string(ip), fp}},
                  cfg);
    }
    if (changed) {
      // Written once after the loop, however many digests changed it. Encode has to come before
      // the record is moved into the batch's map, where a later change in the same batch finds it.
      batch.Put(key, record->Encode());
      batch.fleetRecords.insert_or_assign(key, std::move(*record));
    }
    // Kept in memory with the request's other outcomes when the store takes no writes, and
    // counted and sent when it does again.
    batch.outcomes.push_back({std::string(kFleetRecordPrefix) + std::string(ip), cfg.FleetIPLock,
                              digests, atSecond, false});
  }
  if (ipLockStart) {
    // The timeout is clamped to what the message's 32-bit field holds: -5 is sent as 0, and
    // 5000000000 as 4294967295.
    addToOutbox(batch, identity,
                fleet::Message{.serverId = {},
                               .epoch = 0,
                               .sequence = 0,
                               .originMs = *ipLockStart * 1000,
                               .body = fleet::LockBody{std::string(ip), *ipLockStart,
                                                       static_cast<uint32_t>(std::clamp<int64_t>(
                                                           cfg.IPLock.Timeout, 0, UINT32_MAX))}},
                cfg);
  }
  return Ok();
}

// Returns up to max entries with sequences above after, so a caller continues by passing the last
// one it received, or 0 to begin. It takes only handleLock, so entries can be added or deleted
// between two calls.
Result<std::vector<Database::OutboxEntry>> Database::ReadOutbox(uint64_t after, size_t max) {
  if (closed.load() != 0) return Fail(ErrClosed());
  std::vector<OutboxEntry> out;
  ReaderLock handle(handleLock);
  if (!db) return Fail(Error("read outbox: no store", kStoreUnavailable));
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
  for (it->Seek(OutboxKey(after + 1));
       out.size() < max && it->Valid() && it->key().starts_with(AsSlice(kOutboxPrefix));
       it->Next()) {
    auto seq = OutboxSequence(it->key().ToString());
    const leveldb::Slice v = it->value();
    // The kind is read from the fourth byte, so shorter values are skipped; they do not count
    // towards max.
    if (!seq || v.size() < 4) continue;
    out.push_back({*seq, static_cast<fleet::MessageKind>(v[3]), v.ToString()});
  }
  if (!it->status().ok()) return Fail(Errorf("read outbox: {}", it->status().ToString()));
  return out;
}

Status Database::DeleteOutbox(std::span<const uint64_t> sequences) {
  if (closed.load() != 0) return Fail(ErrClosed());
  MutexLock held(lock);
  Batch batch;
  for (uint64_t seq : sequences) {
    const std::string key = OutboxKey(seq);
    // Deleting an absent key succeeds in LevelDB as well, so the lookup is what keeps outboxChange
    // from counting entries already gone.
    auto have = readValue(key, nullptr);
    if (!have) return Fail(have.error());
    // Dropped at the limit meanwhile, or acknowledged twice.
    if (!*have) continue;
    batch.Delete(key);
    --batch.outboxChange;
  }
  if (batch.count == 0) return Ok();
  return writeBatch(batch);
}

// Clears the address in the fleet record and queues the unlock in one batch. The message is queued
// even if the record did not change, since other servers may still hold a lock. This server's own
// lock of the address is not touched here.
Status Database::FleetUnlock(std::string_view ip, const fleet::AdminKey* admin) {
  if (closed.load() != 0) return Fail(ErrClosed());
  const auto cfg = settings();
  const auto identity = fleetIdentity();
  if (!identity) return Fail(Error("the fleet is off"));
  MutexLock held(lock);
  Batch batch;
  const std::string key = FleetRecordKey(*cfg, ip);
  auto record = readFleetRecord(batch, key);
  if (!record) return Fail(Wrap(record.error(), "read fleet record"));
  const int64_t nowMs = unixMillis();
  if (record->ApplyUnlock(nowMs, nowMs)) batch.Put(key, record->Encode());
  // Taken after the record's Put, so a difference can come only from addToOutbox. If the message
  // cannot be encoded, the return below comes before the write and the record's change is
  // discarded too.
  const int before = batch.count;
  addToOutbox(batch, *identity,
              fleet::Message{.serverId = {},
                             .epoch = 0,
                             .sequence = 0,
                             .originMs = nowMs,
                             .body = fleet::UnlockBody{std::string(ip), nowMs, {}}},
              *cfg, admin);
  if (batch.count == before) return Fail(Errorf("{} cannot be sent to the fleet", ip));
  if (auto s = writeBatch(batch); !s) return s;
  // Comes after the write, so whoever it wakes finds the entry in the outbox.
  if (identity->outboxWake) identity->outboxWake->Notify();
  return Ok();
}

// A missing record gives an empty optional, but one that does not decode is an error here, whereas
// readFleetRecord starts afresh from it.
Result<std::optional<fleet::FleetRecord>> Database::FleetRecordOf(std::string_view ip) {
  if (closed.load() != 0) return Fail(ErrClosed());
  auto value = readValue(FleetRecordKey(*settings(), ip), nullptr);
  if (!value) return Fail(Wrap(value.error(), "read fleet record"));
  if (!*value) return std::optional<fleet::FleetRecord>();
  auto r = fleet::FleetRecord::Decode(**value);
  if (!r) return Fail(Wrap(r.error(), "unmarshal"));
  return std::optional<fleet::FleetRecord>(std::move(*r));
}

// An empty result means that there is no record or that LockAt finds no lock at the present time.
// The check for a closed store is made in FleetRecordOf.
Result<std::optional<fleet::FleetRecord::InForce>> Database::FleetLock(std::string_view ip) {
  const auto cfg = settings();
  auto r = FleetRecordOf(ip);
  if (!r) return Fail(r.error());
  if (!*r) return std::optional<fleet::FleetRecord::InForce>();
  return (*r)->LockAt(unixMillis(), FleetLimitsOf(*cfg));
}

// Applies received messages to the fleet records in one batch and returns how many of them changed
// something. Any read or write error fails the whole call, and nothing from the batch is kept for
// later.
Result<size_t> Database::ApplyFleet(std::span<const Received> received) {
  if (closed.load() != 0) return Fail(ErrClosed());
  const auto cfg = settings();
  const auto identity = fleetIdentity();
  const fleet::FleetLimits limits = FleetLimitsOf(*cfg);
  MutexLock held(lock);
  if (writeFailed) {
    return Fail(Error(fmt::format("store unavailable: {}", writeError), kStoreUnavailable));
  }
  Batch batch;
  size_t changed = 0;
  const int64_t nowMs = unixMillis();
  for (const Received& r : received) {
    const fleet::Message& m = r.message;
    const bool unlock = m.kind() == fleet::MessageKind::kUnlock;
    // This server's own attempts and locks are in its store from the batch that recorded them.
    if (!unlock && identity && m.serverId == identity->serverId) continue;
    const std::string key = FleetRecordKey(*cfg, m.address());
    auto record = readFleetRecord(batch, key);
    if (!record) return Fail(Wrap(record.error(), "read fleet record"));
    bool did = record->Apply(m, nowMs, limits);
    if (unlock && r.adminSigned) {
      // The administrators' signature also ends this server's own lock of the address.
      const std::string ipKey = kIPLock.key(*cfg, m.address(), "");
      auto local = readRecord(ipKey);
      if (!local) return Fail(Wrap(local.error(), "read ip record"));
      if (!local->IsEmpty()) {
        batch.Delete(ipKey);
        // The largest sequence number covers every overlay entry of this key, so none of them
        // outlives the deleted record.
        batch.merged.emplace_back(ipKey, std::numeric_limits<uint64_t>::max());
        log::Info("unlock", {{"key", ipKey}, {"kind", "ip"}, {"by", "fleet"}});
        did = true;
      }
    }
    if (!did) continue;
    ++changed;
    batch.Put(key, record->Encode());
    // Lets a later message for the same address in this call build on this result.
    batch.fleetRecords.insert_or_assign(key, std::move(*record));
  }
  if (batch.count == 0) return changed;
  if (auto s = writeBatch(batch); !s) return Fail(s.error());
  return changed;
}

}  // namespace qv::agent
