#include "agent/store/database.h"

#include <fcntl.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "agent/lists/whitelist.h"
#include "agent/store/database_batch.h"
#include "agent/store/fleet_keys.h"
#include "agent/store/owner_only_env.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

// Passes run no more often than this.
constexpr int64_t kMinExpireWait = 60;
// Longest single wait of the expiry task, so a far-away wake-up second cannot overflow the
// monotonic clock; after it the task just runs a pass and computes the next wait again.
constexpr int64_t kMaxExpireWait = int64_t{3650} * 24 * 3600;

// What operations that passed the closed check meet once Close has closed the store.
const Error& StoreClosed() {
  static const Error e("leveldb: closed", kind::kClosed);
  return e;
}

// The process that holds the store's LOCK, 0 when none (or it cannot be told).
pid_t LockHolder(const std::string& path) {
  int fd = ::open((path + "/LOCK").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  pid_t holder = 0;
  if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) holder = fl.l_pid;
  ::close(fd);
  return holder;
}

// The store's error with the kind callers act on. `path` is the store directory when the
// status comes from opening it.
Error StoreError(const leveldb::Status& st, const std::string& path = {}) {
  std::string text = st.ToString();
  if (st.IsCorruption()) return Error(std::move(text), kStoreCorrupt);
  // The store's own form when its LOCK is taken: "lock <dir>/LOCK: <reason>".
  if (st.IsIOError() && !path.empty() &&
      text.find("lock " + path + "/LOCK: ") != std::string::npos) {
    if (pid_t holder = LockHolder(path); holder > 0) {
      text += fmt::format(" (held by process {})", holder);
    }
    return Error(std::move(text), kStoreHeld);
  }
  return Error(std::move(text), st.IsNotFound() ? kind::kNotFound : kind::kGeneric);
}

// The recovery task's waits between tries to end an outage: doubled after each failed one.
constexpr auto kFirstRecoveryWait = std::chrono::milliseconds(500);
constexpr auto kLastRecoveryWait = std::chrono::seconds(5);
// Keys of the overlay written with one batch.
constexpr size_t kOverlayChunkKeys = 1024;
// What a delete merges: every entry the overlay holds for the key when it is written.
constexpr uint64_t kAllEntries = std::numeric_limits<uint64_t>::max();

// Whether the file system of the store at `path` has room for what reopening it writes: its
// write-ahead logs become a table and the manifest is written anew.
bool HasRoomToReopen(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return false;
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  uint64_t logs = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    if (e.path().extension() == ".log") logs += e.file_size(ec);
  }
  return free >= 2 * logs + (1u << 20);
}

// Holds the store's LOCK while the store is probed, repaired or moved, so that no other process
// opens it meanwhile.
class StoreLock {
 public:
  StoreLock(leveldb::Env* env, std::string path)
      : env_(env != nullptr ? env : leveldb::Env::Default()), path_(std::move(path)) {}
  ~StoreLock() { Release(); }
  Status Take() {
    leveldb::Status st = env_->LockFile(path_ + "/LOCK", &lock_);
    if (!st.ok()) return Fail(StoreError(st, path_));
    return Ok();
  }
  void Release() {
    if (lock_ != nullptr) (void)env_->UnlockFile(lock_);
    lock_ = nullptr;
  }

 private:
  leveldb::Env* env_;
  std::string path_;
  leveldb::FileLock* lock_ = nullptr;
};

Result<std::unique_ptr<leveldb::DB>> OpenStore(const std::string& path,
                                               const StoreOptions& options) {
  // The store renames its diagnostic log before it takes its LOCK: a store held by another
  // process is recognised first, so that nothing of it is touched.
  {
    StoreLock probe(options.env(), path);
    if (auto s = probe.Take(); !s) return Fail(s.error());
  }
  leveldb::DB* raw = nullptr;
  leveldb::Status st = leveldb::DB::Open(options.options(), path, &raw);
  if (!st.ok()) return Fail(StoreError(st, path));
  return std::unique_ptr<leveldb::DB>(raw);
}

// A store whose CURRENT is gone but whose files are still there. The store itself would take
// the folder for a new one and delete the tables as obsolete.
bool LostCurrent(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path + "/CURRENT", ec) || ec) return false;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("MANIFEST-") || name.ends_with(".ldb") || name.ends_with(".sst") ||
        name.ends_with(".log")) {
      return true;
    }
  }
  return false;
}

// A Unix second as the log shows times, in UTC: 2026-12-21T05:40:00Z.
std::string UtcText(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return stamp;
}

// Where a store that cannot be repaired is kept: next to it, named with the UTC time.
std::string AsidePath(const std::string& path, int64_t now) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string base = path + ".corrupt-" + stamp;
  std::string aside = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(aside, ec); ++n) aside = base + "-" + std::to_string(n);
  return aside;
}

// The repair path for a store that reported damage (`first`): repair in place and open; when
// that fails with damage again, move the store aside and create a new one. Errors of any
// other kind leave the store where it is.
Result<std::unique_ptr<leveldb::DB>> RecoverStore(const std::string& path,
                                                  const StoreOptions& options, const Clock& clock,
                                                  const Error& first) {
  leveldb::Env* env = options.env();
  Error why = first;
  {
    StoreLock held(env, path);
    if (auto s = held.Take(); !s) return Fail(s.error());
    leveldb::Status rs = leveldb::RepairDB(path, options.options());
    held.Release();  // opening takes the LOCK itself
    if (rs.ok()) {
      auto reopened = OpenStore(path, options);
      if (reopened) {
        log::Warn(fmt::format("database repair success: {}", first), {{"error", first}});
        return reopened;
      }
      if (!HasKind(reopened.error(), kStoreCorrupt)) return Fail(reopened.error());
      why = reopened.error();
    } else {
      Error re = StoreError(rs, path);
      if (!HasKind(re, kStoreCorrupt)) return Fail(Wrap(re, "repair"));
      why = re;
    }
  }
  std::string aside = AsidePath(path, clock.UnixSeconds());
  {
    StoreLock held(env, path);
    if (auto s = held.Take(); !s) return Fail(s.error());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) return Fail(Errorf("move {} to {}: {}", path, aside, ec.message()));
  }
  PrepareStoreFolder(path);
  auto fresh = OpenStore(path, options);
  if (!fresh) return Fail(fresh.error());
  log::Warn(fmt::format("database failover success: {}", first), {{"error", first}});
  log::Warn(fmt::format("database that could not be repaired was moved to {}", aside),
            {{"error", why}, {"path", aside}});
  return fresh;
}

