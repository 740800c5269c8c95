#include "agent/database.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "agent/whitelist.h"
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

Error StoreError(const leveldb::Status& st) {
  return Error(st.ToString(), st.IsNotFound() ? kind::kNotFound : kind::kGeneric);
}

log::Value RecordField(const Record& r) { return log::Value::Opaque{r, r.String()}; }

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

// a + b, held at the int64 limits: absurd settings must not wrap a lock into the past.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

void TraceDelete(std::string_view key) {
  if (log::Enabled(log::Level::kTrace)) log::Trace(fmt::format("---[db]->> del {}", key));
}

// Drops the attempts that stopped counting before `now` and an ended lock; true when the
// record changed.
bool DropExpired(Record& r, int64_t now) {
  bool changed = false;
  if (r.Attempts) {
    changed = std::erase_if(*r.Attempts, [now](const auto& a) { return a.second < now; }) > 0;
  }
  if (r.LockExpireAt != 0 && r.LockExpireAt < now) {
    r.LockExpireAt = 0;
    changed = true;
  }
  return changed;
}

}  // namespace

struct Database::Batch {
  leveldb::WriteBatch ops;
  int count = 0;

  void Put(std::string_view key, std::string_view value) {
    ops.Put(leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size()));
    ++count;
  }
  void Delete(std::string_view key) {
    ops.Delete(leveldb::Slice(key.data(), key.size()));
    ++count;
  }
};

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
  // The store creates only its own directory; the configured folder may not exist yet. A
  // failure here shows up as the store's own error below.
  std::error_code ignored;
  std::filesystem::create_directories(path, ignored);

  leveldb::Options options;
  options.create_if_missing = true;
  if (env != nullptr) options.env = env;
  leveldb::DB* raw = nullptr;
  leveldb::Status st = leveldb::DB::Open(options, path, &raw);
  if (!st.ok()) return Fail(StoreError(st));

  std::unique_ptr<Database> d(new Database(cfg, clock, std::move(guard), std::move(path),
                                           std::unique_ptr<leveldb::DB>(raw)));
  auto first = d->expireOld();
  if (!first) {
    d->closed.store(1);
    d->closeStore();
    return Fail(Wrap(first.error(), "expire old"));
  }
  d->waitExpireOld.Add(1);
  d->expireTask = std::thread([self = d.get(), wakeup = *first] {
    RunGuarded(self->guard, [self, wakeup] { self->serveExpireOld(wakeup); });
    // Nobody reads the stop queue from here on; closing it keeps Close from waiting on it.
    self->stopExpireOld.Close();
    self->waitExpireOld.Done();
  });
  return d;
}

Status Database::Drop(const Config& cfg) {
  std::string path = StorePath(cfg);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(Errorf("rm -rf {}: {}", path, ec.message()));
  return Ok();
}

Database::Database(const Config& cfg, const Clock& clock, TaskGuard guard, std::string path,
                   std::unique_ptr<leveldb::DB> db)
    : clock(clock),
      guard(std::move(guard)),
      path(std::move(path)),
      cfg_(std::make_shared<const Config>(cfg)),
      db(std::move(db)) {}

void Database::Reconfigure(const Config& cfg) {
  auto next = std::make_shared<const Config>(cfg);
  MutexLock held(settingsLock);
  cfg_ = std::move(next);
}

std::shared_ptr<const Config> Database::settings() const {
  MutexLock held(settingsLock);
  return cfg_;
}

Database::~Database() {
  (void)Close();
  if (expireTask.joinable()) expireTask.join();
}

Status Database::Close() {
  {
    MutexLock held(lock);
    if (closed.load() != 0) return Ok();
    closed.store(1);
  }
  // The queue has room for the one stop signal; once the task has ended it is closed and
  // Send returns at once. The store lock is not held here: a running pass must finish.
  stopExpireOld.Send(true);
  waitExpireOld.Wait();
  if (expireTask.joinable()) expireTask.join();
  closeStore();
  return Ok();
}

void Database::closeStore() {
  MutexLock held(lock);
  WriterLock handle(handleLock);
  db.reset();
}

void Database::SetWhitelists(UserWhiteList* users, UserIPWhiteList* userIPs) {
  usersWhitelist.store(users);
  userIPWhitelist.store(userIPs);
}

Result<Record> Database::readRecord(std::string_view key) {
  std::string value;
  leveldb::Status st;
  {
    ReaderLock handle(handleLock);
    if (!db) return Fail(Wrap(StoreClosed(), "get record"));
    st = db->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value);
  }
  if (st.IsNotFound()) {
    if (log::Enabled(log::Level::kTrace)) {
      log::Trace(fmt::format("<--[db]--- {}", key), {{"record", "nil"}});
    }
    return Record{};
  }
  if (!st.ok()) return Fail(Wrap(StoreError(st), "get record"));
  Record r;
  if (auto s = r.Unmarshal(value); !s) return Fail(Wrap(s.error(), "unmarshal"));
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace(fmt::format("<--[db]--- {}", key), {{"record", RecordField(r)}});
  }
  return r;
}

