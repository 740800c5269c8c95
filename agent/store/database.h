// Database: the lock database of one configuration generation. It keeps one Record per key in a
// LevelDB store under <mod_db_path>/leveldb, evaluates and records the three lock kinds and the
// autowhitelist, and runs a background task that drops expired attempts and ended locks. Damage
// the store reports, at opening or while serving, is repaired in place and the operation tried
// again. While the store cannot be written (a full or read-only file system), the outcomes of
// requests are kept in memory and written once it can; a task of its own retries the store.
// CheckLock, WriteAttempts and RemoveSuccess are safe to call from any number of threads at
// once; Close (and the destructor) from one owner.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/config.h"
#include "agent/fleet/fleet_record.h"
#include "agent/fleet/message.h"
#include "agent/store/lock_kind.h"
#include "agent/store/overlay.h"
#include "agent/store/record.h"
#include "agent/store/store_options.h"
#include "agent/watchdog/task_guard.h"
#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/file/secret.h"
#include "platform/sync/mutex.h"
#include "platform/sync/wait_group.h"

namespace leveldb {
class DB;
class Env;
class Snapshot;
class WriteBatch;
}  // namespace leveldb

namespace qv::agent {

class UserWhiteList;
class UserIPWhiteList;

// What a lock check found for a pair, kind by kind: the lock bits and, for callers that show
// why, the autowhitelist and each kind's whitelist and record.
struct LockReport {
  struct Kind {
    bool looked = false;       // the kind is enabled and applies to the pair
    bool whitelisted = false;  // its file whitelist lists the user or pair: not read
    int64_t lockExpireAt = 0;  // of the record read, 0 for none
    bool locked = false;
  };
  int64_t now = 0;  // the Unix second of the check
  // The end of the pair's autowhitelist as read, 0 for none or when it is off. While it runs
  // no kind is looked at.
  int64_t autowhitelistUntil = 0;
  bool autowhitelisted = false;
  std::array<Kind, kLockKindCount> kinds{};  // in kLockKinds order
  // While the fleet is on: whether the address's fleet record was read, and the fleet lock in
  // force. The file whitelists do not exempt an address from it.
  bool fleetLooked = false;
  std::optional<fleet::FleetRecord::InForce> fleetLock;

  const Kind& Of(const LockKind& kind) const {
    return kinds[static_cast<size_t>(&kind - kLockKinds.data())];
  }
  // The sum of the bits of the locked kinds.
  int Bits() const;
};

// "database: closed" (kind Closed): the answer of CheckLock, WriteAttempts and the expiry pass
// once the Database is closed.
const Error& ErrClosed();

// Error kinds of store errors that callers act on. A store whose LOCK another process holds must
// not be touched at all; a damaged store is repaired.
inline constexpr std::string_view kStoreHeld = "StoreHeld";
inline constexpr std::string_view kStoreCorrupt = "StoreCorrupt";
// The store takes no writes, or no handle is open and memory knows nothing of a check's keys.
inline constexpr std::string_view kStoreUnavailable = "StoreUnavailable";
// The kind of Walk's error when another walk still ran at the end of its wait.
inline constexpr std::string_view kWalkBusy = "WalkBusy";

// This server in the fleet, as the store records for it: the id its messages carry and the
// fleet key they are signed and its fingerprints made under.
struct FleetIdentity {
  std::string serverId;
  Secret fleetKey;
  // Notified after a write added to the outbox (null: none).
  std::shared_ptr<Wakeup> outboxWake;
};

class Database {
 public:
  // Opens (creating it when missing) the store <cfg.Database>/leveldb, runs the first expiry
  // pass and starts the expiry task, whose body runs through `guard`. A damaged store is
  // repaired in place; only one that cannot be repaired is moved aside (renamed next to itself
  // with a time stamp) and replaced by a new one. A store held by another process (kind
  // kStoreHeld) or one that fails with an I/O error is returned as the store's error, untouched.
  // `clock` must outlive the Database; `env` (not owned, may be null for the default) too. The
  // Database keeps its own copy of `cfg`'s lock settings.
  static Result<std::unique_ptr<Database>> Open(const Config& cfg, const Clock& clock = RealClock(),
                                                TaskGuard guard = {}, leveldb::Env* env = nullptr);
  // The store directory for `cfg`: mod_db_path joined with "leveldb", cleaned.
  static std::string StorePath(const Config& cfg);