log::Value RecordField(const Record& r) { return log::Value::Opaque{r, r.Summary()}; }

// The key as a bracketed list of its byte values: "[49 50 55]".
std::string KeyBytes(std::string_view key) {
  std::string s = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += std::to_string(static_cast<unsigned char>(key[i]));
  }
  s.push_back(']');
  return s;
}

void TraceDelete(std::string_view key) {
  log::Trace([&] { return log::Line{fmt::format("---[db]->> del {}", key), {}}; });
}

}  // namespace

const Error& ErrClosed() {
  static const Error e("database: closed", kind::kClosed);
  return e;
}

std::string Database::StorePath(const Config& cfg) {
  return (std::filesystem::path(cfg.Database) / "leveldb").lexically_normal().string();
}

Result<std::unique_ptr<Database>> Database::Open(const Config& cfg, const Clock& clock,
                                                 TaskGuard guard, leveldb::Env* env) {
  std::string path = StorePath(cfg);
  // The store creates only its own directory; the configured folder may not exist yet.
  PrepareStoreFolder(path);
  // Its files are the daemon's alone, whatever the umask.
  auto ownerOnly = std::make_unique<OwnerOnlyEnv>(env);
  StoreOptions options(ownerOnly.get());

  Result<std::unique_ptr<leveldb::DB>> store =
      LostCurrent(path)
          ? Result<std::unique_ptr<leveldb::DB>>(Fail(Error(
                fmt::format("Corruption: {}/CURRENT is missing beside the store's files", path),
                kStoreCorrupt)))
          : OpenStore(path, options);
  if (!store && HasKind(store.error(), kStoreCorrupt)) {
    store = RecoverStore(path, options, clock, store.error());
  }
  if (!store) return Fail(store.error());

  std::unique_ptr<Database> d(new Database(cfg, clock, std::move(guard), std::move(path),
                                           std::move(ownerOnly), std::move(options),
                                           std::move(*store)));
  if (auto s = d->loadOutbox(); !s) {
    log::Error(fmt::format("read fleet outbox: {}", s.error()), {{"error", s.error()}});
  }
  // A pass that fails (a full disk) only leaves expired entries for the next one; the records
  // are served as they are.
  int64_t wakeup = 0;
  if (auto first = d->expireOld(); first) {
    wakeup = *first;
  } else {
    log::Error(fmt::format("expire old: {}", first.error()), {{"error", first.error()}});
  }
  d->waitExpireOld.Add(1);
  d->expireTask = std::thread([self = d.get(), wakeup] {
    RunGuarded(self->guard, [self, wakeup] { self->serveExpireOld(wakeup); });
    self->waitExpireOld.Done();
  });
  return d;
}

Database::Database(const Config& cfg, const Clock& clock, TaskGuard guard, std::string path,
                   std::unique_ptr<leveldb::Env> env, StoreOptions options,
                   std::unique_ptr<leveldb::DB> db)
    : clock(clock),
      guard(std::move(guard)),
      path(std::move(path)),
      ownEnv(std::move(env)),
      env(ownEnv.get()),
      storeOptions(std::move(options)),
      config(std::make_shared<const Config>(cfg)),
      db(std::move(db)) {}

void Database::Reconfigure(const Config& cfg) {
  auto next = std::make_shared<const Config>(cfg);
  MutexLock held(settingsLock);
  config = std::move(next);
}

std::shared_ptr<const Config> Database::settings() const {
  MutexLock held(settingsLock);
  return config;
}

Database::~Database() {
  // Close reports nothing but success; it is called for its waits.
  (void)Close();
  if (expireTask.joinable()) expireTask.join();
  if (recoveryTask.joinable()) recoveryTask.join();
}

Status Database::Close() {
  {
    MutexLock held(lock);
    if (closed.load() != 0) return Ok();
    closed.store(1);
  }
  // A task between waits sees the notification at its next one. The store lock is not held
  // here: a running pass must finish.
  stopExpireOld.Notify();
  recoveryWake.Notify();
  waitExpireOld.Wait();
  if (expireTask.joinable()) expireTask.join();
  if (recoveryTask.joinable()) recoveryTask.join();
  // One last try for what waits in memory: it is gone with the process.
  if (unavailableSince.load() != 0 && !recoverFromOutage()) {
    log::Error(fmt::format("store unavailable at the stop: {} outcomes of {} keys not written",
                           overlay.EntryCount(), overlay.KeyCount()),
               {{"keys", static_cast<uint64_t>(overlay.KeyCount())},
                {"outcomes", static_cast<uint64_t>(overlay.EntryCount())}});
  }
  closeStore();
  return Ok();
}

void Database::closeStore() {
  MutexLock held(lock);
  WriterLock handle(handleLock);
  db.reset();
}

bool Database::recoverStore(const Error& why, uint64_t seen) {
  if (closed.load() != 0) return false;
  WriterLock handle(handleLock);
  // Another operation met the same damage and has reopened the store already.
  if (storeGeneration.load() != seen) return db != nullptr;
  log::Error(fmt::format("database damaged, reopening: {}", why), {{"error", why}});
  db.reset();
  auto store = RecoverStore(path, storeOptions, clock, why);
  storeGeneration.fetch_add(1);
  if (!store) {
    log::Error(fmt::format("database reopen: {}", store.error()), {{"error", store.error()}});
    // Serving the damaged store as it opens beats serving none; the request is tried on it.
    auto plain = OpenStore(path, storeOptions);
    if (!plain) return false;
    db = std::move(*plain);
    return true;
  }
  db = std::move(*store);
  return true;
}

void Database::SetWhitelists(UserWhiteList* users, UserIPWhiteList* userIPs) {
  usersWhitelist.store(users);
  userIPWhitelist.store(userIPs);
}

Result<std::optional<std::string>> Database::readValue(std::string_view key, bool* known) {
  std::string value;
  leveldb::Status st;
  {
    ReaderLock handle(handleLock);
    if (!db) {
      if (closed.load() != 0) return Fail(Wrap(StoreClosed(), "get record"));
      auto it = inForce.find(std::string(key));
      if (known != nullptr) *known = it != inForce.end();
      if (it == inForce.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second.Marshal());
    }
    leveldb::ReadOptions ro;
    ro.verify_checksums = true;  // damage is reported and repaired, never read as a record
    st = db->Get(ro, leveldb::Slice(key.data(), key.size()), &value);
  }
  if (st.IsNotFound()) return std::optional<std::string>();
  if (!st.ok()) return Fail(Wrap(StoreError(st), "get record"));
  return std::optional<std::string>(std::move(value));
}