void Database::writeRecord(Batch& batch, std::string_view key, const Record& record) {
  if (record.IsEmpty()) {
    batch.Delete(key);
  } else {
    batch.Put(key, record.Marshal());
  }
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace(fmt::format("---[db]->> {}", key), {{"record", RecordField(record)}});
  }
}

Status Database::writeBatch(Batch& batch) {
  leveldb::Status st;
  {
    ReaderLock handle(handleLock);
    if (!db) return Fail(Wrap(StoreClosed(), "batch write"));
    st = db->Write(leveldb::WriteOptions(), &batch.ops);
  }
  if (!st.ok()) return Fail(Wrap(StoreError(st), "batch write"));
  return Ok();
}

Status Database::writeAttempt(Batch& batch, std::string_view key, std::string_view attempt,
                              const LockConfig& settings) {
  if (!settings.IsEnabled()) return Ok();
  auto read = readRecord(key);
  if (!read) return Fail(read.error());
  Record& r = *read;
  int64_t now = clock.UnixSeconds();
  bool changed = false;
  if (r.Attempts) {
    changed = std::erase_if(*r.Attempts, [now](const auto& a) { return a.second < now; }) > 0;
  } else {
    r.Attempts.emplace();
  }
  // A text that still counts keeps its first second: repeating a password neither counts
  // twice nor prolongs it.
  if (r.Attempts->try_emplace(std::string(attempt), SatAdd(now, settings.Period)).second)
    changed = true;
  if (r.LockExpireAt != 0 && r.LockExpireAt < now) {
    r.LockExpireAt = 0;
    changed = true;
  }
  // A running lock is not prolonged, and starting one keeps the attempts.
  if (r.LockExpireAt == 0 && static_cast<int64_t>(r.Attempts->size()) >= settings.Attempts) {
    r.LockExpireAt = SatAdd(now, settings.Timeout);
    changed = true;
  }
  if (changed) writeRecord(batch, key, r);
  return Ok();
}

Result<int> Database::CheckLock(std::string_view ip, std::string_view user) {
  if (closed.load() != 0) return Fail(ErrClosed());
  const auto held = settings();
  const Config& cfg = *held;
  int64_t now = clock.UnixSeconds();
  if (cfg.UserIPLock.IsAutowhitelistEnabled()) {
    auto aw = readRecord(AutowhitelistKey(ip, user));
    if (!aw) return Fail(Wrap(aw.error(), "read user/ip autowhitelist record"));
    if (aw->LockExpireAt >= now) return 0;
  }
  int bits = 0;
  if (cfg.UserLock.IsEnabled()) {
    UserWhiteList* wl = usersWhitelist.load();
    if (wl == nullptr || !wl->In(user)) {
      auto r = readRecord(UserKey(user));
      if (!r) return Fail(Wrap(r.error(), "read user record"));
      if (r->LockExpireAt >= now) bits += kUserLockBit;
    }
  }
  if (cfg.IPLock.IsEnabled() && !ip.empty()) {
    auto r = readRecord(IPKey(ip));
    if (!r) return Fail(Wrap(r.error(), "read ip record"));
    if (r->LockExpireAt >= now) bits += kIPLockBit;
  }
  if (cfg.UserIPLock.IsEnabled() && !ip.empty()) {
    UserIPWhiteList* wl = userIPWhitelist.load();
    if (wl == nullptr || !wl->In(user, ip)) {
      auto r = readRecord(UserIPKey(ip, user));
      if (!r) return Fail(Wrap(r.error(), "read user/ip record"));
      if (r->LockExpireAt >= now) bits += kUserIPLockBit;
    }
  }
  return bits;
}

Status Database::WriteAttempts(std::string_view ip, std::string_view user,
                               std::string_view attempt) {
  if (closed.load() != 0) return Fail(ErrClosed());
  const auto settingsHeld = settings();
  const Config& cfg = *settingsHeld;
  MutexLock held(lock);
  Batch batch;
  if (!user.empty()) {
    if (auto s = writeAttempt(batch, UserKey(user), attempt, cfg.UserLock); !s) {
      return Fail(Wrap(s.error(), "USER_LOCK"));
    }
  }
  if (!ip.empty() && ip != "127.0.0.1") {
    if (auto s = writeAttempt(batch, IPKey(ip), attempt, cfg.IPLock); !s) {
      return Fail(Wrap(s.error(), "IP_LOCK"));
    }
  }
  if (!user.empty() && !ip.empty()) {
    if (auto s = writeAttempt(batch, UserIPKey(ip, user), attempt, cfg.UserIPLock); !s) {
      return Fail(Wrap(s.error(), "USER_IP_LOCK"));
    }
  }
  if (batch.count == 0) return Ok();
  return writeBatch(batch);
}