  ~Database();  // closes when still open
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Marks the Database closed, stops its tasks, tries once more to write what the store could
  // not take (logging how much stays unwritten) and closes the store. A second call does
  // nothing and returns no error.
  Status Close() EXCLUDES(lock, handleLock);

  // The sum of the lock bits in force for the pair; 0 while the pair is autowhitelisted. While
  // no store handle is open it is decided from the locks in force copied before the handle was
  // closed and the outcomes kept in memory; a pair none of whose keys either knows is an error
  // of kind kStoreUnavailable.
  Result<int> CheckLock(std::string_view ip, std::string_view user) EXCLUDES(handleLock);
  // The same check, with what it found kind by kind. Reads only; records nothing.
  Result<LockReport> InspectLocks(std::string_view ip, std::string_view user) EXCLUDES(handleLock);
  // Records the failed attempts of one request under the user, the address and the pair, with
  // one store write.
  Status WriteAttempts(std::string_view ip, std::string_view user,
                       std::span<const std::string_view> attempts) EXCLUDES(lock, handleLock);
  Status WriteAttempts(std::string_view ip, std::string_view user, std::string_view attempt)
      EXCLUDES(lock, handleLock) {
    return WriteAttempts(ip, user, std::span<const std::string_view>(&attempt, 1));
  }
  // Clears the user's and the pair's attempts and grants the pair its autowhitelist.
  // Both record into memory while the store takes no writes, and answer success.
  Status RemoveSuccess(std::string_view ip, std::string_view user) EXCLUDES(lock, handleLock);

  // The admin's view of the store. The walks read one snapshot of the store and never take the
  // store lock, so requests are recorded while they run.
  struct StoredRecord {
    std::string key;
    Record record;
    // A fleet record, which walks also give (its `record` then stays empty); null for the
    // records of the lock kinds.
    std::shared_ptr<const fleet::FleetRecord> fleet = nullptr;
  };
  // Every record whose key `keep` accepts (null: every record); values that do not decode are
  // left out (the expiry pass deletes them).
  Result<std::vector<StoredRecord>> Records(
      const std::function<bool(std::string_view key)>& keep = {}) EXCLUDES(lock, handleLock);
  // The number of lock records in the store (the fleet's keys left out).
  Result<uint64_t> CountRecords() EXCLUDES(lock, handleLock);
  // The keys in force (a lock or an autowhitelist that has not ended) by KeyKind, counted on
  // one snapshot of the store. The last count is given again while nothing was written and
  // nothing it counted has ended, and, so that frequent callers of a large store spend at most
  // about 1% of a core on it, for 100 times as long as its walk took.
  using KeyCounts = std::array<uint64_t, kKeyKindCount>;
  Result<KeyCounts> CountKeysInForce() EXCLUDES(lock, handleLock, keysLock);

  // What a RecordWalk reads: the keys of `ranges` after `after`, and of those the records of the
  // keys `keep` accepts.
  struct WalkScope {
    // [first, end) each, in key order and apart; an empty end is the end of the store. None:
    // the whole store.
    std::vector<std::pair<std::string, std::string>> ranges;
    // The walk begins after this key; empty: at the beginning.
    std::string after;
    // Looks at the key only, before its value is decoded; null: every key.
    std::function<bool(std::string_view key)> keep;
  };
  class RecordWalk;
  // Starts a walk over one snapshot of the store. One walk runs at a time: this one waits up to
  // `wait` (of the Database's clock) for the running one to end, and fails with kind kWalkBusy
  // after that.
  Result<std::unique_ptr<RecordWalk>> Walk(WalkScope scope, std::chrono::milliseconds wait)
      EXCLUDES(handleLock, walkLock);
  // Deletes `keys` with one store write and gives the records they held (keys that held none
  // are left out). Unlike RemoveSuccess it grants nothing.
  Result<std::vector<StoredRecord>> RemoveKeys(std::span<const std::string> keys)
      EXCLUDES(lock, handleLock);
  // The bytes the store's files take on disk.
  uint64_t StoreBytes() const;
  const std::string& Path() const { return path; }
  // The Unix second since which outcomes wait in memory for the store; nullopt while they are
  // all in it.
  std::optional<int64_t> UnavailableSince() const;
  // Keys whose waiting outcomes were dropped at store_outage_max_keys, over the Database's life.
  uint64_t OutageKeysDropped() const { return overlay.Evicted(); }