Result<Record> Database::readRecord(std::string_view key, ReadInfo* info) {
  // Taken before the store is read: entries written into the store meanwhile are then merged
  // twice, which changes nothing, rather than not at all.
  Overlay::Pending pending = overlay.Of(key);
  ReadInfo read;
  auto value = readValue(key, &read.known);
  if (!value) return Fail(value.error());
  Record r;
  if (!*value) {
    log::Trace([&] { return log::Line{fmt::format("<--[db]--- {}", key), {{"record", "nil"}}}; });
  } else {
    if (auto s = r.Unmarshal(**value); !s) return Fail(Wrap(s.error(), "unmarshal"));
    log::Trace([&] {
      return log::Line{fmt::format("<--[db]--- {}", key), {{"record", RecordField(r)}}};
    });
  }
  if (!pending.entries.empty()) {
    ApplyEntries(r, pending.entries, pending.settings);
    read.merged = pending.seq;
    read.known = true;
  }
  if (info != nullptr) *info = read;
  return r;
}

void Database::writeRecord(Batch& batch, std::string_view key, const Record& record) {
  if (record.IsEmpty()) {
    batch.Delete(key);
  } else {
    batch.Put(key, record.Marshal());
  }
  log::Trace([&] {
    return log::Line{fmt::format("---[db]->> {}", key), {{"record", RecordField(record)}}};
  });
}

Status Database::writeBatch(Batch& batch) {
  if (writeFailed) return keepInOverlay(batch);
  leveldb::Status st;
  {
    ReaderLock handle(handleLock);
    if (!db) return Fail(Wrap(StoreClosed(), "batch write"));
    st = db->Write(leveldb::WriteOptions(), &batch.ops);
  }
  if (!st.ok()) {
    Error err = StoreError(st);
    if (!st.IsIOError()) return Fail(Wrap(err, "batch write"));
    beginOutage(err);
    return keepInOverlay(batch);
  }
  batchesWritten.fetch_add(1);
  for (const auto& [key, seq] : batch.merged) overlay.Written(key, seq);
  if (batch.sequence != 0) sequence = batch.sequence;
  if (batch.outboxChange != 0) outboxDepth.fetch_add(static_cast<uint64_t>(batch.outboxChange));
  if (batch.outboxDrops != 0) {
    outboxDropped.fetch_add(batch.outboxDrops);
    if (!outboxFullLogged) {
      outboxFullLogged = true;
      log::Warn("fleet outbox full: its oldest messages are dropped",
                {{"fleet_outbox_limit", settings()->FleetOutboxLimit}});
    }
  }
  if (expiryTracking) {
    // A running expiry pass must not write what it read of these keys before this write.
    struct Keys : leveldb::WriteBatch::Handler {
      explicit Keys(std::unordered_set<std::string>& d) : dirty(d) {}
      void Put(const leveldb::Slice& key, const leveldb::Slice&) override {
        dirty.insert(key.ToString());
      }
      void Delete(const leveldb::Slice& key) override { dirty.insert(key.ToString()); }
      std::unordered_set<std::string>& dirty;
    } keys(expiryDirty);
    (void)batch.ops.Iterate(&keys);
  }
  return Ok();
}

void Database::beginOutage(const Error& why) {
  writeFailed = true;
  writeError = why;
  if (unavailableSince.load() != 0) return;
  unavailableSince.store(std::max<int64_t>(clock.UnixSeconds(), 1));
  droppedLogged = false;
  reopenFailureLogged = false;
  log::Error(
      fmt::format("store unavailable, outcomes kept in memory until it takes writes: {}", why),
      {{"error", why}});
  if (recoveryRunning || closed.load() != 0) return;
  // The task of the previous outage has ended, or is about to without taking the store lock.
  if (recoveryTask.joinable()) recoveryTask.join();
  recoveryRunning = true;
  recoveryTask = std::thread([this] {
    bool ended = false;
    RunGuarded(guard, [this, &ended] {
      serveRecovery();
      ended = true;
    });
    if (!ended) {
      MutexLock held(lock);
      recoveryRunning = false;
    }
  });
}

Status Database::keepInOverlay(Batch& batch) {
  if (batch.outcomes.empty()) {
    return Fail(Wrap(Error(fmt::format("store unavailable: {}", writeError), kStoreUnavailable),
                     "batch write"));
  }
  const auto bound = static_cast<size_t>(settings()->StoreOutageMaxKeys);
  size_t dropped = 0;
  for (Batch::Outcome& o : batch.outcomes) {
    dropped += overlay.Add(o.key, o.settings, o.Entries(), bound);
  }
  if (dropped > 0 && !droppedLogged) {
    droppedLogged = true;
    log::Warn("store unavailable: outcomes of the keys recorded longest ago dropped at the bound",
              {{"store_outage_max_keys", static_cast<uint64_t>(bound)}});
  }
  return Ok();
}

std::optional<int64_t> Database::UnavailableSince() const {
  const int64_t since = unavailableSince.load();
  if (since == 0) return std::nullopt;
  return since;
}

bool Database::takesWrites() const {
  leveldb::Env* e = env != nullptr ? env : leveldb::Env::Default();
  const std::string probe = path + "/write-probe";
  leveldb::WritableFile* raw = nullptr;
  if (!e->NewWritableFile(probe, &raw).ok()) return false;
  std::unique_ptr<leveldb::WritableFile> file(raw);
  const std::string block(4096, '\0');
  bool wrote = file->Append(block).ok() && file->Sync().ok();
  wrote = file->Close().ok() && wrote;
  file.reset();
  const bool removed = e->RemoveFile(probe).ok();
  return wrote && removed && HasRoomToReopen(path);
}