Status Database::RemoveSuccess(std::string_view ip, std::string_view user) {
  const auto settingsHeld = settings();
  const Config& cfg = *settingsHeld;
  Batch batch;
  bool pair = !user.empty() && !ip.empty();
  bool whitelisted = false;
  if (pair && cfg.UserIPLock.IsAutowhitelistEnabled()) {
    auto aw = readRecord(AutowhitelistKey(ip, user));
    if (!aw) return Fail(Wrap(aw.error(), "read user/ip autowhitelist record"));
    whitelisted = aw->LockExpireAt >= clock.UnixSeconds();
  }
  if (!user.empty() && !whitelisted) {
    std::string key = UserKey(user);
    batch.Delete(key);
    TraceDelete(key);
  }
  if (pair) {
    if (!whitelisted) {
      std::string key = UserIPKey(ip, user);
      batch.Delete(key);
      TraceDelete(key);
    }
    LockConfig aw;
    aw.Timeout = cfg.UserIPLock.AutowhitelistTimeout;
    aw.Period = cfg.UserIPLock.AutowhitelistTimeout;
    aw.Attempts = 1;
    // A failure here only means that no autowhitelist is granted this time.
    (void)writeAttempt(batch, AutowhitelistKey(ip, user), "", aw);
  }
  if (batch.count == 0) return Ok();
  MutexLock held(lock);
  return writeBatch(batch);
}

Result<int64_t> Database::expireOld() {
  if (closed.load() != 0) return Fail(ErrClosed());
  int64_t now = clock.UnixSeconds();
  Batch batch;
  int64_t next = 0;
  auto candidate = [&next](int64_t at) { next = next == 0 ? at : std::min(next, at); };

  MutexLock held(lock);
  leveldb::Status iterStatus;
  {
    ReaderLock handle(handleLock);
    if (!db) return Fail(Wrap(StoreClosed(), "iterator"));
    leveldb::ReadOptions ro;
    ro.fill_cache = false;  // a full walk would only push the hot records out of the cache
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(ro));
    RecordView view;  // reused: most records only need a look
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      leveldb::Slice k = it->key(), v = it->value();
      std::string_view key(k.data(), k.size()), value(v.data(), v.size());
      if (!view.Unmarshal(value)) {
        batch.Delete(key);
        if (log::Enabled(log::Level::kTrace)) {
          log::Trace(fmt::format("---[db]->> del {}", KeyBytes(key)));
        }
        continue;
      }
      bool stale = view.LockExpireAt != 0 && view.LockExpireAt < now;
      for (const auto& [text, at] : view.Attempts) stale = stale || at < now;
      if (!stale) {
        // Nothing to drop. A text stored twice may add its shadowed second here, which can
        // only bring the next pass forward.
        for (const auto& [text, at] : view.Attempts) candidate(at);
        if (view.LockExpireAt != 0) candidate(view.LockExpireAt);
        continue;
      }
      Record r;
      if (!r.Unmarshal(value)) continue;  // decoded a moment ago; cannot fail
      bool changed = DropExpired(r, now);
      if (r.Attempts) {
        for (const auto& [text, at] : *r.Attempts) candidate(at);
      }
      if (r.LockExpireAt != 0) candidate(r.LockExpireAt);
      if (changed) writeRecord(batch, key, r);
    }
    iterStatus = it->status();
  }
  if (!iterStatus.ok()) return Fail(Wrap(StoreError(iterStatus), "iterator"));
  if (batch.count == 0) return next;
  if (auto s = writeBatch(batch); !s) return Fail(s.error());
  return next;
}

void Database::serveExpireOld(int64_t wakeup) {
  for (;;) {
    int64_t wait = 0;
    if (__builtin_sub_overflow(wakeup, clock.UnixSeconds(), &wait)) wait = kMaxExpireWait;
    if (wait < kMinExpireWait) wait = kMinExpireWait;
    wait = std::min(wait, kMaxExpireWait);
    if (waitExpireOldUntil(clock.Monotonic() + std::chrono::seconds(wait))) return;
    auto next = expireOld();
    if (!next) return;
    wakeup = *next;
  }
}

bool Database::waitExpireOldUntil(std::chrono::steady_clock::time_point deadline) {
  {
    MutexLock held(wakeLock);
    ++waitsStarted;
    wakeDeadline = deadline;
  }
  wakeChanged.notify_all();
  for (;;) {
    auto left = deadline - clock.Monotonic();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    bool stop = false;
    switch (stopExpireOld.ReceiveFor(left, stop)) {
      case RecvStatus::kValue:
        if (stop) return true;
        break;  // only asked to look at the clock again
      case RecvStatus::kClosed:
        return true;
      case RecvStatus::kTimeout:
        break;
    }
  }
}

}  // namespace qv::agent