  // Takes the lock settings of a new generation's configuration; the store path stays the one
  // the Database was opened with. Safe to call while requests run: each request uses the
  // settings it started with.
  void Reconfigure(const Config& cfg) EXCLUDES(settingsLock);

  // The file whitelists consulted by CheckLock; null for an absent list. Not owned: they must
  // outlive the Database or be replaced first.
  void SetWhitelists(UserWhiteList* users, UserIPWhiteList* userIPs);

  // ---- the fleet
  // Turns the fleet's recording on (non-null) or off. While it is on, WriteAttempts also counts
  // this server's attempts in the address's fleet record and writes their messages (and that of
  // an IP lock it starts) to the outbox, in the same batch. The first call that turns it on
  // gives the store its epoch when it has none.
  Status SetFleet(std::shared_ptr<const FleetIdentity> fleet) EXCLUDES(lock, handleLock);
  // The store's random epoch (0 until the fleet first used the store): with the sequence it
  // makes message ids unique across restarts and recreated stores.
  uint64_t Epoch() const { return epoch.load(); }

  struct OutboxEntry {
    uint64_t sequence = 0;
    fleet::MessageKind kind{};
    std::string bytes;  // the signed message
  };
  // Up to `max` outbox entries after sequence `after`, in sequence order.
  Result<std::vector<OutboxEntry>> ReadOutbox(uint64_t after, size_t max) EXCLUDES(handleLock);
  // Deletes the entries the stream acknowledged, with one store write.
  Status DeleteOutbox(std::span<const uint64_t> sequences) EXCLUDES(lock, handleLock);
  uint64_t OutboxDepth() const { return outboxDepth.load(); }
  // Entries dropped at fleet_outbox_limit, over the Database's life.
  uint64_t OutboxDropped() const { return outboxDropped.load(); }

  // A received message that decoded and verified; `adminSigned` when its unlock carries a
  // signature the admin key verifies.
  struct Received {
    fleet::Message message;
    bool adminSigned = false;
  };
  // Applies a batch of received messages with one store write; applying one again changes
  // nothing. Gives how many changed a record. Fails (kind kStoreUnavailable) while the store
  // takes no writes, so that the caller acknowledges nothing.
  Result<size_t> ApplyFleet(std::span<const Received> received) EXCLUDES(lock, handleLock);
  // Ends the fleet's state of the address here and sends the unlock to the fleet, signed with
  // `admin` when given (a key that can sign), so that the others also end their own IP locks.
  // Errors: the fleet is off, the store's.
  Status FleetUnlock(std::string_view ip, const fleet::AdminKey* admin) EXCLUDES(lock, handleLock);
  // The address's fleet record, nullopt for none.
  Result<std::optional<fleet::FleetRecord>> FleetRecordOf(std::string_view ip) EXCLUDES(handleLock);
  // The fleet lock in force for the address, read from the local store only.
  Result<std::optional<fleet::FleetRecord::InForce>> FleetLock(std::string_view ip)
      EXCLUDES(handleLock);

 private:
  friend class DatabaseTestPeer;

  // A write batch and the number of operations in it.
  struct Batch;

  Database(const Config& cfg, const Clock& clock, TaskGuard guard, std::string path,
           std::unique_ptr<leveldb::Env> env, StoreOptions options,
           std::unique_ptr<leveldb::DB> db);

  std::shared_ptr<const Config> settings() const EXCLUDES(settingsLock);