bool Database::reopenForWrites() {
  if (!takesWrites()) return false;
  bool open = false;
  {
    ReaderLock handle(handleLock);
    open = db != nullptr;
  }
  if (open) {
    // LevelDB allows one handle per folder in a process: until the new one is open, checks are
    // decided from what is copied here.
    std::unordered_map<std::string, Record> copy;
    const int64_t now = clock.UnixSeconds();
    RecordView view;
    Status walked = walkStore([&](std::string_view key, std::string_view value) {
      Record r;
      if (view.Unmarshal(value) && view.LockExpireAt >= now && r.Unmarshal(value)) {
        copy.emplace(std::string(key), std::move(r));
      }
    });
    // A copy that may miss locks is worse than the open handle.
    if (!walked) return false;
    WriterLock handle(handleLock);
    inForce = std::move(copy);
    db.reset();
  }
  WriterLock handle(handleLock);
  auto store = OpenStore(path, storeOptions);
  if (!store && HasKind(store.error(), kStoreCorrupt)) {
    store = RecoverStore(path, storeOptions, clock, store.error());
  }
  storeGeneration.fetch_add(1);
  if (!store) {
    if (!reopenFailureLogged) {
      reopenFailureLogged = true;
      log::Warn(fmt::format("database reopen: {}", store.error()), {{"error", store.error()}});
    }
    return false;
  }
  db = std::move(*store);
  inForce.clear();
  writeFailed = false;
  return true;
}

Status Database::writeOverlayChunk() {
  Batch batch;
  const auto identity = fleetIdentity();
  const auto cfg = settings();
  for (const std::string& key : overlay.Keys(kOverlayChunkKeys)) {
    Overlay::Pending pending = overlay.Of(key);
    if (IsFleetKey(key)) {
      // The fleet's share of attempts kept in memory: counted and sent now, at their seconds.
      const std::string_view ip = std::string_view(key).substr(kFleetRecordPrefix.size());
      for (const OverlayEntry& e : pending.entries) {
        if (!identity || e.clear) continue;
        const std::string_view digest = e.text;
        if (auto s = addFleetAttempts(batch, *identity, ip, std::span(&digest, 1), e.at, true,
                                      std::nullopt, *cfg);
            !s) {
          return s;
        }
      }
      batch.merged.emplace_back(key, pending.seq);
      continue;
    }
    auto value = readValue(key, nullptr);
    if (!value) return Fail(value.error());
    Record r;
    // A stored value that does not decode is replaced, as the expiry pass would delete it.
    if (*value && !r.Unmarshal(**value)) r = Record{};
    const int64_t lockedUntil = r.LockExpireAt;
    ApplyEntries(r, pending.entries, pending.settings);
    // An IP lock that the kept failures started, still in force, is told to the fleet as the
    // request would have told it.
    if (identity && r.LockExpireAt != lockedUntil && r.LockExpireAt >= clock.UnixSeconds()) {
      if (auto parsed = ParseKey(key); parsed && parsed->kind == KeyKind::kIP) {
        const int64_t start = r.LockExpireAt - pending.settings.Timeout;
        addToOutbox(
            batch, *identity,
            fleet::Message{.serverId = {},
                           .epoch = 0,
                           .sequence = 0,
                           .originMs = start * 1000,
                           .body = fleet::LockBody{parsed->ip, start,
                                                   static_cast<uint32_t>(std::clamp<int64_t>(
                                                       pending.settings.Timeout, 0, UINT32_MAX))}},
            *cfg);
      }
    }
    writeRecord(batch, key, r);
    batch.merged.emplace_back(key, pending.seq);
  }
  if (batch.count == 0) {
    for (const auto& [key, seq] : batch.merged) overlay.Written(key, seq);
    return Ok();
  }
  // What it writes is in the overlay already: a failed write leaves it there.
  batch.outcomes.clear();
  return writeBatch(batch);
}

bool Database::recoverFromOutage() {
  {
    MutexLock held(lock);
    if (unavailableSince.load() == 0) return true;
    if (writeFailed && !reopenForWrites()) return false;
  }
  // A chunk at a time, so that requests are recorded in between (merging what the overlay
  // holds for their keys).
  for (;;) {
    MutexLock held(lock);
    if (writeFailed) return false;
    if (overlay.Empty()) {
      const int64_t since = unavailableSince.exchange(0);
      log::Error("store available again, the outcomes kept in memory are written",
                 {{"since", UtcText(since)}});
      return true;
    }
    if (auto s = writeOverlayChunk(); !s) {
      if (!writeFailed) {
        log::Error(fmt::format("write kept outcomes: {}", s.error()), {{"error", s.error()}});
      }
      return false;
    }
  }
}

void Database::serveRecovery() {
  std::chrono::nanoseconds wait = kFirstRecoveryWait;
  for (;;) {
    {
      MutexLock held(lock);
      // Decided under the lock, so that an outage that begins now starts a new task.
      if (unavailableSince.load() == 0 || closed.load() != 0) {
        recoveryRunning = false;
        return;
      }
    }
    if (clock.WaitUntil(clock.Monotonic() + wait, recoveryWake)) continue;
    if (!recoverFromOutage())
      wait = std::min<std::chrono::nanoseconds>(2 * wait, kLastRecoveryWait);
  }
}

Status Database::writeAttempts(Batch& batch, std::string_view key,
                               std::span<const std::string_view> attempts,
                               const LockConfig& settings, std::optional<LockStart>* started) {
  if (!settings.IsEnabled()) return Ok();
  ReadInfo info;
  auto read = readRecord(key, &info);
  if (!read) return Fail(read.error());
  int64_t now = clock.UnixSeconds();
  bool wasLocked = read->LockExpireAt != 0 && read->LockExpireAt >= now;
  bool changed = false;
  for (std::string_view attempt : attempts) {
    if (AddAttempt(*read, attempt, now, settings)) changed = true;
  }
  if (!changed) return Ok();
  writeRecord(batch, key, *read);
  if (info.merged != 0) batch.merged.emplace_back(key, info.merged);
  batch.outcomes.push_back({std::string(key), settings, attempts, now, false});
  if (started != nullptr && !wasLocked && read->LockExpireAt >= now) {
    *started =
        LockStart{.kind = {},
                  .key = std::string(key),
                  .attempts = read->Attempts ? static_cast<int64_t>(read->Attempts->size()) : 0,
                  .until = read->LockExpireAt};
  }
  return Ok();
}

template <typename Once>
auto Database::retryAfterRepair(Once once) {
  uint64_t seen = storeGeneration.load();
  auto result = once();
  if (result || !HasKind(result.error(), kStoreCorrupt)) return result;
  {
    MutexLock held(lock);
    if (!recoverStore(result.error(), seen)) return result;
  }
  return once();
}

int LockReport::Bits() const {
  int bits = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i].locked) bits += kLockKinds[i].bit;
  }
  return bits;
}

Result<int> Database::CheckLock(std::string_view ip, std::string_view user) {
  auto report = InspectLocks(ip, user);
  if (!report) return Fail(report.error());
  return report->Bits();
}