  // How a read went: the sequence number of the last overlay entry merged (0: none), and
  // whether the store or memory knows the key (always while a handle is open).
  struct ReadInfo {
    uint64_t merged = 0;
    bool known = true;
  };
  // The key's record as the store (or, while no handle is open, the copy of the locks in
  // force) holds it, merged with its entries in the overlay.
  Result<Record> readRecord(std::string_view key, ReadInfo* info = nullptr) EXCLUDES(handleLock);
  // The stored value, nullopt for a key not found.
  Result<std::optional<std::string>> readValue(std::string_view key, bool* known)
      EXCLUDES(handleLock);
  // Calls `visit` with each key and value of one snapshot of the store, in key order.
  Status walkSnapshot(
      const std::function<void(std::string_view key, std::string_view value)>& visit)
      EXCLUDES(handleLock);
  Status walkStore(const std::function<void(std::string_view key, std::string_view value)>& visit)
      EXCLUDES(handleLock);
  void writeRecord(Batch& batch, std::string_view key, const Record& record);
  // A lock (or an autowhitelist) that a write starts: logged once the batch is written.
  struct LockStart {
    std::string_view kind;
    std::string key;
    int64_t attempts = 0;  // distinct attempts counted
    int64_t limit = 0;     // the kind's number of attempts that locks
    int64_t until = 0;     // Unix seconds
  };
  // Adds the attempts to the key's record; when that starts its lock, says so in `*started`.
  Status writeAttempts(Batch& batch, std::string_view key,
                       std::span<const std::string_view> attempts, const LockConfig& settings,
                       std::optional<LockStart>* started = nullptr) EXCLUDES(handleLock);
  Status writeBatch(Batch& batch) REQUIRES(lock) EXCLUDES(handleLock);
  std::shared_ptr<const FleetIdentity> fleetIdentity() const EXCLUDES(settingsLock);
  // The clock's time in Unix milliseconds, the fleet's unit.
  int64_t unixMillis() const;
  // Adds a message to the batch's outbox entries under the next sequence.
  void addToOutbox(Batch& batch, const FleetIdentity& fleet, fleet::Message m, const Config& cfg,
                   const fleet::AdminKey* admin = nullptr) REQUIRES(lock) EXCLUDES(handleLock);
  // Counts this server's attempts in the address's fleet record and adds their messages, and
  // that of an IP lock the request started, to the batch.
  Status addFleetAttempts(Batch& batch, const FleetIdentity& fleet, std::string_view ip,
                          std::span<const std::string_view> digests, int64_t atSecond, bool publish,
                          std::optional<int64_t> ipLockStart, const Config& cfg) REQUIRES(lock)
      EXCLUDES(handleLock);
  // The record at `key` as the batch leaves it: read from the store unless the batch wrote it.
  Result<fleet::FleetRecord> readFleetRecord(Batch& batch, const std::string& key)
      EXCLUDES(handleLock);
  // Whether the fleet may hear of the pair's failures: not in the users file, not in the
  // user+IP file, not autowhitelisted.
  Result<bool> publishable(std::string_view ip, std::string_view user, const Config& cfg)
      EXCLUDES(handleLock);
  // Reads the outbox's depth and the last sequence, at opening.
  Status loadOutbox() EXCLUDES(lock, handleLock);
  // On success `starts` holds the locks that the write started.
  Status writeAttemptsOnce(std::string_view ip, std::string_view user,
                           std::span<const std::string_view> attempts, const Config& cfg,
                           std::vector<LockStart>& starts) REQUIRES(lock) EXCLUDES(handleLock);
  Result<LockReport> inspectLocksOnce(std::string_view ip, std::string_view user, const Config& cfg)
      EXCLUDES(handleLock);
  // Whether the kind's file whitelist (if any) lists the user or the pair.
  bool whitelisted(ListFile list, std::string_view ip, std::string_view user);
  Status removeSuccessOnce(std::string_view ip, std::string_view user, const Config& cfg)
      EXCLUDES(lock, handleLock);
  // Runs `once` and, when it met damage, reopens the store through the repair path and runs it
  // once more. For the operations that run without the store lock.
  template <typename Once>
  auto retryAfterRepair(Once once) EXCLUDES(lock, handleLock);
  // Reopens a store that reported damage through the repair path, unless another operation
  // did so since `seen` (a value of storeGeneration). True when the caller should try again.
  bool recoverStore(const Error& why, uint64_t seen) REQUIRES(lock) EXCLUDES(handleLock);
  // ---- outages
  // After a store write failed with an I/O error (a full disk, say), the store's log may end in
  // a torn record, and what the store appended after it would be unreadable at its next opening:
  // no write goes to that handle again. Reads go on from it; the outcomes of requests go to the
  // overlay and are answered as recorded. The recovery task reopens the store (which drops the
  // torn tail) once a probe shows that the folder takes writes and has room, and then writes the
  // overlay into it.
  void beginOutage(const Error& why) REQUIRES(lock);
  // Keeps the request outcomes of a batch the store cannot take in the overlay; a batch that
  // carries none (the expiry's, the admin's) fails.
  Status keepInOverlay(Batch& batch) REQUIRES(lock);
  // One try to end the outage; true when it is over.
  bool recoverFromOutage() EXCLUDES(lock, handleLock);
  // Copies the locks in force, closes the handle and opens the store again; true when it opened.
  bool reopenForWrites() REQUIRES(lock) EXCLUDES(handleLock);
  // Writes the overlay's entries of some keys into the store with one batch.
  Status writeOverlayChunk() REQUIRES(lock) EXCLUDES(handleLock);
  // Whether a file can be created, written and removed in the store folder, and the file
  // system has room for a reopening.
  bool takesWrites() const;
  void serveRecovery();
  // One expiry pass; the result is the next wake-up second (0: none). It holds the store lock
  // only to write a chunk of its changes.
  Result<int64_t> expireOld() EXCLUDES(lock, handleLock);
  Result<int64_t> expireOldOnce() EXCLUDES(lock, handleLock);
  struct ExpiryChange;
  struct ExpiryPass;
  // One segment of the pass: walks from `resume` (the start when empty) without a lock, noting
  // the changes; `resume` becomes the first key not walked, empty at the end of the store.
  Status walkExpirySegment(ExpiryPass& pass, std::string& resume,
                           std::vector<ExpiryChange>& changes) EXCLUDES(lock, handleLock);
  // Writes the noted changes with one batch; keys written since the walk are expired again
  // from what they hold now.
  Status writeExpiryChunk(ExpiryPass& pass, std::vector<ExpiryChange>& changes) REQUIRES(lock)
      EXCLUDES(handleLock);
  // Ends the pass's tracking of written keys, passing `result` on.
  Result<int64_t> stopTracking(Result<int64_t> result) EXCLUDES(lock);
  void serveExpireOld(int64_t wakeup);
  void closeStore() EXCLUDES(lock, handleLock);

  // The open store and the snapshots walks hold on it. A store must not be closed while a
  // snapshot of it is held, so every closing or replacing releases them first; the epoch tells
  // a walk that its snapshot went with the store it was taken of.
  class StoreHandle {
   public:
    explicit StoreHandle(std::unique_ptr<leveldb::DB> db);
    ~StoreHandle();
    StoreHandle& operator=(std::unique_ptr<leveldb::DB> db);
    void reset();
    leveldb::DB* get() const { return db_.get(); }
    leveldb::DB* operator->() const { return db_.get(); }
    explicit operator bool() const { return db_ != nullptr; }
    friend bool operator==(const StoreHandle& h, std::nullptr_t) { return h.db_ == nullptr; }

    uint64_t epoch() const { return epoch_; }
    // Takes a snapshot of the open store, held until Release or the store's end.
    const leveldb::Snapshot* Hold() const EXCLUDES(heldLock_);
    // Releases `s` if it is a snapshot of the store of `epoch` and still held.
    void Release(const leveldb::Snapshot* s, uint64_t epoch) const EXCLUDES(heldLock_);

   private:
    std::unique_ptr<leveldb::DB> db_;
    uint64_t epoch_ = 0;
    // Hold and Release run under a shared handleLock, several at once.
    mutable Mutex heldLock_;
    mutable std::unordered_set<const leveldb::Snapshot*> held_ GUARDED_BY(heldLock_);
  };

  // Ends the wait of a Walk when the running walk ends.
  void endWalk() EXCLUDES(walkLock);

  // Constant after construction.
  const Clock& clock;
  const TaskGuard guard;
  const std::string path;
  // The Env every store file goes through (it outlives the handle).
  const std::unique_ptr<leveldb::Env> ownEnv;
  leveldb::Env* const env;
  // What the store is opened with; its cache and filter policy outlive the handle.
  const StoreOptions storeOptions;

  mutable Mutex settingsLock;
  std::shared_ptr<const Config> config GUARDED_BY(settingsLock);
  std::shared_ptr<const FleetIdentity> fleet GUARDED_BY(settingsLock);

  // The fleet's bookkeeping: the store epoch, the last sequence written, the outbox's depth
  // (counted under `lock`) and what its limit dropped.
  std::atomic<uint64_t> epoch{0};
  uint64_t sequence GUARDED_BY(lock) = 0;
  std::atomic<uint64_t> outboxDepth{0};
  std::atomic<uint64_t> outboxDropped{0};
  bool outboxFullLogged GUARDED_BY(lock) = false;

  std::atomic<UserWhiteList*> usersWhitelist{nullptr};
  std::atomic<UserIPWhiteList*> userIPWhitelist{nullptr};