Result<LockReport> Database::InspectLocks(std::string_view ip, std::string_view user) {
  if (closed.load() != 0) return Fail(ErrClosed());
  const auto settingsHeld = settings();
  return retryAfterRepair([&] { return inspectLocksOnce(ip, user, *settingsHeld); });
}

bool Database::whitelisted(ListFile list, std::string_view ip, std::string_view user) {
  switch (list) {
    case ListFile::kUsers: {
      UserWhiteList* wl = usersWhitelist.load();
      return wl != nullptr && wl->In(user);
    }
    case ListFile::kUserIPs: {
      UserIPWhiteList* wl = userIPWhitelist.load();
      return wl != nullptr && wl->In(user, ip);
    }
    case ListFile::kNone:
      break;
  }
  return false;
}

Result<LockReport> Database::inspectLocksOnce(std::string_view ip, std::string_view user,
                                              const Config& cfg) {
  LockReport report;
  report.now = clock.UnixSeconds();
  // While no handle is open, a pair is decided from memory only when memory knows one of its
  // keys: a lock in force copied before the handle was closed, or outcomes kept since.
  int reads = 0, known = 0;
  auto read = [&](std::string_view key) {
    ReadInfo info;
    auto r = readRecord(key, &info);
    ++reads;
    known += info.known ? 1 : 0;
    return r;
  };
  auto unknown = [&]() -> Result<LockReport> {
    if (reads == 0 || known > 0) return report;
    return Fail(Error("store unavailable: nothing in memory about the user or the address",
                      kStoreUnavailable));
  };
  if (cfg.UserIPLock.IsAutowhitelistEnabled()) {
    auto aw = read(AutowhitelistKey(ip, user));
    if (!aw) return Fail(Wrap(aw.error(), "read user/ip autowhitelist record"));
    report.autowhitelistUntil = aw->LockExpireAt;
    // A pair under autowhitelist is never locked, whatever its other records say.
    report.autowhitelisted = aw->LockExpireAt >= report.now;
    if (report.autowhitelisted) return report;
  }
  for (size_t i = 0; i < kLockKindCount; ++i) {
    const LockKind& kind = kLockKinds[i];
    LockReport::Kind& found = report.kinds[i];
    if (!kind.settings(cfg).IsEnabled() || !kind.checked(ip, user)) continue;
    found.looked = true;
    found.whitelisted = whitelisted(kind.whitelist, ip, user);
    if (found.whitelisted) continue;
    // The first read error ends the check: a partial answer could let a locked pair through.
    auto r = read(kind.key(cfg, ip, user));
    if (!r) return Fail(Wrap(r.error(), kind.readContext));
    found.lockExpireAt = r->LockExpireAt;
    found.locked = r->LockExpireAt >= report.now;
  }
  if (!ip.empty() && fleetIdentity()) {
    report.fleetLooked = true;
    auto value = readValue(FleetRecordKey(cfg, ip), nullptr);
    if (!value) return Fail(Wrap(value.error(), "read fleet record"));
    // One that does not decode holds no lock; the expiry pass deletes it.
    if (*value) {
      if (auto r = fleet::FleetRecord::Decode(**value)) {
        report.fleetLock = r->LockAt(unixMillis(), FleetLimitsOf(cfg));
      }
    }
  }
  return unknown();
}

Status Database::WriteAttempts(std::string_view ip, std::string_view user,
                               std::span<const std::string_view> attempts) {
  if (closed.load() != 0) return Fail(ErrClosed());
  if (attempts.empty()) return Ok();
  const auto settingsHeld = settings();
  std::vector<LockStart> starts;
  Status s = [&] {
    MutexLock held(lock);
    uint64_t seen = storeGeneration.load();
    auto s = writeAttemptsOnce(ip, user, attempts, *settingsHeld, starts);
    if (s || !HasKind(s.error(), kStoreCorrupt)) return s;
    // Nothing of the failed batch was applied: the request is recorded on the reopened store.
    if (!recoverStore(s.error(), seen)) return s;
    return writeAttemptsOnce(ip, user, attempts, *settingsHeld, starts);
  }();
  // Out of the store lock; the locks are in the store by now.
  for (const LockStart& l : starts) {
    log::Info("Lock started", {{"kind", std::string(l.kind)},
                               {"key", l.key},
                               {"attempts", l.attempts},
                               {"limit", l.limit},
                               {"until", UtcText(l.until)}});
  }
  return s;
}

Status Database::writeAttemptsOnce(std::string_view ip, std::string_view user,
                                   std::span<const std::string_view> attempts, const Config& cfg,
                                   std::vector<LockStart>& starts) {
  Batch batch;
  std::vector<LockStart> started;
  std::optional<int64_t> ipLockStart;
  // Whitelists are not consulted: a whitelisted user's failures count like any other.
  for (const LockKind& kind : kLockKinds) {
    if (!kind.recorded(ip, user)) continue;
    std::optional<LockStart> start;
    const LockConfig& settings = kind.settings(cfg);
    if (auto s = writeAttempts(batch, kind.key(cfg, ip, user), attempts, settings, &start); !s) {
      return Fail(Wrap(s.error(), kind.recordContext));
    }
    if (start) {
      if (&kind == &kIPLock) ipLockStart = clock.UnixSeconds();
      start->kind = kind.name;
      start->limit = settings.Attempts;
      started.push_back(std::move(*start));
    }
  }
  const auto identity = fleetIdentity();
  if (identity && cfg.IPLock.IsEnabled() && kIPLock.recorded(ip, user)) {
    auto publish = publishable(ip, user, cfg);
    if (!publish) return Fail(Wrap(publish.error(), "FLEET"));
    if (auto s = addFleetAttempts(batch, *identity, ip, attempts, clock.UnixSeconds(), *publish,
                                  ipLockStart, cfg);
        !s) {
      return Fail(Wrap(s.error(), "FLEET"));
    }
  }
  if (batch.count == 0) return Ok();
  if (auto s = writeBatch(batch); !s) return s;
  if (batch.outboxChange > 0 && identity && identity->outboxWake) identity->outboxWake->Notify();
  starts = std::move(started);
  return Ok();
}

Status Database::RemoveSuccess(std::string_view ip, std::string_view user) {
  const auto settingsHeld = settings();
  return retryAfterRepair([&] { return removeSuccessOnce(ip, user, *settingsHeld); });
}

Status Database::removeSuccessOnce(std::string_view ip, std::string_view user, const Config& cfg) {
  Batch batch;
  std::optional<LockStart> granted;
  bool pair = !user.empty() && !ip.empty();
  bool whitelisted = false;
  if (pair && cfg.UserIPLock.IsAutowhitelistEnabled()) {
    auto aw = readRecord(AutowhitelistKey(ip, user));
    if (!aw) return Fail(Wrap(aw.error(), "read user/ip autowhitelist record"));
    whitelisted = aw->LockExpireAt >= clock.UnixSeconds();
  }
  const int64_t now = clock.UnixSeconds();
  auto clear = [&](std::string key, const LockConfig& settings) {
    batch.Delete(key);
    TraceDelete(key);
    batch.merged.emplace_back(key, kAllEntries);
    batch.outcomes.push_back({std::move(key), settings, {}, now, true});
  };
  if (!user.empty() && !whitelisted) clear(UserKey(user), cfg.UserLock);
  if (pair) {
    if (!whitelisted) clear(UserIPKey(ip, user), cfg.UserIPLock);
    LockConfig aw;
    aw.Timeout = cfg.UserIPLock.AutowhitelistTimeout;
    aw.Period = cfg.UserIPLock.AutowhitelistTimeout;
    aw.Attempts = 1;
    // A failure here only means that no autowhitelist is granted this time.
    static constexpr std::string_view kNone[] = {""};
    (void)writeAttempts(batch, AutowhitelistKey(ip, user), kNone, aw, &granted);
  }
  if (batch.count == 0) return Ok();
  {
    MutexLock held(lock);
    if (auto s = writeBatch(batch); !s) return s;
  }
  if (granted) {
    log::Info(
        "Autowhitelist granted",
        {{"kind", "autowhitelist"}, {"key", granted->key}, {"until", UtcText(granted->until)}});
  }
  return Ok();
}

Status Database::walkSnapshot(
    const std::function<void(std::string_view key, std::string_view value)>& visit) {
  if (closed.load() != 0) return Fail(ErrClosed());
  return walkStore(visit);
}

Status Database::walkStore(
    const std::function<void(std::string_view key, std::string_view value)>& visit) {
  leveldb::Status iterStatus;
  {
    ReaderLock handle(handleLock);
    if (!db) return Fail(Wrap(StoreClosed(), "iterator"));
    leveldb::ReadOptions ro;
    ro.fill_cache = false;
    // An iterator reads the snapshot of the store taken when it is made: writes made during
    // the walk are not seen, and none waits for it.
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      leveldb::Slice k = it->key(), v = it->value();
      visit(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()));
    }
    iterStatus = it->status();
  }
  if (!iterStatus.ok()) return Fail(Wrap(StoreError(iterStatus), "iterator"));
  return Ok();
}

Result<std::vector<Database::StoredRecord>> Database::Records(
    const std::function<bool(std::string_view key)>& keep) {
  std::vector<StoredRecord> out;
  Status walked = walkSnapshot([&](std::string_view key, std::string_view value) {
    if (keep && !keep(key)) return;
    Record r;
    if (r.Unmarshal(value)) out.push_back({std::string(key), std::move(r)});
  });
  if (!walked) return Fail(walked.error());
  return out;
}

Result<uint64_t> Database::CountRecords() {
  uint64_t n = 0;
  Status walked = walkSnapshot([&](std::string_view key, std::string_view) {
    if (!IsFleetKey(key)) ++n;
  });
  if (!walked) return Fail(walked.error());
  return n;
}

Result<Database::KeyCounts> Database::CountKeysInForce() {
  MutexLock held(keysLock);
  const int64_t now = clock.UnixSeconds();
  const uint64_t writes = batchesWritten.load();
  const auto started = clock.Monotonic();
  if (keysCount) {
    const bool unchanged = writes == keysCount->writes && now <= keysCount->firstEnd;
    if (unchanged || started - keysCount->walked < 100 * keysCount->took) return keysCount->counts;
  }
  KeysCount count{.writes = writes, .firstEnd = std::numeric_limits<int64_t>::max()};
  RecordView view;  // reused: most records are only looked at
  Status walked = walkSnapshot([&](std::string_view key, std::string_view value) {
    // The fleet's keys hold no record (and a "~F/" key would parse as a pair's).
    if (IsFleetKey(key) || !view.Unmarshal(value) || view.LockExpireAt < now) return;
    auto parsed = ParseKey(key);
    if (!parsed) return;
    ++count.counts[static_cast<size_t>(parsed->kind)];
    count.firstEnd = std::min(count.firstEnd, view.LockExpireAt);
  });
  if (!walked) return Fail(walked.error());
  count.walked = clock.Monotonic();
  count.took = count.walked - started;
  keysCount = count;
  return count.counts;
}

Database::StoreHandle::StoreHandle(std::unique_ptr<leveldb::DB> db) : db_(std::move(db)) {}

Database::StoreHandle::~StoreHandle() { reset(); }

Database::StoreHandle& Database::StoreHandle::operator=(std::unique_ptr<leveldb::DB> db) {
  reset();
  db_ = std::move(db);
  return *this;
}

void Database::StoreHandle::reset() {
  MutexLock held(heldLock_);
  if (db_) {
    for (const leveldb::Snapshot* s : held_) db_->ReleaseSnapshot(s);
  }
  held_.clear();
  db_.reset();
  ++epoch_;
}

const leveldb::Snapshot* Database::StoreHandle::Hold() const {
  MutexLock held(heldLock_);
  const leveldb::Snapshot* s = db_->GetSnapshot();
  held_.insert(s);
  return s;
}

void Database::StoreHandle::Release(const leveldb::Snapshot* s, uint64_t epoch) const {
  MutexLock held(heldLock_);
  if (epoch != epoch_ || held_.erase(s) == 0) return;
  db_->ReleaseSnapshot(s);
}

namespace {

// Keys a page reads at most, kept or not: a page of a filtered walk over a large store returns
// after a few milliseconds even when it found little.
constexpr size_t kWalkPageKeys = 16384;

}  // namespace