  // The store lock: serialises the read-modify-write cycles of WriteAttempts, the batch write of
  // RemoveSuccess, a chunk of the expiry pass and Close. Taken before handleLock.
  Mutex lock;
  // Keeps the store handle alive while an operation uses it; Close takes it exclusively to
  // close the store, after which operations meet kStoreClosed.
  SharedMutex handleLock;
  StoreHandle db GUARDED_BY(handleLock);
  // While an expiry pass walks a segment: the keys written since the segment began.
  bool expiryTracking GUARDED_BY(lock) = false;
  std::unordered_set<std::string> expiryDirty GUARDED_BY(lock);
  // Counts the reopenings after damage; changed under both locks.
  std::atomic<uint64_t> storeGeneration{0};

  // Set when a write failed with an I/O error, until the store is reopened.
  bool writeFailed GUARDED_BY(lock) = false;
  Error writeError GUARDED_BY(lock){""};
  // Per outage: whether the bound of the overlay and a failed reopening were logged.
  bool droppedLogged GUARDED_BY(lock) = false;
  bool reopenFailureLogged GUARDED_BY(lock) = false;
  // The outcomes the store could not take yet; it has a mutex of its own.
  Overlay overlay;
  // While no handle is open (a reopening failed): the records whose lock or autowhitelist was
  // in force when the handle was closed.
  std::unordered_map<std::string, Record> inForce GUARDED_BY(handleLock);
  // The Unix second the outage began; 0 while every outcome is in the store.
  std::atomic<int64_t> unavailableSince{0};

  // 0 while open, 1 once closed; set under `lock`, read without it.
  std::atomic<int64_t> closed{0};

  // Batches written to the store, for CountKeysInForce to tell when its count went stale.
  std::atomic<uint64_t> batchesWritten{0};
  // The last count of keys in force: the batches written before its walk, the earliest end
  // among the keys it counted, and when its walk ended and how long it took.
  struct KeysCount {
    KeyCounts counts{};
    uint64_t writes = 0;
    int64_t firstEnd = 0;
    Clock::MonoTime walked{};
    std::chrono::nanoseconds took{0};
  };
  Mutex keysLock;
  std::optional<KeysCount> keysCount GUARDED_BY(keysLock);

  // Whether a RecordWalk runs, and the Walk calls waiting for it to end.
  Mutex walkLock;
  bool walking GUARDED_BY(walkLock) = false;
  std::vector<Wakeup*> walkWaiters GUARDED_BY(walkLock);

  // Tests only (DatabaseTestPeer): runs between a pass segment's walk and its write.
  std::function<void()> afterExpiryWalk;

  // Ends the expiry task's wait; Close is its only caller.
  Wakeup stopExpireOld;
  WaitGroup waitExpireOld;
  std::thread expireTask;
  // The recovery task: started by the outage that finds none running, it ends with the outage.
  // Close wakes and joins it; once Close has set `closed`, none is started.
  bool recoveryRunning GUARDED_BY(lock) = false;
  Wakeup recoveryWake;
  std::thread recoveryTask;
};

// A walk over one snapshot of the store that gives its records a page at a time, for listings
// too large to hold at once. The snapshot is held from Walk until the walk is destroyed; each
// page is read on a fresh iterator from where the last one ended and without the store lock, so
// checks and writes go on beside it. Closing or reopening the store ends the walk (Next then
// fails). Used by one thread at a time; it must not outlive its Database.
class Database::RecordWalk {
 public:
  ~RecordWalk();
  RecordWalk(const RecordWalk&) = delete;
  RecordWalk& operator=(const RecordWalk&) = delete;

  // Appends to `page` the records of up to `max` further keys that the scope keeps (values that
  // do not decode are left out), reading at most a bounded number of keys, so that a page may
  // come back with fewer. False once the walk has reached its end.
  Result<bool> Next(std::vector<StoredRecord>& page, size_t max);

 private:
  friend class Database;
  RecordWalk(Database& db, WalkScope scope, const leveldb::Snapshot* snapshot, uint64_t epoch);

  Database& db_;
  const WalkScope scope_;
  const leveldb::Snapshot* const snapshot_;
  const uint64_t epoch_;
  // Where the next page begins: the range, and the least key not read yet.
  size_t range_ = 0;
  std::string resume_;
  bool done_ = false;
};

}  // namespace qv::agent