Result<std::unique_ptr<Database::RecordWalk>> Database::Walk(WalkScope scope,
                                                             std::chrono::milliseconds wait) {
  if (closed.load() != 0) return Fail(ErrClosed());
  const Clock::MonoTime deadline = clock.Monotonic() + wait;
  Wakeup wake;
  for (bool timedOut = false;;) {
    {
      MutexLock held(walkLock);
      std::erase(walkWaiters, &wake);
      if (!walking) {
        walking = true;
        break;
      }
      if (timedOut) {
        return Fail(Error("another listing of the store is running", kWalkBusy));
      }
      walkWaiters.push_back(&wake);
    }
    timedOut = !clock.WaitUntil(deadline, wake);
  }
  ReaderLock handle(handleLock);
  if (!db) {
    endWalk();
    return Fail(Wrap(StoreClosed(), "snapshot"));
  }
  return std::unique_ptr<RecordWalk>(
      new RecordWalk(*this, std::move(scope), db.Hold(), db.epoch()));
}

void Database::endWalk() {
  MutexLock held(walkLock);
  walking = false;
  for (Wakeup* w : walkWaiters) w->Notify();
}

Database::RecordWalk::RecordWalk(Database& db, WalkScope scope, const leveldb::Snapshot* snapshot,
                                 uint64_t epoch)
    : db_(db), scope_(std::move(scope)), snapshot_(snapshot), epoch_(epoch) {
  if (!scope_.after.empty()) resume_ = scope_.after + '\0';  // the least key after it
}

Database::RecordWalk::~RecordWalk() {
  {
    ReaderLock handle(db_.handleLock);
    db_.db.Release(snapshot_, epoch_);
  }
  db_.endWalk();
}

Result<bool> Database::RecordWalk::Next(std::vector<StoredRecord>& page, size_t max) {
  if (done_) return false;
  if (db_.closed.load() != 0) return Fail(ErrClosed());
  static const std::vector<std::pair<std::string, std::string>> kWholeStore = {{"", ""}};
  const auto& ranges = scope_.ranges.empty() ? kWholeStore : scope_.ranges;
  ReaderLock handle(db_.handleLock);
  if (!db_.db || db_.db.epoch() != epoch_) {
    return Fail(Error("iterator: the store was closed or reopened during the walk", kind::kClosed));
  }
  leveldb::ReadOptions ro;
  ro.snapshot = snapshot_;
  ro.fill_cache = false;  // a listing would only push the hot records out of the cache
  std::unique_ptr<leveldb::Iterator> it(db_.db->NewIterator(ro));
  size_t read = 0, kept = 0;
  for (; range_ < ranges.size(); ++range_) {
    const auto& [first, end] = ranges[range_];
    const std::string_view from = std::max(std::string_view(first), std::string_view(resume_));
    it->Seek(leveldb::Slice(from.data(), from.size()));
    for (; it->Valid(); it->Next()) {
      const leveldb::Slice k = it->key();
      const std::string_view key(k.data(), k.size());
      if (!end.empty() && key >= end) break;
      if (kept == max || read == kWalkPageKeys) {
        resume_ = std::string(key);
        return true;
      }
      ++read;
      if (scope_.keep && !scope_.keep(key)) continue;
      const leveldb::Slice v = it->value();
      if (key.starts_with(kFleetRecordPrefix)) {
        if (auto f = fleet::FleetRecord::Decode(std::string_view(v.data(), v.size()))) {
          page.push_back({std::string(key), Record{},
                          std::make_shared<const fleet::FleetRecord>(std::move(*f))});
          ++kept;
        }
        continue;
      }
      Record r;
      if (!r.Unmarshal(std::string_view(v.data(), v.size()))) continue;
      page.push_back({std::string(key), std::move(r)});
      ++kept;
    }
    if (!it->status().ok()) return Fail(Wrap(StoreError(it->status()), "iterator"));
    if (!it->Valid()) break;  // the store ends before the ranges do
  }
  done_ = true;
  return false;
}

Result<std::vector<Database::StoredRecord>> Database::RemoveKeys(
    std::span<const std::string> keys) {
  if (closed.load() != 0) return Fail(ErrClosed());
  // Under the store lock, so that a failure being recorded for one of the keys either lands
  // before the delete (and goes with it) or starts afresh after it.
  MutexLock held(lock);
  Batch batch;
  std::vector<StoredRecord> removed;
  for (const std::string& key : keys) {
    auto r = readRecord(key);
    if (!r) return Fail(Wrap(r.error(), "read record"));
    if (r->IsEmpty()) continue;
    batch.Delete(key);
    TraceDelete(key);
    batch.merged.emplace_back(key, kAllEntries);
    removed.push_back({key, std::move(*r)});
  }
  if (batch.count == 0) return removed;
  if (auto s = writeBatch(batch); !s) return Fail(s.error());
  return removed;
}

uint64_t Database::StoreBytes() const {
  std::error_code ec;
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    std::error_code sizeError;
    if (entry.is_regular_file(sizeError)) {
      uintmax_t size = entry.file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

Result<int64_t> Database::expireOld() {
  if (closed.load() != 0) return Fail(ErrClosed());
  // Records with outcomes still in memory must take them at their own seconds before anything
  // expires from them: no pass runs until the outage is over.
  if (unavailableSince.load() != 0) return int64_t{0};
  uint64_t seen = storeGeneration.load();
  auto next = expireOldOnce();
  if (next || !HasKind(next.error(), kStoreCorrupt)) return next;
  {
    MutexLock held(lock);
    if (!recoverStore(next.error(), seen)) return next;
  }
  return expireOldOnce();
}

namespace {

// Records a walk reads before its changes are written under the store lock, and the most
// changes one chunk holds: writes wait for one chunk at most, a few milliseconds.
constexpr size_t kExpireSegmentRecords = 16384;
constexpr size_t kExpireChunkChanges = 1024;

}  // namespace

// What a pass changes for one key: the record as it is to be written, or none for a value
// that does not decode (deleted).
struct Database::ExpiryChange {
  std::string key;
  std::optional<Record> record;
};

// The settings and findings of one pass: the second it runs at, the attempts a record keeps,
// and the earliest second at which something that stays will expire.
struct Database::ExpiryPass {
  int64_t now = 0;
  size_t keep = kMaxAttemptsKept;
  int64_t next = 0;

  fleet::FleetLimits fleetLimits;

  void candidate(int64_t at) { next = next == 0 ? at : std::min(next, at); }
  // Whether a fleet record is to go: it does not decode, or nothing in it matters any more.
  // One that stays is a candidate from the second after which it would go.
  bool fleetExpired(std::string_view value) {
    auto r = fleet::FleetRecord::Decode(value);
    if (!r) return true;
    const int64_t endMs = r->ExpiresAtMs(fleetLimits);
    if (endMs < now * 1000) return true;
    candidate(endMs / 1000 + 1);
    return false;
  }
  void candidates(const Record& r) {
    if (r.Attempts) {
      for (const auto& [text, at] : *r.Attempts) candidate(at);
    }
    if (r.LockExpireAt != 0) candidate(r.LockExpireAt);
    if (r.EvictedUntil != 0) candidate(r.EvictedUntil);
  }
};

// The pass walks the store in segments, each on a fresh iterator and without any lock, and
// notes the records to change; each chunk of changes is then written with one batch under the
// store lock. A key written since its segment's walk began (noted by writeBatch while the pass
// tracks) is read again under the lock and expired from what it holds now, so a write made
// during the pass is never undone by a stale read.
Result<int64_t> Database::expireOldOnce() {
  ExpiryPass pass;
  pass.now = clock.UnixSeconds();
  {
    const auto held = settings();
    for (const LockKind& kind : kLockKinds) {
      int64_t n = kind.settings(*held).Attempts;
      if (n > 0) pass.keep = std::max(pass.keep, static_cast<size_t>(n));
    }
    pass.fleetLimits = FleetLimitsOf(*held);
  }
  std::vector<ExpiryChange> changes;
  std::string resume;
  do {
    {
      MutexLock held(lock);
      expiryDirty.clear();
      expiryTracking = true;
    }
    // Nothing of a failed segment is written.
    if (auto s = walkExpirySegment(pass, resume, changes); !s) return stopTracking(Fail(s.error()));
    if (afterExpiryWalk) afterExpiryWalk();
    MutexLock held(lock);
    expiryTracking = false;
    if (auto s = writeExpiryChunk(pass, changes); !s) return Fail(s.error());
  } while (!resume.empty());
  return pass.next;
}

Status Database::walkExpirySegment(ExpiryPass& pass, std::string& resume,
                                   std::vector<ExpiryChange>& changes) {
  RecordView view;  // reused: most records only need a look
  leveldb::Status iterStatus;
  ReaderLock handle(handleLock);
  if (!db) return Fail(Wrap(StoreClosed(), "iterator"));
  leveldb::ReadOptions ro;
  ro.fill_cache = false;  // a full walk would only push the hot records out of the cache
  std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
  if (resume.empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(resume);
  }
  for (size_t walked = 0;
       it->Valid() && walked < kExpireSegmentRecords && changes.size() < kExpireChunkChanges;
       it->Next(), ++walked) {
    const leveldb::Slice v = it->value();
    const std::string_view value(v.data(), v.size());
    if (const std::string_view k(it->key().data(), it->key().size()); IsFleetKey(k)) {
      // The epoch, the sequence and the outbox stay whatever they hold; fleet records expire.
      if (k.starts_with(kFleetRecordPrefix) && pass.fleetExpired(value)) {
        changes.push_back({std::string(k), std::nullopt});
      }
      continue;
    }
    if (!view.Unmarshal(value)) {
      changes.push_back({it->key().ToString(), std::nullopt});
      continue;
    }
    const int64_t now = pass.now;
    bool stale = (view.LockExpireAt != 0 && view.LockExpireAt < now) ||
                 view.Attempts.size() > pass.keep ||
                 (view.EvictedUntil != 0 && view.EvictedUntil < now && view.LockExpireAt < now);
    for (const auto& [text, at] : view.Attempts) stale = stale || at < now;
    if (!stale) {
      // Nothing to drop. A text stored twice may add its shadowed second here, which can only
      // bring the next pass forward.
      for (const auto& [text, at] : view.Attempts) pass.candidate(at);
      if (view.LockExpireAt != 0) pass.candidate(view.LockExpireAt);
      if (view.EvictedUntil != 0) pass.candidate(view.EvictedUntil);
      continue;
    }
    Record r;
    if (!r.Unmarshal(value)) continue;  // decoded a moment ago; cannot fail
    bool changed = ExpireRecord(r, now, pass.keep);
    pass.candidates(r);
    if (changed) changes.push_back({it->key().ToString(), std::move(r)});
  }
  if (!it->status().ok()) return Fail(Wrap(StoreError(it->status()), "iterator"));
  resume = it->Valid() ? it->key().ToString() : std::string();
  return Ok();
}

Status Database::writeExpiryChunk(ExpiryPass& pass, std::vector<ExpiryChange>& changes) {
  Batch batch;
  for (ExpiryChange& c : changes) {
    if (expiryDirty.contains(c.key)) {
      // Written since the walk read it: expired from what it holds now.
      std::string value;
      leveldb::Status st;
      {
        ReaderLock handle(handleLock);
        if (!db) return Fail(Wrap(StoreClosed(), "get record"));
        st = db->Get(leveldb::ReadOptions(), c.key, &value);
      }
      if (st.IsNotFound()) continue;
      if (!st.ok()) return Fail(Wrap(StoreError(st), "get record"));
      if (IsFleetKey(c.key)) {
        if (!pass.fleetExpired(value)) continue;
        c.record.reset();
      } else if (Record r; r.Unmarshal(value)) {
        const bool changed = ExpireRecord(r, pass.now, pass.keep);
        pass.candidates(r);
        if (!changed) continue;
        c.record = std::move(r);
      } else {
        c.record.reset();
      }
    }
    if (c.record) {
      writeRecord(batch, c.key, *c.record);
    } else {
      batch.Delete(c.key);
      log::Trace([&] { return log::Line{fmt::format("---[db]->> del {}", KeyBytes(c.key)), {}}; });
    }
  }
  changes.clear();
  if (batch.count == 0) return Ok();
  return writeBatch(batch);
}

Result<int64_t> Database::stopTracking(Result<int64_t> result) {
  MutexLock held(lock);
  expiryTracking = false;
  return result;
}

void Database::serveExpireOld(int64_t wakeup) {
  for (;;) {
    int64_t wait = 0;
    if (__builtin_sub_overflow(wakeup, clock.UnixSeconds(), &wait)) wait = kMaxExpireWait;
    if (wait < kMinExpireWait) wait = kMinExpireWait;
    wait = std::min(wait, kMaxExpireWait);
    if (clock.WaitUntil(clock.Monotonic() + std::chrono::seconds(wait), stopExpireOld)) return;
    auto next = expireOld();
    // A pass that met an outage runs again after it.
    if (!next && unavailableSince.load() == 0) return;
    wakeup = next ? *next : 0;
  }
}

}  // namespace qv::agent
