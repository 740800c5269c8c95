/*
 * Exercises the lock database end to end on real LevelDB stores in temporary folders: opening and
 * repair, lock counting, expiry, outages, paged walks and the fleet's outbox. A fixture supplies
 * the folder, the configuration, a manually moved clock and an environment that injects store
 * faults; a test adjusts these, opens the store and sends requests through its public calls. A
 * peer object reaches raw records, compaction, the expiry pass and recovery. Expected ends are
 * plain sums of seconds on one fixed start. Records are compacted into table files before a read
 * fault is armed, because fresh writes can still be answered from memory.
 */
#include "agent/store/database.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/lists/whitelist.h"
#include "agent/store/fleet_keys.h"
#include "platform/log/log.h"
#include "tests/support/database_test_peer.h"

namespace qv::agent {
namespace {

using std::chrono::seconds;
namespace fs = std::filesystem;

// This second is 2023-11-14T22:13:20Z. Expected log lines and the name of a folder moved aside
// spell out times derived from it, so changing it means changing those texts.
constexpr int64_t kT0 = 1'700'000'000;
// 14 * 86400 seconds, so an autowhitelist granted at kT0 ends on 2023-11-28 at the same time of
// day.
constexpr int64_t kAutowhitelist = 1'209'600;  // 20160 minutes

// Store faults on demand: failing log appends (batch writes), new files (a read-only folder),
// table reads (iteration) and the store's lock file (opening).
class FaultEnv : public leveldb::EnvWrapper {
 public:
  // Calls not overridden here go to the real environment, so the files are real and a plain
  // LevelDB can open the same folder.
  FaultEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  // Atomics, because other threads read the switches while a test flips them. The wrapped files
  // keep references to them, so a switch also acts on files opened before it was set.
  std::atomic<bool> failLogWrites{false};
  std::atomic<bool> failNewFiles{false};
  std::atomic<bool> failTableReads{false};
  std::atomic<bool> failLock{false};
  // Table reads that report damage, counted down.
  std::atomic<int> damagedTableReads{0};
  // Temporary files (what a repair writes its new MANIFEST through) that fail with damage, or
  // with an I/O error.
  std::atomic<int> damagedTempFiles{0};
  // The counters are armed by assignment. fetch_sub returns the value before the subtraction, so 1
  // gives one failure (1 > 0), and then 0, -1 and so on let calls pass.
  std::atomic<int> failedTempFiles{0};
  // Writes handed to the write-ahead log (one per store write of a small batch).
  std::atomic<int> logFlushes{0};

  // When several faults are set, the read-only switch wins, then damage, then the I/O error. A
  // call ended by damage does not use up failedTempFiles, as it returns before touching that
  // counter.
  leveldb::Status NewWritableFile(const std::string& f, leveldb::WritableFile** r) override {
    if (failNewFiles) return leveldb::Status::IOError(f, "injected read-only folder");
    if (f.ends_with(".dbtmp") && damagedTempFiles.fetch_sub(1) > 0) {
      return leveldb::Status::Corruption(f, "injected damage");
    }
    if (f.ends_with(".dbtmp") && failedTempFiles.fetch_sub(1) > 0) {
      return leveldb::Status::IOError(f, "injected write fault");
    }
    leveldb::Status s = target()->NewWritableFile(f, r);
    // Only logs are wrapped, so failLogWrites leaves table, MANIFEST and temporary files writable.
    // The wrapper owns the real file and deletes it when LevelDB deletes the wrapper.
    if (s.ok() && f.ends_with(".log")) *r = new Writable(*r, failLogWrites, logFlushes);
    return s;
  }
  // A log that is continued rather than started comes through here and has to carry the same fault
  // and counter. failNewFiles is not consulted, as the call need not create anything.
  leveldb::Status NewAppendableFile(const std::string& f, leveldb::WritableFile** r) override {
    leveldb::Status s = target()->NewAppendableFile(f, r);
    if (s.ok() && f.ends_with(".log")) *r = new Writable(*r, failLogWrites, logFlushes);
    return s;
  }
  leveldb::Status NewRandomAccessFile(const std::string& f,
                                      leveldb::RandomAccessFile** r) override {
    leveldb::Status s = target()->NewRandomAccessFile(f, r);
    // Only table files get read faults. LevelDB reads CURRENT, the MANIFEST and logs through
    // sequential files, so opening a store does not use up an armed fault on those.
    if (s.ok() && f.ends_with(".ldb")) *r = new RandomAccess(*r, failTableReads, damagedTableReads);
    return s;
  }
  leveldb::Status LockFile(const std::string& f, leveldb::FileLock** l) override {
    if (failLock) return leveldb::Status::IOError(f, "injected lock fault");
    return target()->LockFile(f, l);
  }

 private:
  class Writable : public leveldb::WritableFile {
   public:
    Writable(leveldb::WritableFile* f, std::atomic<bool>& fail, std::atomic<int>& flushes)
        : f_(f), fail_(fail), flushes_(flushes) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      // Failing before the call is passed on means that no byte of this append reaches the real
      // file.
      if (fail_) return leveldb::Status::IOError("injected write fault");
      return f_->Append(data);
    }
    leveldb::Status Close() override { return f_->Close(); }
    leveldb::Status Flush() override {
      // LevelDB's log writer flushes after each fragment it emits, so a batch that crosses one
      // block boundary counts 2 here instead of 1.
      ++flushes_;
      return f_->Flush();
    }
    leveldb::Status Sync() override { return f_->Sync(); }

   private:
    std::unique_ptr<leveldb::WritableFile> f_;
    std::atomic<bool>& fail_;
    std::atomic<int>& flushes_;
  };
  class RandomAccess : public leveldb::RandomAccessFile {
   public:
    RandomAccess(leveldb::RandomAccessFile* f, std::atomic<bool>& fail, std::atomic<int>& damaged)
        : f_(f), fail_(fail), damaged_(damaged) {}
    leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                         char* scratch) const override {
      // The switch is looked at before the counter, so reads that fail with an I/O error leave an
      // armed damage count as it was.
      if (fail_) return leveldb::Status::IOError("injected read fault");
      if (damaged_.fetch_sub(1) > 0) return leveldb::Status::Corruption("injected damage");
      return f_->Read(offset, n, result, scratch);
    }

   private:
    std::unique_ptr<leveldb::RandomAccessFile> f_;
    std::atomic<bool>& fail_;
    std::atomic<int>& damaged_;
  };
};

// Owns a fresh folder and deletes it with its contents. A store inside has to be gone before that,
// so the fixture declares its folder first, and tests that make a folder inside a loop reset db
// before the block ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lockdb-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and it returns a pointer
    // into that buffer. The assignment copies the name before tmpl goes out of scope.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& content) {
  // The stream is a temporary, flushed and closed at the end of the statement, so the content is
  // there for whoever opens the file next. An existing file is replaced.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

Config TestConfig(const std::string& dir) {
  Config cfg;
  cfg.Database = dir;
  // The values are the lock's length in seconds, the distinct failures that start it and the
  // seconds an attempt counts. The three kinds get equal numbers, so from one address and user
  // they lock on the same third failure.
  cfg.UserLock = {300, 3, 300, ""};
  cfg.IPLock = {300, 3, 300, ""};
  cfg.UserIPLock.Timeout = 300;
  cfg.UserIPLock.Attempts = 3;
  cfg.UserIPLock.Period = 300;
  cfg.UserIPLock.AutowhitelistTimeout = kAutowhitelist;
  return cfg;
}

// Captures the process logger's lines at trace level for the life of the object.
class TraceCapture {
 public:
  TraceCapture() {
    std::string tmpl = (fs::temp_directory_path() / "lockdb-log-XXXXXX").string();
    fd_ = mkstemp(tmpl.data());
    path_ = tmpl;
    // The logger belongs to the whole process, so captures must not overlap, and lines from the
    // store's background threads land in the same file.
    log::Default().SetOutput(fd_);
    log::Default().SetLevel(log::Level::kTrace);
    // A fresh repeat limit: an earlier test's identical warning must not withhold this one's.
    log::Default().SetRateLimit(log::Logger::kDefaultRateLimit);
  }
  ~TraceCapture() {
    // The logger is pointed back to standard error before the descriptor is closed; the other way
    // round, a line logged in between would go to a closed descriptor.
    log::Default().SetLevel(log::Level::kInfo);
    log::Default().SetOutput(2);
    ::close(fd_);
    fs::remove(path_);
  }
  // Reads the whole file afresh on each call. The destructor removes the file, so tests copy the
  // text to an outer variable while the capture still lives.
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  int fd_;
  std::string path_;
};

// Members are destroyed in reverse order: the database first, while the environment, guard and
// clock it uses still exist, and the folder last. Construction order matters too, since cfg is
// built from the folder's path.
class DatabaseTest : public ::testing::Test {
 protected:
  DatabaseTest() : cfg(TestConfig(dir.path())), clock(kT0) {}

  // Uses cfg and guard as they stand at the call, so tests edit them beforehand. The new store
  // opens before the old db is replaced; to reopen a folder, close the old store first, or the
  // open meets its lock.
  Database& Open() {
    auto d = Database::Open(cfg, clock, guard, &env);
    EXPECT_TRUE(d) << d.error().message();
    db = std::move(*d);
    return *db;
  }
  // Goes past the lock logic to the stored record. A missing key gives an empty Record, so
  // comparing with Record{} checks absence; a failed read gives one too, but marks the test as
  // failed.
  Record Read(std::string_view key) {
    auto r = DatabaseTestPeer(*db).Read(key);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Record{};
  }
  // Gives the sum of the lock bits: 0 for no lock, 7 for all three kinds. An error gives -1, which
  // no set of bits yields, so the caller's comparison fails as well.
  int Check(std::string_view ip, std::string_view user) {
    auto bits = db->CheckLock(ip, user);
    EXPECT_TRUE(bits) << bits.error().message();
    return bits ? *bits : -1;
  }
  void Fail(std::string_view ip, std::string_view user, std::string_view attempt) {
    auto s = db->WriteAttempts(ip, user, attempt);
    EXPECT_TRUE(s) << s.error().message();
  }
  void Success(std::string_view ip, std::string_view user) {
    auto s = db->RemoveSuccess(ip, user);
    EXPECT_TRUE(s) << s.error().message();
  }
  // One move shifts both the seconds that records are judged by and the monotonic time that tasks
  // wait on, so it can end a lock and wake a task at once.
  void Advance(int64_t secs) { clock.Advance(seconds(secs)); }

  TempDir dir;
  Config cfg;
  ManualClock clock;
  // A guard that skips the expiry task's body: tests that move the clock run the passes they
  // want themselves, with no background pass beside them. The tests of the task clear it.
  TaskGuard guard = [](const std::function<void()>&) {};
  FaultEnv env;
  std::unique_ptr<Database> db;
};

// ---- store lifecycle -----------------------------------------------------------------------

TEST(DatabasePathTest, StoreLiesInLeveldbInsideTheSetting) {
  struct Case {
    std::string setting, path;
  };
  // The setting is normalised as text: a doubled slash, a dot and a parent step vanish, so
  // /var/y/../x becomes /var/x whether or not /var/y exists. An empty setting gives a path
  // relative to the working directory.
  for (const Case& c : {Case{"/var/x", "/var/x/leveldb"}, Case{"/var/x/", "/var/x/leveldb"},
                        Case{"/var//x/./", "/var/x/leveldb"}, Case{"/var/y/../x", "/var/x/leveldb"},
                        Case{"", "leveldb"}, Case{"rel", "rel/leveldb"}}) {
    Config cfg;
    cfg.Database = c.setting;
    EXPECT_EQ(Database::StorePath(cfg), c.path) << c.setting;
  }
}

TEST_F(DatabaseTest, OpenCreatesTheFolderAndRecordsSurviveAReopen) {
  // None of the three levels exists yet, so opening has to create the whole chain, and the
  // trailing slash must not disturb the path.
  cfg.Database = dir.path() + "/not/yet/there/";
  Open();
  EXPECT_TRUE(fs::exists(dir.path() + "/not/yet/there/leveldb/CURRENT"));
  Fail("192.0.2.1", "alice", "p1");
  ASSERT_TRUE(db->Close());
  db.reset();
  Open();  // the next generation, on the same directory
  EXPECT_EQ(Read(UserKey("alice")).Attempts->size(), 1u);
}

// The store of an older daemon (LevelDB's default options) is served as it is, and the tables
// this one writes are read by a LevelDB reader that knows none of its options.
TEST_F(DatabaseTest, StoreFilesAreReadByAPlainLevelDBAndTheOtherWayRound) {
  const std::string path = Database::StorePath(cfg);
  // Opens the same path with LevelDB's defaults alone. LevelDB refuses a store whose comparator
  // has another name, so this also shows that the daemon keeps the default key order.
  auto openPlain = [&path] {
    leveldb::Options plain;
    plain.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(plain, path, &raw);
    EXPECT_TRUE(st.ok()) << st.ToString();
    return std::unique_ptr<leveldb::DB>(raw);
  };
  fs::create_directories(path);
  {
    auto old = openPlain();
    ASSERT_NE(old, nullptr);
    Record r;
    // The braces nest the optional, its map and one entry. The entry's number is the last second
    // at which the attempt counts.
    r.Attempts = {{{"old", kT0 + 100}}};
    ASSERT_TRUE(old->Put(leveldb::WriteOptions(), UserKey("alice"), r.Marshal()).ok());
    // Compaction moves the record from the log into a table, so the daemon has to read a table
    // written with default options. Leaving the block then releases the folder's lock, which Open
    // needs.
    old->CompactRange(nullptr, nullptr);
  }
  Open();
  EXPECT_EQ(Read(UserKey("alice")).Attempts->size(), 1u);
  Fail("192.0.2.1", "bob", "p1");
  // Without this the new records would still be in the write-ahead log, and the plain reader below
  // would show nothing about the daemon's tables.
  DatabaseTestPeer(*db).Compact();
  ASSERT_TRUE(db->Close());
  db.reset();

  auto plain = openPlain();
  ASSERT_NE(plain, nullptr);
  for (const std::string& key : {UserKey("alice"), UserKey("bob"), IPKey("192.0.2.1")}) {
    std::string value;
    leveldb::Status st = plain->Get(leveldb::ReadOptions(), key, &value);
    ASSERT_TRUE(st.ok()) << key << ": " << st.ToString();
    Record r;
    EXPECT_TRUE(r.Unmarshal(value)) << key;
    EXPECT_EQ(r.Attempts->size(), 1u) << key;
  }
}

TEST_F(DatabaseTest, CloseTwiceAndOperationsAfterClose) {
  Open();
  ASSERT_TRUE(db->Close());
  ASSERT_TRUE(db->Close());
  auto bits = db->CheckLock("192.0.2.1", "alice");
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().message(), "database: closed");
  auto w = db->WriteAttempts("192.0.2.1", "alice", "p");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "database: closed");
  auto pass = DatabaseTestPeer(*db).ExpireOld();
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "database: closed");
  // RemoveSuccess has no closed check; it meets the closed store inside its usual messages.
  auto r = db->RemoveSuccess("192.0.2.1", "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read user/ip autowhitelist record: get record: leveldb: closed");
  // With the autowhitelist off, RemoveSuccess has no record to read first, so it meets the closed
  // store one step later, at its write. The two messages tell the steps apart.
  cfg.UserIPLock.AutowhitelistTimeout = 0;
  db->Reconfigure(cfg);
  r = db->RemoveSuccess("192.0.2.1", "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "batch write: leveldb: closed");
}

// Polls `pred` for up to 60 s of real time.
bool Eventually(const std::function<bool()>& pred) {
  // 6000 tries 10 ms apart make the 60 s. The time is real because the manual clock stands still
  // while a background thread catches up. The check after the loop catches a condition met during
  // the last sleep.
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count: "aa" in "aaa" is
  // found at 0 and at 1 and gives 2.
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The folders next to the store: where an unrepairable one is moved.
std::vector<std::string> Siblings(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to make them comparable with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns the first match in directory order, which is unspecified, so prefix and suffix together
// should single out one file. An empty one matches anything, and no match gives an empty path,
// which callers test for.
std::string FileEndingIn(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) return e.path().string();
  }
  return "";
}

TEST_F(DatabaseTest, DamagedStoreIsRepairedInPlaceKeepingItsKeys) {
  struct Case {
    std::string name;
    bool inTables;  // compacted before the damage, else still in the write-ahead log
    std::function<void(const std::string&)> damage;
    size_t atLeast;
  };
  // Builds the damage step for one file. The views are copied into the inner lambda and stay valid
  // because they point at string literals. Opening for both reading and writing keeps the content,
  // so four bytes in the middle change and the length does not.
  auto overwrite = [](std::string_view prefix, std::string_view suffix) {
    return [prefix, suffix](const std::string& store) {
      std::string f = FileEndingIn(store, prefix, suffix);
      ASSERT_FALSE(f.empty());
      std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(static_cast<std::streamoff>(fs::file_size(f) / 2));
      io.write("\xde\xad\xbe\xef", 4);
    };
  };
  // The first three cases hit files that hold no records, and the records are in tables by then,
  // so all 21 must come back. Damage to the log hits the records themselves; there the bar allows
  // for two lost, 21 - 2 = 19.
  const std::vector<Case> cases = {
      {"CURRENT names a missing MANIFEST", true,
       [](const std::string& store) { WriteFile(store + "/CURRENT", "MANIFEST-999999\n"); }, 21},
      {"CURRENT removed", true, [](const std::string& store) { fs::remove(store + "/CURRENT"); },
       21},
      {"MANIFEST damaged", true, overwrite("MANIFEST-", ""), 21},
      {"write-ahead log damaged", false, overwrite("", ".log"), 19},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    cfg.Database = dir.path() + "/case" + std::to_string(i);
    Open();
    // Without an address a failure writes the user's record only, so 21 calls make 21 keys to
    // count.
    for (int u = 0; u < 21; ++u) Fail("", "user" + std::to_string(u), "p");
    if (c.inTables) DatabaseTestPeer(*db).Compact();
    ASSERT_TRUE(db->Close());
    db.reset();
    c.damage(cfg.Database + "/leveldb");

    std::string text;
    {
      TraceCapture capture;
      Open();
      text = capture.Text();
    }
    ASSERT_TRUE(db) << c.name;
    size_t kept = 0;
    for (int u = 0; u < 21; ++u) kept += Read(UserKey("user" + std::to_string(u))).HasAttempts();
    EXPECT_GE(kept, c.atLeast) << c.name;
    EXPECT_EQ(Count(text, "level=warning msg=\"database repair success: Corruption: "), 1u)
        << c.name << "\n"
        << text;
    // A repair in place leaves nothing beside the store; a folder moved aside would show up here.
    EXPECT_EQ(Siblings(cfg.Database), std::vector<std::string>{"leveldb"}) << c.name;
    // user0 was written first, away from the middle of the log where the damage falls, so its
    // first attempt is still there and this one makes two.
    Fail("", "user0", "q");  // the repaired store takes writes
    EXPECT_EQ(Read(UserKey("user0")).Attempts->size(), 2u) << c.name;
    ASSERT_TRUE(db->Close());
    db.reset();
  }
}

TEST_F(DatabaseTest, UnrepairableStoreIsMovedAsideNeverDeleted) {
  Open();
  Fail("", "alice", "p");
  DatabaseTestPeer(*db).Compact();
  ASSERT_TRUE(db->Close());
  db.reset();
  // LevelDB requires CURRENT to end in a newline. Without it the open would fail over the file's
  // format and not over the missing MANIFEST that the log line below names.
  WriteFile(dir.path() + "/leveldb/CURRENT", "MANIFEST-999999\n");
  // The kind of fault decides what follows: a repair that fails with damage gives the store up and
  // moves it aside, while one that fails with an I/O error leaves it in place, as a later test
  // does with failedTempFiles.
  env.damagedTempFiles = 1;  // the repair cannot write its new MANIFEST

  std::string text;
  {
    TraceCapture capture;
    Open();
    text = capture.Text();
  }
  // The suffix is the manual clock's time, kT0, written in UTC.
  const std::string aside = dir.path() + "/leveldb.corrupt-20231114T221320Z";
  EXPECT_EQ(Siblings(dir.path()),
            (std::vector<std::string>{"leveldb", "leveldb.corrupt-20231114T221320Z"}));
  EXPECT_FALSE(FileEndingIn(aside, "", ".ldb").empty()) << "the old tables are kept";
  EXPECT_EQ(Read(UserKey("alice")), Record{});
  EXPECT_EQ(Count(text,
                  "level=warning msg=\"database failover success: Corruption: CURRENT points to a "
                  "non-existent file"),
            1u)
      << text;
  EXPECT_EQ(Count(text, "msg=\"database that could not be repaired was moved to " + aside + "\""),
            1u)
      << text;
}

TEST_F(DatabaseTest, StoreHeldOrFailingIsReturnedUntouched) {
  Open();
  Fail("", "alice", "p");
  {
    // This open is given no environment and still meets the holder's lock, because FaultEnv passes
    // LockFile on to the default one.
    auto second = Database::Open(cfg, clock);
    ASSERT_FALSE(second);
    EXPECT_TRUE(HasKind(second.error(), kStoreHeld)) << second.error().message();
    EXPECT_EQ(second.error().message(),
              "IO error: lock " + dir.path() + "/leveldb/LOCK: already held by process");
  }
  Fail("", "alice", "q");  // the holder goes on
  EXPECT_EQ(Read(UserKey("alice")).Attempts->size(), 2u);
  ASSERT_TRUE(db->Close());
  db.reset();

  env.failLock = true;
  auto d = Database::Open(cfg, clock, {}, &env);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("injected lock fault"), std::string::npos)
      << d.error().message();
  // The error must be of neither kind. Taken for damage, a passing lock fault would set off a
  // repair or a move of a healthy store.
  EXPECT_FALSE(HasKind(d.error(), kStoreHeld) || HasKind(d.error(), kStoreCorrupt));
  env.failLock = false;
  Open();
  EXPECT_EQ(Read(UserKey("alice")).Attempts->size(), 2u);
  EXPECT_EQ(Siblings(dir.path()), std::vector<std::string>{"leveldb"});
}

TEST_F(DatabaseTest, DamageMetWhileServingIsRepairedOnceAndNoRequestIsLost) {
  Open();
  Fail("192.0.2.1", "alice", "p1");
  Fail("192.0.2.1", "alice", "p2");
  DatabaseTestPeer(*db).Compact();
  std::string text;
  {
    TraceCapture capture;
    // One bad read means one repair: the file on disk is whole and only the returned status was
    // false, so the request succeeds when it is tried again on the reopened store.
    env.damagedTableReads = 1;
    Fail("192.0.2.1", "alice", "p3");  // its reads meet the damage; it is recorded all the same
    EXPECT_EQ(Check("192.0.2.1", "alice"), 7);

    // p3 was written after the reopening and may sit in memory, so the records are compacted
    // again; otherwise the checks below could be answered without a table read.
    DatabaseTestPeer(*db).Compact();
    env.damagedTableReads = 1;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // The atomic counter hands the bad read to a single thread, whichever comes first. The others
    // may run into the reopening and must still get 7 without starting another one, hence two log
    // lines for two faults.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        auto bits = db->CheckLock("192.0.2.1", "alice");
        if (!bits || *bits != 7) ++wrong;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    text = capture.Text();
  }
  EXPECT_EQ(Count(text, "level=error msg=\"database damaged, reopening: "), 2u)
      << "once for each damage met\n"
      << text;
  EXPECT_EQ(Count(text, "database repair success"), 2u) << text;
  EXPECT_EQ(Read(UserKey("alice")).Attempts->size(), 3u);
}

TEST_F(DatabaseTest, RepairThatFailsWhileServingKeepsTheStoreServed) {
  Open();
  Fail("192.0.2.1", "alice", "p1");
  DatabaseTestPeer(*db).Compact();
  env.damagedTableReads = 1;
  env.failedTempFiles = 1;  // the repair cannot write (a full disk): the store stays in place
  std::string text;
  {
    TraceCapture capture;
    Fail("192.0.2.1", "alice", "p2");  // tried again on the store as it opens
    text = capture.Text();
  }
  // The line says IO error although damage began it, because the error reported is that of the
  // repair's temporary file and not that of the table read.
  EXPECT_EQ(Count(text, "level=error msg=\"database reopen: repair: IO error: "), 1u) << text;
  Fail("192.0.2.1", "alice", "p3");
  EXPECT_EQ(Read(UserKey("alice")).Attempts->size(), 3u);
  EXPECT_EQ(Siblings(dir.path()), std::vector<std::string>{"leveldb"});
}

TEST_F(DatabaseTest, OneRequestIsOneStoreWrite) {
  Open();
  std::vector<std::string> texts;
  // 200 distinct texts are more than a record keeps, so the request also overflows the table of
  // attempts. The views are taken once the vector is full, as its growth may move the strings.
  for (int i = 0; i < 200; ++i) texts.push_back(fmt::format("{:064x}", i));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  int before = env.logFlushes.load();
  ASSERT_TRUE(db->WriteAttempts("192.0.2.1", "alice", views));
  // Three keys change, so writing them one by one would flush at least three times. A bound of 2
  // tells a single batch from that.
  EXPECT_LE(env.logFlushes.load() - before, 2) << "one batch, at most split over two log blocks";
  EXPECT_EQ(Check("192.0.2.1", "alice"), 7);
  for (const std::string& key :
       {UserKey("alice"), IPKey("192.0.2.1"), UserIPKey("192.0.2.1", "alice")}) {
    Record r = Read(key);
    EXPECT_EQ(r.Attempts->size(), kMaxAttemptsKept) << key;
    EXPECT_EQ(r.LockExpireAt, kT0 + 300) << key;
  }
  ASSERT_TRUE(db->WriteAttempts("192.0.2.1", "alice", std::span<const std::string_view>()));
}

TEST_F(DatabaseTest, FirstPassDeletesUndecodableValuesAndExpiredEntries) {
  Open();
  DatabaseTestPeer peer(*db);
  Record gone;  // its only attempt and its lock ended before now
  gone.LockExpireAt = kT0 - 1;
  gone.Attempts = {{{"x", kT0 - 1}}};
  Record edge;  // an attempt that counts up to and including now
  edge.Attempts = {{{"y", kT0 + 1}}};
  // A well-formed value of the wrong shape: an array where a record has to be a map, as the
  // decoder's messages in a later test say.
  ASSERT_TRUE(peer.Put("array", "\x92\x01\x02"));
  ASSERT_TRUE(peer.Put("gone", gone.Marshal()));
  ASSERT_TRUE(peer.Put("edge", edge.Marshal()));
  ASSERT_TRUE(db->Close());
  db.reset();

  // Open runs a pass itself before it returns, and that pass deletes here, since the fixture's
  // guard skips the background task. Now is kT0 + 1, the last second of edge's attempt, so edge
  // has to survive.
  Advance(1);
  Open();
  DatabaseTestPeer reopened(*db);
  EXPECT_FALSE(reopened.Has("array"));
  EXPECT_FALSE(reopened.Has("gone"));
  EXPECT_EQ(Read("edge"), edge);
  Advance(1);
  auto next = reopened.ExpireOld();
  ASSERT_TRUE(next);
  // Now is kT0 + 2 and the attempt's end is past. With no record left there is no next second to
  // wake for, which the pass reports as 0.
  EXPECT_EQ(*next, 0);
  EXPECT_FALSE(reopened.Has("edge"));
}

TEST_F(DatabaseTest, PassDropsEndedLocksAndReportsTheEarliestRemainingSecond) {
  Open();
  DatabaseTestPeer peer(*db);
  Record ended;  // lock over, attempts still counting
  ended.LockExpireAt = kT0 - 5;
  ended.Attempts = {{{"a", kT0 + 900}, {"b", kT0 - 1}}};
  Record locked;
  locked.LockExpireAt = kT0 + 700;
  locked.Attempts = {{{"c", kT0 + 800}}};
  ASSERT_TRUE(peer.Put("ended", ended.Marshal()));
  ASSERT_TRUE(peer.Put("locked", locked.Marshal()));
  auto next = peer.ExpireOld();
  ASSERT_TRUE(next);
  // The ends still ahead are 700, 800 and 900 seconds away, and the smallest is reported. Ends
  // already past must not enter the minimum, or the result would lie before now.
  EXPECT_EQ(*next, kT0 + 700);
  // The ended lock goes back to 0 and b is removed, but a still counts, so the record is rewritten
  // and not deleted.
  Record want;
  want.Attempts = {{{"a", kT0 + 900}}};
  EXPECT_EQ(Read("ended"), want);
  EXPECT_EQ(Read("locked"), locked);
}

// The pass writes its changes in chunks while requests go on: a record written between the walk
// that read it and the write of its chunk keeps what was written, and the pass's result is that
// of one pass over the whole store.
TEST_F(DatabaseTest, PassInChunksNeverUndoesAWriteMadeDuringIt) {
  Open();
  DatabaseTestPeer peer(*db);
  constexpr int kRecords = 3000;  // several chunks
  // Leading zeros make the key order equal the number order, so user(0) comes first in the walk
  // and user(kRecords - 1) last among these records.
  auto user = [](int i) { return fmt::format("u{:04}", i); };
  Record stored;
  // One attempt has ended and one still counts, so the pass has to rewrite each record; records
  // without a change would not fill any chunks.
  stored.Attempts = {{{"old", kT0 - 1}, {"counting", kT0 + 600}}};
  for (int i = 0; i < kRecords; ++i) ASSERT_TRUE(peer.Put(UserKey(user(i)), stored.Marshal()));
  int segments = 0;
  peer.AfterExpiryWalk([&] {
    // Before each chunk is written: a request records an attempt under a key of that chunk
    // (the first segment's first key) and one far ahead of the walk.
    if (segments++ == 0) {
      ASSERT_TRUE(db->WriteAttempts("192.0.2.9", user(0), "fresh"));
      ASSERT_TRUE(db->WriteAttempts("192.0.2.9", user(kRecords - 1), "fresh"));
    }
  });
  auto next = peer.ExpireOld();
  // The hook captures locals of this test by reference, so it is taken out before they go.
  peer.AfterExpiryWalk({});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_GE(segments, 3);
  // The fresh attempts end after 300 seconds and the stored ones after 600, so the minimum has to
  // include records written while the pass was running.
  EXPECT_EQ(*next, kT0 + cfg.UserLock.Period) << "the attempts written meanwhile end first";
  // Had a chunk been written from what the walk read earlier, the fresh attempt under the first
  // key would be gone. The last key covers a write made ahead of the walk.
  for (int i : {0, kRecords - 1}) {
    Record r = Read(UserKey(user(i)));
    ASSERT_TRUE(r.Attempts.has_value());
    EXPECT_EQ(r.Attempts->count("fresh"), 1u) << user(i) << " lost the attempt written meanwhile";
    EXPECT_EQ(r.Attempts->count("old"), 0u) << user(i);
    EXPECT_EQ(r.Attempts->count("counting"), 1u) << user(i);
  }
  Record want;
  want.Attempts = {{{"counting", kT0 + 600}}};
  for (int i = 1; i < kRecords - 1; ++i) ASSERT_EQ(Read(UserKey(user(i))), want) << user(i);
}

TEST_F(DatabaseTest, PassShrinksRecordsStoredWithLargeTables) {
  Open();
  Record old;  // as an earlier version stored it: every distinct attempt kept
  old.Attempts.emplace();
  // Ends rise with i from kT0 + 1 to kT0 + 1000, and the padded texts sort the same way. The 100
  // latest are i = 900 to 999, so the first one left ends at kT0 + 901.
  for (int i = 0; i < 1000; ++i) old.Attempts->emplace(fmt::format("{:064x}", i), kT0 + 1 + i);
  DatabaseTestPeer peer(*db);
  ASSERT_TRUE(peer.Put(UserKey("alice"), old.Marshal()));
  ASSERT_TRUE(peer.ExpireOld());
  Record r = Read(UserKey("alice"));
  ASSERT_EQ(r.Attempts->size(), kMaxAttemptsKept);
  EXPECT_EQ(r.Attempts->begin()->second, kT0 + 901) << "the latest-ending attempts are kept";
  EXPECT_EQ(r.EvictedUntil, kT0 + 1000);
  EXPECT_EQ(Check("", "alice"), 0) << "shrinking starts no lock";
}

TEST_F(DatabaseTest, FailedFirstPassIsLoggedAndTheStoreServed) {
  Open();
  DatabaseTestPeer peer(*db);
  for (int i = 0; i < 100; ++i) Fail("192.0.2.1", "user" + std::to_string(i), "p");
  // The read fault sits in table files only; records still in memory would be walked without
  // meeting it.
  peer.Compact();
  env.failTableReads = true;
  auto pass = peer.ExpireOld();
  ASSERT_FALSE(pass);
  EXPECT_EQ(pass.error().message(), "iterator: IO error: injected read fault");
  ASSERT_TRUE(db->Close());
  db.reset();

  std::string text;
  {
    TraceCapture capture;
    Open();  // a full disk at start must not cost the records
    text = capture.Text();
  }
  EXPECT_NE(text.find("msg=\"expire old: iterator: IO error: injected read fault\""),
            std::string::npos)
      << text;
  env.failTableReads = false;
  EXPECT_EQ(Read(UserKey("user7")).Attempts->size(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() + "/leveldb/CURRENT"));
}

// ---- outages: the store takes no writes --------------------------------------------------

Record WithAttempts(int64_t lockExpireAt, std::map<std::string, int64_t> attempts) {
  Record r;
  r.LockExpireAt = lockExpireAt;
  r.Attempts = std::move(attempts);
  return r;
}

// While the open handle takes no writes, outcomes are answered as recorded, count in checks at
// once, and reach the store with the seconds they happened at, however much later that is.
TEST_F(DatabaseTest, OutcomesOfAnOutageCountAtOnceAndAreWrittenWithTheirOwnSeconds) {
  Open();
  for (const char* p : {"a1", "a2", "a3"}) Fail("192.0.2.1", "alice", p);
  env.failLogWrites = true;
  Advance(10);
  Fail("192.0.2.2", "bob", "b1");  // the write fails: kept in memory
  // The outage is dated by the write that failed, not by the last one that succeeded.
  EXPECT_EQ(db->UnavailableSince(), kT0 + 10);
  Advance(10);
  Fail("192.0.2.2", "bob", "b2");
  Fail("192.0.2.2", "bob", "b2");  // still counting: counts once
  Advance(10);
  // Three calls brought two distinct attempts, one short of the limit. Counting the repeat would
  // have locked already.
  EXPECT_EQ(Check("192.0.2.2", "bob"), 0);
  Fail("192.0.2.2", "bob", "b3");
  EXPECT_EQ(Check("192.0.2.2", "bob"), kUserLockBit + kIPLockBit + kUserIPLockBit);
  EXPECT_EQ(Check("192.0.2.1", "alice"), kUserLockBit + kIPLockBit + kUserIPLockBit);
  Success("192.0.2.3", "carol");
  EXPECT_EQ(Check("192.0.2.3", "carol"), 0);
  // What is no request's outcome is refused rather than kept.
  auto removed = db->RemoveKeys(std::vector<std::string>{UserKey("alice")});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(HasKind(removed.error(), kStoreUnavailable)) << removed.error().message();
  // The reopening succeeds, but its first write fails again: the outage goes on.
  EXPECT_FALSE(DatabaseTestPeer(*db).Recover());
  EXPECT_EQ(Check("192.0.2.2", "bob"), kUserLockBit + kIPLockBit + kUserIPLockBit);

  env.failLogWrites = false;
  Advance(1000);  // every lock and attempt of the outage has ended by the time it is written
  ASSERT_TRUE(DatabaseTestPeer(*db).Recover());
  EXPECT_EQ(db->UnavailableSince(), std::nullopt);
  const int64_t at = kT0 + 10;
  // b1, b2 and b3 happened at kT0 + 10, 20 and 30, so they count up to kT0 + 310, 320 and 330, and
  // the lock that the third one starts ends at kT0 + 330. Now is kT0 + 1030; using the time of
  // writing would move each of these ends.
  const Record bob =
      WithAttempts(at + 20 + 300, {{"b1", at + 300}, {"b2", at + 310}, {"b3", at + 320}});
  EXPECT_EQ(Read(UserKey("bob")), bob);
  EXPECT_EQ(Read(IPKey("192.0.2.2")), bob);
  EXPECT_EQ(Read(UserIPKey("192.0.2.2", "bob")), bob);
  EXPECT_EQ(Read(AutowhitelistKey("192.0.2.3", "carol")),
            WithAttempts(at + 20 + kAutowhitelist, {{"", at + 20 + kAutowhitelist}}));
  EXPECT_EQ(Read(UserKey("alice")).LockExpireAt, kT0 + 300);
  // Written and gone from memory: a new outcome is written at once.
  Fail("192.0.2.2", "bob", "b4");
  // The write drops the ended lock and attempts as it adds b4, which leaves one attempt and no
  // lock.
  EXPECT_EQ(Read(UserKey("bob")).Summary(), WithAttempts(0, {{"b4", kT0 + 1030 + 300}}).Summary());
}

// A reopening that fails leaves no handle: checks are decided from the locks in force copied
// before it was closed and from memory, and a pair memory knows nothing of is an error. The
// handle is closed only once the folder takes a write.
TEST_F(DatabaseTest, WithoutAHandleChecksAreDecidedFromTheCopyAndTheOverlay) {
  Open();
  for (const char* p : {"a1", "a2", "a3"}) Fail("192.0.2.1", "alice", p);
  Fail("192.0.2.4", "dave", "d1");
  Success("192.0.2.5", "erin");
  env.failLogWrites = true;
  Fail("192.0.2.2", "bob", "b1");

  env.failNewFiles = true;  // the folder takes no file: the handle stays open
  EXPECT_FALSE(DatabaseTestPeer(*db).Recover());
  // dave has one attempt and no lock. The open handle can still tell that; once it is closed the
  // same question is an error below, as the copy holds only locks in force.
  EXPECT_EQ(Check("192.0.2.4", "dave"), 0);
  env.failNewFiles = false;
  env.failLock = true;  // the folder takes writes, but the store does not open
  EXPECT_FALSE(DatabaseTestPeer(*db).Recover());

  EXPECT_EQ(Check("192.0.2.1", "alice"), kUserLockBit + kIPLockBit + kUserIPLockBit);
  // mallory is unknown, but the address's lock alone settles the answer, so a part that cannot be
  // looked up does not turn this check into an error.
  EXPECT_EQ(Check("192.0.2.1", "mallory"), kIPLockBit);  // the address is known
  EXPECT_EQ(Check("192.0.2.2", "bob"), 0);
  EXPECT_EQ(Check("192.0.2.5", "erin"), 0);  // autowhitelisted
  for (auto [ip, user] : {std::pair{"192.0.2.4", "dave"}, std::pair{"198.51.100.9", "zed"}}) {
    auto bits = db->CheckLock(ip, user);
    ASSERT_FALSE(bits) << user;
    EXPECT_TRUE(HasKind(bits.error(), kStoreUnavailable)) << bits.error().message();
  }
  // Together with b1, recorded while the handle was still open, these make three, so the count in
  // memory carries on across the closing.
  Fail("192.0.2.2", "bob", "b2");
  Fail("192.0.2.2", "bob", "b3");
  EXPECT_EQ(Check("192.0.2.2", "bob"), kUserLockBit + kIPLockBit + kUserIPLockBit);
  // The grant and the clearing of the user's and the pair's records happen in memory. The address
  // keeps its lock, as the reads after the recovery show.
  Success("192.0.2.1", "alice");
  EXPECT_EQ(Check("192.0.2.1", "alice"), 0);
  EXPECT_FALSE(db->CountRecords());

  env.failLock = false;
  env.failLogWrites = false;
  ASSERT_TRUE(DatabaseTestPeer(*db).Recover());
  EXPECT_EQ(Check("198.51.100.9", "zed"), 0);
  EXPECT_EQ(Read(UserKey("dave")).Attempts->size(), 1u);
  EXPECT_EQ(Read(UserKey("bob")).LockExpireAt, kT0 + 300);
  EXPECT_EQ(Read(UserKey("alice")), Record{});
  EXPECT_EQ(Read(IPKey("192.0.2.1")).LockExpireAt, kT0 + 300);
  EXPECT_EQ(Read(AutowhitelistKey("192.0.2.1", "alice")).LockExpireAt, kT0 + kAutowhitelist);
}

TEST_F(DatabaseTest, OverlayDropsTheKeyRecordedLongestAgoAtItsBoundWithOneWarning) {
  cfg.StoreOutageMaxKeys = 2;
  Open();
  env.failLogWrites = true;
  std::string text;
  {
    TraceCapture capture;
    int n = 0;
    // There is room for two keys. u3 pushes out u1; the second failure of u2 renews its place, so
    // u4 pushes out u3 and not u2. That makes two drops, and u2 ends with p2 and p4.
    for (const char* user : {"u1", "u2", "u3", "u2", "u4"}) {
      Fail("", user, "p" + std::to_string(++n));  // no address: one key each
      Advance(1);
    }
    text = capture.Text();
  }
  EXPECT_EQ(db->OutageKeysDropped(), 2u);
  EXPECT_EQ(Count(text,
                  "level=warning msg=\"store unavailable: outcomes of the keys recorded "
                  "longest ago dropped at the bound\" store_outage_max_keys=2\n"),
            1u)
      << text;
  EXPECT_EQ(Count(text,
                  "level=error msg=\"store unavailable, outcomes kept in memory until it "
                  "takes writes: batch write: IO error: injected write fault\""),
            0u)
      << "the context is the store's error alone:\n"
      << text;
  EXPECT_EQ(Count(text,
                  "level=error msg=\"store unavailable, outcomes kept in memory until it "
                  "takes writes: IO error: injected write fault\""),
            1u)
      << text;
  env.failLogWrites = false;
  ASSERT_TRUE(DatabaseTestPeer(*db).Recover());
  EXPECT_EQ(Read(UserKey("u1")), Record{});
  EXPECT_EQ(Read(UserKey("u3")), Record{});
  EXPECT_EQ(Read(UserKey("u2")).Attempts->size(), 2u);
  EXPECT_EQ(Read(UserKey("u4")).Attempts->size(), 1u);
}

// Close tries once more to write what waits in memory, and says what it could not write.
TEST_F(DatabaseTest, CloseWritesTheOverlayOrLogsWhatStaysUnwritten) {
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable);
    TempDir d;
    cfg.Database = d.path();
    Open();
    env.failLogWrites = true;
    // A user with an address makes three keys, for the user, the address and the pair, and a user
    // alone makes one. That gives the 4 outcomes of 4 keys in the expected line.
    Fail("192.0.2.2", "bob", "b1");
    Fail("", "carol", "c1");
    env.failLogWrites = !writable;
    std::string text;
    {
      TraceCapture capture;
      ASSERT_TRUE(db->Close());
      text = capture.Text();
    }
    // Writes work again before the reopening, so whatever is missing afterwards was lost at the
    // stop and not by this open.
    env.failLogWrites = false;
    EXPECT_EQ(Count(text,
                    "msg=\"store unavailable at the stop: 4 outcomes of 4 keys not "
                    "written\""),
              writable ? 0u : 1u)
        << text;
    db.reset();
    Open();
    EXPECT_EQ(Read(UserKey("bob")).HasAttempts(), writable);
    EXPECT_EQ(Read(UserKey("carol")).HasAttempts(), writable);
    db.reset();
  }
}

// The recovery task tries by itself, waiting twice as long after each failed try up to 5
// seconds, and ends with the outage.
TEST_F(DatabaseTest, RecoveryTaskRetriesWithABackOffUpToFiveSeconds) {
  guard = {};
  Open();
  ASSERT_TRUE(clock.AwaitParked());  // the expiry task
  env.failLogWrites = true;
  env.failNewFiles = true;
  Fail("192.0.2.2", "bob", "b1");
  // The expiry task waits too, a minute at least: the earliest wait is the recovery task's.
  auto parkedFor = [&](std::chrono::milliseconds wait) {
    // The task parks again on its own thread some real time after the clock has moved, so its wait
    // is polled for. Comparing with the present time plus the wait tells the new wait from the
    // previous one.
    return Eventually([&] { return clock.AwaitParked() == clock.Monotonic() + wait; });
  };
  // Doubling 4000 would give 8000, which is cut to 5000. These waits add up to 17.5 s and the one
  // after them makes 22.5 s, still below the expiry task's first minute, so the earliest wait
  // stays the recovery task's.
  for (auto wait : {500, 1000, 2000, 4000, 5000, 5000}) {
    ASSERT_TRUE(parkedFor(std::chrono::milliseconds(wait))) << wait;
    clock.Advance(std::chrono::milliseconds(wait));
  }
  ASSERT_TRUE(parkedFor(seconds(5)));
  env.failNewFiles = false;
  env.failLogWrites = false;
  Advance(5);
  ASSERT_TRUE(Eventually([&] { return !db->UnavailableSince(); }));
  EXPECT_EQ(Read(UserKey("bob")).Attempts->size(), 1u);
  ASSERT_TRUE(db->Close());
}

TEST_F(DatabaseTest, UndecodableRecordFailsChecksUntilThePassDeletesIt) {
  Open();
  DatabaseTestPeer peer(*db);
  struct Case {
    std::string key;
    std::string check, write;
  };
  // write is empty for the autowhitelist, and the test then calls RemoveSuccess instead, which
  // reads that record first and fails with the same message as the check.
  const Case cases[] = {
      {AutowhitelistKey("192.0.2.1", "alice"),
       "read user/ip autowhitelist record: unmarshal: map expected, found array", ""},
      {UserKey("alice"), "read user record: unmarshal: map expected, found array",
       "USER_LOCK: unmarshal: map expected, found array"},
      {IPKey("192.0.2.1"), "read ip record: unmarshal: map expected, found array",
       "IP_LOCK: unmarshal: map expected, found array"},
      {UserIPKey("192.0.2.1", "alice"), "read user/ip record: unmarshal: map expected, found array",
       "USER_IP_LOCK: unmarshal: map expected, found array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(peer.Put(c.key, "\x92\x01\x02"));
    auto bits = db->CheckLock("192.0.2.1", "alice");
    ASSERT_FALSE(bits);
    EXPECT_EQ(bits.error().message(), c.check);
    if (!c.write.empty()) {
      // A bad record of one kind fails the request for all three, because the kinds go to the
      // store together or not at all. The good kinds must therefore be absent too.
      auto s = db->WriteAttempts("192.0.2.1", "alice", "p");
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.write);
      // Nothing of the failed recording reached the store.
      for (const std::string& k :
           {UserKey("alice"), IPKey("192.0.2.1"), UserIPKey("192.0.2.1", "alice")}) {
        if (k != c.key) {
          EXPECT_FALSE(peer.Has(k)) << k;
        }
      }
    } else {
      auto s = db->RemoveSuccess("192.0.2.1", "alice");
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.check);
    }
    // No request removes the bad value; the pass does. After it the check answers again, and the
    // next case starts without leftovers.
    ASSERT_TRUE(peer.ExpireOld());
    EXPECT_FALSE(peer.Has(c.key));
    EXPECT_EQ(Check("192.0.2.1", "alice"), 0);
  }
}

TEST_F(DatabaseTest, StoreTrafficTraceLines) {
  Open();
  ASSERT_TRUE(DatabaseTestPeer(*db).Put("bad", "\x92"));
  std::string text;
  {
    TraceCapture capture;
    Fail("", "alice", "p1");
    EXPECT_EQ(Check("", "alice"), 0);
    Success("", "alice");
    ASSERT_TRUE(DatabaseTestPeer(*db).ExpireOld());
    text = capture.Text();
  }
  // until shows the earliest and the latest end of the attempts, equal here because there is just
  // one. The undecodable record's key is printed as its bytes: 98 97 100 are the letters of bad.
  for (const char* want : {
           "msg=\"<--[db]--- alice\" record=nil\n",
           "msg=\"---[db]->> alice\" record=\"lock=0 attempts=1 until=1700000300..1700000300\"\n",
           "msg=\"<--[db]--- alice\" record=\"lock=0 attempts=1 until=1700000300..1700000300\"\n",
           "msg=\"---[db]->> del alice\"\n",
           "msg=\"---[db]->> del [98 97 100]\"\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("p1"), std::string::npos) << "no attempt text in a log line:\n" << text;
}

// A lock starting and an autowhitelist granted each give one info line with the key, the kind,
// the counts and the end; a lock already in force or a renewed autowhitelist gives none.
TEST_F(DatabaseTest, LockStartAndAutowhitelistLines) {
  Open();
  std::string text;
  {
    TraceCapture capture;
    Fail("192.0.2.1", "alice", "p1");
    Fail("192.0.2.1", "alice", "p2");
    Fail("192.0.2.1", "alice", "p3");
    Fail("192.0.2.1", "alice", "p4");
    Success("192.0.2.9", "bob");
    Advance(60);
    Success("192.0.2.9", "bob");
    text = capture.Text();
  }
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Each text runs to its newline, so a further field at the end of a line would fail the match.
  // The locks end 300 seconds after 22:13:20, at 22:18:20.
  for (const std::string& want : {
           std::string("level=info msg=\"Lock started\" attempts=3 key=alice kind=\"user lock\" "
                       "limit=3 until=\"2023-11-14T22:18:20Z\"\n"),
           std::string("level=info msg=\"Lock started\" attempts=3 key=192.0.2.1 kind=\"IP lock\" "
                       "limit=3 until=\"2023-11-14T22:18:20Z\"\n"),
           "level=info msg=\"Lock started\" attempts=3 key=" + UserIPKey("192.0.2.1", "alice") +
               " kind=\"user-IP lock\" limit=3 until=\"2023-11-14T22:18:20Z\"\n",
           "level=info msg=\"Autowhitelist granted\" key=\"" +
               AutowhitelistKey("192.0.2.9", "bob") +
               "\" kind=autowhitelist until=\"2023-11-28T22:13:20Z\"\n",
       }) {
    EXPECT_EQ(count(want), 1u) << want << "\nin:\n" << text;
  }
  EXPECT_EQ(count("msg=\"Lock started\""), 3u) << text;
  EXPECT_EQ(count("msg=\"Autowhitelist granted\""), 1u) << text;
}

// ---- the expiry task -----------------------------------------------------------------------

TEST_F(DatabaseTest, ExpiryTaskWakesEverySixtySecondsOnAnEmptyStore) {
  // An empty guard lets the task run for real. It has to be set before Open, which starts the
  // task.
  guard = {};
  Open();
  DatabaseTestPeer peer(*db);
  auto start = clock.Monotonic();
  ASSERT_EQ(clock.AwaitParked(), start + seconds(60));
  Fail("192.0.2.1", "alice", "p");  // stops counting at kT0 + 300
  Advance(60);
  // After the first wake the nearest end is kT0 + 300, so the wait is the 240 seconds left. Moving
  // on by 241 passes that end, the record goes, and the empty store brings back the plain minute:
  // 60 + 241 + 60 = 361.
  ASSERT_EQ(clock.AwaitParked(), start + seconds(60 + 240));
  Advance(241);
  ASSERT_EQ(clock.AwaitParked(), start + seconds(301 + 60));
  EXPECT_FALSE(DatabaseTestPeer(*db).Has(UserKey("alice")));
  ASSERT_TRUE(db->Close());
  EXPECT_TRUE(peer.TaskEnded());
}

TEST_F(DatabaseTest, ExpiryTaskWaitsForTheEarliestSecondButAtLeastSixty) {
  guard = {};
  struct Case {
    int64_t reopenAfter;  // seconds after the attempt
    int64_t wait;
  };
  // The attempt stops counting 300 seconds after it was recorded.
  for (const Case& c : {Case{0, 300}, Case{290, 60}, Case{240, 60}, Case{239, 61}}) {
    SCOPED_TRACE(c.reopenAfter);
    TempDir d;
    cfg.Database = d.path();
    Open();
    Fail("192.0.2.1", "alice", "p");
    ASSERT_TRUE(db->Close());
    db.reset();
    Advance(c.reopenAfter);
    // The pass inside this Open finds the end that sets the first wait. With 300 - 239 = 61
    // seconds left the wait is used as it is; with 300 - 290 = 10 left it is raised to 60.
    Open();
    // Measured from the present time, since the clock is shared by the cases and keeps its advance
    // from one to the next.
    EXPECT_EQ(clock.AwaitParked(), clock.Monotonic() + seconds(c.wait));
    db.reset();
  }
}

TEST_F(DatabaseTest, FailedBackgroundPassEndsTheTaskUnlessAnOutageRuns) {
  guard = {};
  Open();
  DatabaseTestPeer peer(*db);
  // The task has to be parked before the clock moves, so that the move is what wakes it.
  ASSERT_TRUE(clock.AwaitParked());
  Fail("192.0.2.1", "alice", "p");
  // Puts the record where the armed read fault will be met by the task's pass.
  peer.Compact();
  env.failTableReads = true;
  Advance(301);
  EXPECT_TRUE(peer.TaskEnded(seconds(60)));
  env.failTableReads = false;
  ASSERT_TRUE(db->Close());
  db.reset();

  Open();
  DatabaseTestPeer reopened(*db);
  ASSERT_TRUE(clock.AwaitParked());
  Fail("192.0.2.1", "alice", "p");
  // Armed only after the failure has been stored, so the first write to fail is the pass's own
  // deletion of that record.
  env.failLogWrites = true;
  env.failNewFiles = true;  // and the outage goes on
  Advance(301);             // the pass's write fails and begins an outage
  ASSERT_TRUE(Eventually([&] { return db->UnavailableSince().has_value(); }));
  EXPECT_FALSE(reopened.TaskEnded(seconds(1)));
  env.failNewFiles = false;
  env.failLogWrites = false;
  ASSERT_TRUE(db->Close());
}

TEST_F(DatabaseTest, ExpiryTaskRunsThroughTheGuard) {
  std::atomic<int> guarded{0};
  // Hides the fixture's guard. It wraps the whole life of the task and not each pass, so the count
  // is 1 while the task is parked.
  TaskGuard guard = [&](const std::function<void()>& body) {
    ++guarded;
    body();
  };
  auto d = Database::Open(cfg, clock, guard, &env);
  ASSERT_TRUE(d);
  ASSERT_TRUE(clock.AwaitParked());
  EXPECT_EQ(guarded.load(), 1);
  // A guard that absorbs what the body threw still lets Close finish.
  TaskGuard absorbing = [](const std::function<void()>&) {};
  ASSERT_TRUE((*d)->Close());
  d->reset();
  TempDir other;
  cfg.Database = other.path();
  auto e = Database::Open(cfg, clock, absorbing, &env);
  ASSERT_TRUE(e);
  // The body was not run, yet the task counts as ended, so Close is not left waiting for it.
  EXPECT_TRUE(DatabaseTestPeer(**e).TaskEnded(seconds(60)));
  ASSERT_TRUE((*e)->Close());
}

// ---- locks ---------------------------------------------------------------------------------

TEST_F(DatabaseTest, ThreeDistinctFailuresLockAllThreeKinds) {
  Open();
  Fail("192.0.2.1", "alice", "p1");
  Fail("192.0.2.1", "alice", "p2");
  EXPECT_EQ(Check("192.0.2.1", "alice"), 0);
  Fail("192.0.2.1", "alice", "p3");
  EXPECT_EQ(Check("192.0.2.1", "alice"), kUserLockBit + kIPLockBit + kUserIPLockBit);
  // bob has no record and is caught by the shared address alone; alice at another address is
  // caught by her user record alone. Each kind is looked up under its own key.
  EXPECT_EQ(Check("192.0.2.1", "bob"), kIPLockBit);
  EXPECT_EQ(Check("198.51.100.1", "alice"), kUserLockBit);
  Record user = Read(UserKey("alice"));
  EXPECT_EQ(user.LockExpireAt, kT0 + 300);
  EXPECT_EQ(user.Attempts->size(), 3u);  // starting a lock keeps the attempts
}

TEST_F(DatabaseTest, RepeatedPasswordCountsOnceAndKeepsItsFirstSecond) {
  Open();
  // The same text fails at 0, 10 and 20 seconds. Had a repeat renewed the end, it would be kT0 +
  // 320 and not kT0 + 300.
  for (int i = 0; i < 3; ++i) {
    Fail("192.0.2.1", "alice", "same");
    Advance(10);
  }
  EXPECT_EQ(Check("192.0.2.1", "alice"), 0);
  Record r = Read(UserKey("alice"));
  EXPECT_EQ(*r.Attempts, (std::map<std::string, int64_t>{{"same", kT0 + 300}}));
}

TEST_F(DatabaseTest, LocalhostNeverGetsAnIPRecord) {
  Open();
  for (const char* p : {"p1", "p2", "p3"}) Fail("127.0.0.1", "alice", p);
  // Only the address kind is left out for the loopback address; the user and the pair lock as
  // usual.
  EXPECT_EQ(Check("127.0.0.1", "alice"), kUserLockBit + kUserIPLockBit);
  EXPECT_FALSE(DatabaseTestPeer(*db).Has(IPKey("127.0.0.1")));
}

TEST_F(DatabaseTest, AttemptStopsCountingAfterItsPeriod) {
  Open();
  Fail("192.0.2.1", "alice", "p1");
  Advance(1);
  Fail("192.0.2.1", "alice", "p2");
  Advance(300);  // p1 counted up to kT0 + 300; now is kT0 + 301
  Fail("192.0.2.1", "alice", "p3");
  EXPECT_EQ(Check("192.0.2.1", "alice"), 0);
  // p2 was recorded at kT0 + 1 and counts through kT0 + 301, which is now. So p2 and p3 are left,
  // and p4 makes the third.
  EXPECT_EQ(Read(UserKey("alice")).Attempts->size(), 2u);
  Fail("192.0.2.1", "alice", "p4");
  EXPECT_EQ(Check("192.0.2.1", "alice"), 7);
}

TEST_F(DatabaseTest, LockLastsThroughItsLastSecondAndIsNotProlonged) {
  // The lock lasts 60 seconds and attempts count for 600, so the lock ends while enough attempts
  // are left to start another.
  cfg.UserLock = {60, 3, 600, ""};  // attempts outlive the lock
  Open();
  for (const char* p : {"p1", "p2", "p3"}) Fail("", "alice", p);
  const int64_t end = kT0 + 60;
  Advance(30);
  Fail("", "alice", "p4");
  EXPECT_EQ(Read(UserKey("alice")).LockExpireAt, end);
  Advance(30);  // now == end
  EXPECT_EQ(Check("", "alice"), kUserLockBit);
  Advance(1);
  EXPECT_EQ(Check("", "alice"), 0);
  Fail("", "alice", "p5");  // enough attempts still count: a new lock at once
  // The new lock runs from the failure that started it: kT0 + 61 + 60 = kT0 + 121. The old end
  // plays no part.
  EXPECT_EQ(Read(UserKey("alice")).LockExpireAt, end + 1 + 60);
  EXPECT_EQ(Check("", "alice"), kUserLockBit);
}

TEST_F(DatabaseTest, AutowhitelistSuspendsEveryLockForItsTimeAndIsNotProlonged) {
  Open();
  for (const char* p : {"p1", "p2"}) Fail("192.0.2.1", "alice", p);
  Success("192.0.2.1", "alice");
  EXPECT_FALSE(DatabaseTestPeer(*db).Has(UserKey("alice")));
  EXPECT_FALSE(DatabaseTestPeer(*db).Has(UserIPKey("192.0.2.1", "alice")));
  EXPECT_EQ(Read(IPKey("192.0.2.1")).Attempts->size(), 2u);  // a success never clears the IP
  Record aw = Read(AutowhitelistKey("192.0.2.1", "alice"));
  EXPECT_EQ(aw.LockExpireAt, kT0 + kAutowhitelist);
  EXPECT_EQ(*aw.Attempts, (std::map<std::string, int64_t>{{"", kT0 + kAutowhitelist}}));

  // The address already holds two failures of alice, so q1 locks it; r1 to r3 lock her user and
  // pair records. With each kind locked, a check of 0 for alice shows that the autowhitelist
  // suspends them all.
  for (const char* p : {"q1", "q2", "q3"}) Fail("192.0.2.1", "mallory", p);
  for (const char* p : {"r1", "r2", "r3"}) Fail("192.0.2.1", "alice", p);
  EXPECT_EQ(Check("192.0.2.1", "mallory"), kIPLockBit + kUserLockBit + kUserIPLockBit);
  EXPECT_EQ(Check("192.0.2.1", "alice"), 0);
  // The grant belongs to the pair, so from another address the user's lock shows.
  EXPECT_EQ(Check("198.51.100.1", "alice"), kUserLockBit);

  Advance(1000);
  Success("192.0.2.1", "alice");  // not prolonged, and the counters stay while it runs
  EXPECT_EQ(Read(AutowhitelistKey("192.0.2.1", "alice")), aw);
  EXPECT_TRUE(DatabaseTestPeer(*db).Has(UserKey("alice")));

  Advance(kAutowhitelist - 1000);  // its last second
  EXPECT_EQ(Check("192.0.2.1", "alice"), 0);
  Advance(1);
  for (const char* p : {"s1", "s2", "s3"}) Fail("192.0.2.1", "alice", p);
  EXPECT_EQ(Check("192.0.2.1", "alice"), 7);
  Success("192.0.2.1", "alice");  // a new autowhitelist after the old one ended
  // Now is kT0 + kAutowhitelist + 1, and the new grant runs its full length from there.
  EXPECT_EQ(Read(AutowhitelistKey("192.0.2.1", "alice")).LockExpireAt,
            kT0 + 2 * kAutowhitelist + 1);
  EXPECT_EQ(Check("192.0.2.1", "alice"), 0);
}

TEST_F(DatabaseTest, SuccessWithoutAddressClearsOnlyTheUser) {
  Open();
  Fail("192.0.2.1", "alice", "p1");
  Success("", "alice");
  DatabaseTestPeer peer(*db);
  EXPECT_FALSE(peer.Has(UserKey("alice")));
  // Without an address the pair cannot be named, so its record stays, and no autowhitelist is
  // granted either.
  EXPECT_TRUE(peer.Has(UserIPKey("192.0.2.1", "alice")));
  EXPECT_FALSE(peer.Has(AutowhitelistKey("", "alice")));
}

TEST_F(DatabaseTest, DisabledKindsAndEmptyAddress) {
  // A limit of 0 turns the kind off: failures are not stored under it and checks do not report it.
  cfg.UserLock.Attempts = 0;
  cfg.UserIPLock.AutowhitelistTimeout = 0;
  Open();
  DatabaseTestPeer peer(*db);
  for (const char* p : {"p1", "p2", "p3"}) Fail("192.0.2.1", "alice", p);
  EXPECT_FALSE(peer.Has(UserKey("alice")));
  EXPECT_EQ(Check("192.0.2.1", "alice"), kIPLockBit + kUserIPLockBit);
  Success("192.0.2.1", "alice");
  EXPECT_FALSE(peer.Has(AutowhitelistKey("192.0.2.1", "alice")));

  cfg.UserLock.Attempts = 3;
  // The new limit holds for the open store from the next request on, with no reopening.
  db->Reconfigure(cfg);
  for (const char* p : {"p1", "p2", "p3"}) Fail("", "bob", p);
  EXPECT_EQ(Check("", "bob"), kUserLockBit);
  EXPECT_FALSE(peer.Has(IPKey("")));
  EXPECT_FALSE(peer.Has(UserIPKey("", "bob")));
}

TEST_F(DatabaseTest, AddressLikeAndSeparatorUserNamesTouchOnlyTheirOwnRecords) {
  Open();
  DatabaseTestPeer peer(*db);
  // The last ones are named like the fleet's keys.
  const std::string names[] = {
      "192.0.2.9", "10.0.0.1/bob", "bob|SUCCESS",         "~626f62",
      "~E",        "~S",           "~O/0000000000000001", "~F/198.51.100.1"};
  for (const std::string& name : names) {
    for (const char* p : {"p1", "p2", "p3"}) Fail("198.51.100.1", name, p);
  }
  EXPECT_EQ(Check("192.0.2.9", "carol"), 0);
  EXPECT_EQ(Check("10.0.0.1", "bob"), 0);
  EXPECT_EQ(Check("198.51.100.7", "bob"), 0);
  EXPECT_FALSE(peer.Has("192.0.2.9"));
  EXPECT_FALSE(peer.Has("10.0.0.1/bob"));
  EXPECT_FALSE(peer.Has("198.51.100.1/bob|SUCCESS"));
  EXPECT_FALSE(peer.Has("bob"));
  for (const std::string& name : names) {
    // This address has no record, so the user bit alone can show, and it has to come from the
    // record of the name itself.
    EXPECT_EQ(Check("203.0.113.5", name), kUserLockBit) << name;
    EXPECT_EQ(Read(UserKey(name)).Attempts->size(), 3u) << name;
    EXPECT_FALSE(IsFleetKey(UserKey(name))) << name;
    EXPECT_FALSE(peer.Has(name)) << name;
  }
}

TEST_F(DatabaseTest, WhitelistsAreConsultedOnlyByChecks) {
  WriteFile(dir.path() + "/users", "alice\n");
  WriteFile(dir.path() + "/pairs", "bob 192.0.2.0/24\n");
  auto users = NewUserWhiteList(dir.path() + "/users", clock);
  auto pairs = NewUserIPWhiteList(dir.path() + "/pairs", clock);
  Open();
  db->SetWhitelists(users.get(), pairs.get());
  for (const char* p : {"p1", "p2", "p3"}) {
    Fail("192.0.2.1", "alice", p);
    Fail("192.0.2.2", "bob", p);
    Fail("198.51.100.1", "root", p);
  }
  EXPECT_EQ(Read(UserKey("alice")).Attempts->size(), 3u);  // recorded all the same
  EXPECT_EQ(Read(UserIPKey("192.0.2.2", "bob")).Attempts->size(), 3u);
  // Each list lifts its own kind only: the users file the user lock, the pairs file the lock of
  // the pair. root stands in neither file and still shows no user bit while the lists are set.
  EXPECT_EQ(Check("192.0.2.1", "alice"), kIPLockBit + kUserIPLockBit);
  EXPECT_EQ(Check("192.0.2.2", "bob"), kUserLockBit + kIPLockBit);
  EXPECT_EQ(Check("198.51.100.1", "root"), kIPLockBit + kUserIPLockBit);
  db->SetWhitelists(nullptr, nullptr);
  // Failures were recorded while the list exempted alice, so removing the lists brings her user
  // lock to light at once.
  EXPECT_EQ(Check("192.0.2.1", "alice"), 7);
  ASSERT_TRUE(db->Close());
}

// What an admin is shown: the check kind by kind, the autowhitelist that suspends it.
TEST_F(DatabaseTest, InspectLocksReportsEachKind) {
  WriteFile(dir.path() + "/users", "alice\n");
  auto users = NewUserWhiteList(dir.path() + "/users", clock);
  // A default-made setting turns the kind off, so that the report has one kind that was not looked
  // at.
  cfg.IPLock = {};
  Open();
  db->SetWhitelists(users.get(), nullptr);
  for (const char* p : {"p1", "p2", "p3"}) Fail("192.0.2.1", "alice", p);
  auto report = db->InspectLocks("192.0.2.1", "alice");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->now, kT0);
  EXPECT_FALSE(report->autowhitelisted);
  EXPECT_EQ(report->autowhitelistUntil, 0);
  // The entries come in the order user, address, pair. A whitelisted kind is reported as not
  // locked even though three failures have locked its record.
  const LockReport::Kind& user = report->kinds[0];
  const LockReport::Kind& ip = report->kinds[1];
  const LockReport::Kind& pair = report->kinds[2];
  EXPECT_TRUE(user.looked && user.whitelisted && !user.locked);
  EXPECT_FALSE(ip.looked);  // off
  EXPECT_TRUE(pair.looked && !pair.whitelisted && pair.locked);
  EXPECT_EQ(pair.lockExpireAt, kT0 + 300);
  EXPECT_EQ(report->Bits(), kUserIPLockBit);

  Success("192.0.2.1", "alice");
  report = db->InspectLocks("192.0.2.1", "alice");
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->autowhitelisted);
  EXPECT_EQ(report->autowhitelistUntil, kT0 + kAutowhitelist);
  // While an autowhitelist runs the kinds are not looked at, so the report tells suspended locks
  // from locks that do not exist.
  EXPECT_FALSE(report->kinds[2].looked);
  EXPECT_EQ(report->Bits(), 0);
  ASSERT_TRUE(db->Close());
}

// ---- concurrency ---------------------------------------------------------------------------

TEST_F(DatabaseTest, ConcurrentFailuresLoseNoAttempt) {
  // A limit of a million starts no lock and lets a record hold all 8 * 40 = 320 attempts, above
  // the 100 that a limit of 3 keeps.
  cfg.UserLock.Attempts = cfg.IPLock.Attempts = cfg.UserIPLock.Attempts = 1'000'000;
  Open();
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!db->WriteAttempts("192.0.2.1", "alice", fmt::format("{}-{}", t, i))) ++errors;
        if (!db->CheckLock("192.0.2.1", "alice")) ++errors;
        if (!db->RemoveSuccess("192.0.2.2", "bob")) ++errors;
      }
    });
  }
  DatabaseTestPeer peer(*db);
  // Passes walk and rewrite the store beside the writers, and bob's successes add further writes.
  // An attempt lost to a stale rewrite would lower the final count.
  for (int i = 0; i < 5; ++i) {
    if (!peer.ExpireOld()) ++errors;
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  for (const std::string& key :
       {UserKey("alice"), IPKey("192.0.2.1"), UserIPKey("192.0.2.1", "alice")}) {
    EXPECT_EQ(Read(key).Attempts->size(), size_t{kThreads * kEach}) << key;
  }
}

// Failures keep coming while an outage ends: those kept in memory and those written at once
// meet in each record, none lost.
TEST_F(DatabaseTest, FailuresWhileAnOutageEndsLoseNoAttempt) {
  cfg.UserLock.Attempts = cfg.IPLock.Attempts = cfg.UserIPLock.Attempts = 1'000'000;
  Open();
  env.failLogWrites = true;
  constexpr int kThreads = 8, kEach = 60;
  std::vector<std::thread> threads;
  std::atomic<int> done{0}, errors{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has an address and a user of its own, so each record must end with exactly its
      // 60 attempts, and a shortfall points to one thread.
      const std::string ip = fmt::format("192.0.2.{}", t), user = fmt::format("u{}", t);
      for (int i = 0; i < kEach; ++i) {
        if (!db->WriteAttempts(ip, user, fmt::format("p{}", i))) ++errors;
        if (!db->CheckLock(ip, user)) ++errors;
        ++done;
      }
    });
  }
  while (done.load() < kThreads * kEach / 2) std::this_thread::yield();
  // At least 240 of the 480 failures wait in memory at this point, and the others can arrive while
  // those are being written.
  env.failLogWrites = false;
  DatabaseTestPeer peer(*db);
  while (!peer.Recover()) std::this_thread::yield();
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(db->UnavailableSince(), std::nullopt);
  for (int t = 0; t < kThreads; ++t) {
    const std::string ip = fmt::format("192.0.2.{}", t), user = fmt::format("u{}", t);
    for (const std::string& key : {UserKey(user), IPKey(ip), UserIPKey(ip, user)}) {
      EXPECT_EQ(Read(key).Attempts->size(), size_t{kEach}) << key;
    }
  }
}

TEST_F(DatabaseTest, CloseWhileOperationsRun) {
  Open();
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i, ++rounds) {
        auto s = db->WriteAttempts("192.0.2.1", "u" + std::to_string(t), std::to_string(i));
        auto c = db->CheckLock("192.0.2.1", "u" + std::to_string(t));
        auto r = db->RemoveSuccess("192.0.2.1", "v");
        // An operation may succeed or report the close. Any other error would mean that it met a
        // store half taken down.
        for (const Error* e :
             {s ? nullptr : &s.error(), c ? nullptr : &c.error(), r ? nullptr : &r.error()}) {
          if (e != nullptr && !HasKind(*e, kind::kClosed)) ADD_FAILURE() << e->message();
        }
        if (!s) return;
      }
    });
  }
  // The close comes while the threads are under way.
  EXPECT_TRUE(Eventually([&] { return rounds.load() >= 40; }));
  ASSERT_TRUE(db->Close());
  stop = true;
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace qv::agent

// ---- paged walks ----------------------------------------------------------------------------

namespace qv::agent {
namespace {

// The keys of the records a walk gives, page by page of `max`, until its end.
std::vector<std::string> WalkKeys(Database::RecordWalk& walk, size_t max) {
  std::vector<std::string> keys;
  for (;;) {
    std::vector<Database::StoredRecord> page;
    auto more = walk.Next(page, max);
    EXPECT_TRUE(more) << more.error().message();
    EXPECT_LE(page.size(), max);
    for (const auto& r : page) keys.push_back(r.key);
    // Next reports whether more follows, so the keys of the last page are collected before the
    // loop ends. An error ends the loop too, after the failed expectation above.
    if (!more || !*more) return keys;
  }
}

TEST_F(DatabaseTest, AWalkGivesItsSnapshotPageByPageWithinItsRangesAndFilter) {
  Open();
  const std::vector<std::string> ips = {"192.0.2.1", "192.0.2.10", "192.0.2.2"};
  for (const std::string& ip : ips) {
    for (const char* user : {"alice", "bob"}) Fail(ip, user, "p1");
  }
  DatabaseTestPeer(*db).Compact();
  // This value is no record. The walk leaves it out, so its key is missing from the expected
  // lists.
  ASSERT_TRUE(DatabaseTestPeer(*db).Put("192.0.2.1/carol", "not a record"));

  auto all = db->Walk({}, std::chrono::milliseconds(0));
  ASSERT_TRUE(all) << all.error().message();
  // Written after the snapshot: neither the new key nor the deletion is seen.
  Fail("192.0.2.3", "dave", "p1");
  Success("192.0.2.2", "bob");
  const std::vector<std::string> everything = {"192.0.2.1",
                                               "192.0.2.1/alice",
                                               "192.0.2.1/bob",
                                               "192.0.2.10",
                                               "192.0.2.10/alice",
                                               "192.0.2.10/bob",
                                               "192.0.2.2",
                                               "192.0.2.2/alice",
                                               "192.0.2.2/bob",
                                               "alice",
                                               "bob"};
  EXPECT_EQ(WalkKeys(**all, 4), everything);
  // One walk runs at a time, and with a wait of 0 a second one is refused at once, so this one has
  // to be gone before the next begins.
  all->reset();

  struct Case {
    std::string name;
    Database::WalkScope scope;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"the address's key and its pairs, not its namesakes",
       {.ranges = {{"192.0.2.1", std::string("192.0.2.1") + '\0'}, {"192.0.2.1/", "192.0.2.10"}},
        .after = "",
        .keep = nullptr},
       {"192.0.2.1", "192.0.2.1/alice", "192.0.2.1/bob"}},
      {"after a cursor, now",
       {.ranges = {}, .after = "192.0.2.2/alice", .keep = nullptr},
       {"192.0.2.2/bob|SUCCESS", "192.0.2.3", "192.0.2.3/dave", "alice", "dave"}},
      {"kept keys only",
       {.ranges = {},
        .after = "",
        .keep = [](std::string_view key) { return key.ends_with("/bob"); }},
       {"192.0.2.1/bob", "192.0.2.10/bob"}},
  };
  for (const Case& c : cases) {
    // One key a page and one page for the lot must give the same keys, so that page borders
    // neither skip nor repeat any.
    for (size_t max : {size_t{1}, size_t{100}}) {
      auto walk = db->Walk(c.scope, std::chrono::milliseconds(0));
      ASSERT_TRUE(walk) << c.name;
      EXPECT_EQ(WalkKeys(**walk, max), c.keys) << c.name << ", pages of " << max;
    }
  }
}

TEST_F(DatabaseTest, ASecondWalkWaitsForTheFirstAndIsRefusedAfterItsWait) {
  Open();
  Fail("192.0.2.1", "alice", "p1");
  auto first = db->Walk({}, std::chrono::milliseconds(0));
  ASSERT_TRUE(first);

  // A walk started on another thread, waiting up to 3 s: the walk, or its error.
  std::unique_ptr<Database::RecordWalk> second;
  std::string error;
  auto start = [&] {
    // The thread writes second and error without a lock, so the test may read them only after the
    // join.
    return std::thread([&] {
      auto w = db->Walk({}, std::chrono::seconds(3));
      if (w) {
        second = std::move(*w);
      } else {
        error = HasKind(w.error(), kWalkBusy) ? "busy" : w.error().message();
      }
    });
  };
  std::thread waiter = start();
  // Returns once the other thread is waiting on the clock. Moved earlier, the clock could be read
  // after the move, and the 3 seconds would then not run out.
  ASSERT_TRUE(clock.AwaitParked());
  clock.Advance(std::chrono::seconds(3));
  waiter.join();
  EXPECT_EQ(error, "busy");
  EXPECT_FALSE(second);

  // Ended during the wait: the waiting walk goes on.
  error.clear();
  waiter = start();
  ASSERT_TRUE(clock.AwaitParked());
  // Giving up the first walk lets the waiter go on although the clock has not moved.
  first->reset();
  waiter.join();
  ASSERT_TRUE(second) << error;
  EXPECT_EQ(WalkKeys(*second, 10),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.1/alice", "alice"}));
}

TEST_F(DatabaseTest, AWalkEndsWhenTheStoreIsReopenedOrClosed) {
  Open();
  Fail("192.0.2.1", "alice", "p1");
  DatabaseTestPeer(*db).Compact();
  auto walk = db->Walk({}, std::chrono::milliseconds(0));
  ASSERT_TRUE(walk);
  env.damagedTableReads = 1;
  Fail("192.0.2.1", "alice", "p2");  // meets damage: the store is reopened
  std::vector<Database::StoredRecord> page;
  // The snapshot belonged to the handle that the reopening closed. The walk reports closed and
  // does not go on in the new store, whose content may differ.
  auto more = (*walk)->Next(page, 10);
  ASSERT_FALSE(more);
  EXPECT_TRUE(HasKind(more.error(), kind::kClosed)) << more.error().message();
  walk->reset();

  walk = db->Walk({}, std::chrono::milliseconds(0));
  ASSERT_TRUE(walk);
  ASSERT_TRUE(db->Close());
  EXPECT_FALSE((*walk)->Next(page, 10));
  walk->reset();  // its snapshot went with the store
  EXPECT_FALSE(db->Walk({}, std::chrono::milliseconds(0)));
}

// ---- keys in force ------------------------------------------------------------------------

TEST_F(DatabaseTest, KeysInForceAreCountedByKindAndFollowWritesAndEnds) {
  Open();
  auto counts = [&] {
    auto c = db->CountKeysInForce();
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : Database::KeyCounts{};
  };
  // Kinds in KeyKind order: user, ip, user+ip, autowhitelist.
  EXPECT_EQ(counts(), (Database::KeyCounts{0, 0, 0, 0}));
  for (const char* pw : {"a", "b", "c"}) Fail("192.0.2.1", "alice", pw);
  Fail("192.0.2.2", "bob", "a");  // counts, locks nothing
  Success("192.0.2.3", "carol");
  EXPECT_EQ(counts(), (Database::KeyCounts{1, 1, 1, 1}));
  // A write since the last count is seen at once.
  Success("192.0.2.4", "dave");
  EXPECT_EQ(counts(), (Database::KeyCounts{1, 1, 1, 2}));
  // Counted up to their last second; after it, gone without any write or pass.
  Advance(300);
  EXPECT_EQ(counts(), (Database::KeyCounts{1, 1, 1, 2}));
  // The three locks counted through kT0 + 300 and now is kT0 + 301. The two autowhitelists run for
  // 14 days and stay.
  Advance(1);
  EXPECT_EQ(counts(), (Database::KeyCounts{0, 0, 0, 2}));
  ASSERT_TRUE(db->RemoveKeys(std::vector<std::string>{AutowhitelistKey("192.0.2.3", "carol")}));
  EXPECT_EQ(counts(), (Database::KeyCounts{0, 0, 0, 1}));
}

// ---- the fleet -----------------------------------------------------------------------------

constexpr std::string_view kFleetKey = "0123456789abcdef0123456789abcdef";

class DatabaseFleetTest : public DatabaseTest {
 protected:
  DatabaseFleetTest() {
    // Six failures across the servers within an hour lock for 600 seconds. The hour outlasts the
    // local 300 seconds, which lets a test see fleet records survive the local ones.
    cfg.FleetIPLock = {600, 6, 3600, ""};
    cfg.FleetOutboxLimit = 1000;
  }
  Database& OpenWithFleet() {
    Open();
    // The identity is given to the store once it is open; without it, as after a plain Open,
    // failures are not sent.
    auto s = db->SetFleet(
        std::make_shared<FleetIdentity>(FleetIdentity{"here", Secret(kFleetKey), nullptr}));
    EXPECT_TRUE(s) << s.error().message();
    return *db;
  }
  // The outbox as decoded messages.
  std::vector<fleet::Message> Outbox() {
    auto entries = db->ReadOutbox(0, 1000);
    EXPECT_TRUE(entries) << entries.error().message();
    std::vector<fleet::Message> out;
    for (const auto& e : entries ? *entries : std::vector<Database::OutboxEntry>{}) {
      // Each entry is decoded under the subject made from its own kind, and the sequence inside
      // the message has to equal the one it is stored under.
      auto m = fleet::Decode(e.bytes, fleet::SubjectOf("qvfleet", "here", e.kind), "qvfleet",
                             Secret(kFleetKey));
      EXPECT_TRUE(m) << m.error().message();
      if (!m) continue;
      EXPECT_EQ(m->sequence, e.sequence);
      out.push_back(*m);
    }
    return out;
  }
  int64_t FleetCount(std::string_view ip) {
    auto r = db->FleetRecordOf(ip);
    EXPECT_TRUE(r) << r.error().message();
    // Count takes milliseconds, hence the factor. An address without a fleet record counts as 0.
    return r && *r ? (*r)->Count(clock.UnixSeconds() * 1000, FleetLimitsOf(cfg)) : 0;
  }
  static Database::Received From(
      std::string server, uint64_t seq, int64_t originMs,
      std::variant<fleet::AttemptBody, fleet::LockBody, fleet::UnlockBody> body) {
    // The epoch is 7 throughout, so messages differ by server and sequence. The false marks them
    // as not signed by the administrators; one test sets that flag itself.
    return {fleet::Message{std::move(server), 7, seq, originMs, std::move(body)}, false};
  }
  static fleet::AttemptBody Attempt(std::string ip, uint8_t n) {
    fleet::AttemptBody a{std::move(ip), {}};
    // The first byte alone differs, which is enough to make two attempts on one address distinct.
    a.fingerprint[0] = n;
    return a;
  }
};

// The attempt, the address's fleet record and the outbox entry go in the request's one write;
// the IP lock it starts is sent too; sequences go on over a reopening under the same epoch.
TEST_F(DatabaseFleetTest, AttemptsAndTheIPLockTheyStartEnterTheOutboxWithThem) {
  OpenWithFleet();
  const uint64_t epoch = db->Epoch();
  EXPECT_NE(epoch, 0u);
  const int before = env.logFlushes.load();
  Fail("192.0.2.1", "alice", "d1");
  EXPECT_LE(env.logFlushes.load() - before, 2) << "one batch, at most split over two log blocks";
  Fail("192.0.2.1", "alice", "d1");  // counting already: nothing new to send
  Fail("192.0.2.1", "bob", "d2");
  EXPECT_EQ(FleetCount("192.0.2.1"), 2);
  Fail("192.0.2.1", "carol", "d3");  // the third starts the IP lock
  auto sent = Outbox();
  // Three distinct attempts and the lock that the third starts make sequences 1 to 4. The repeated
  // d1 uses up no number.
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].serverId, "here");
    EXPECT_EQ(sent[i].epoch, epoch);
    EXPECT_EQ(sent[i].sequence, i + 1);
    EXPECT_EQ(sent[i].address(), "192.0.2.1");
  }
  EXPECT_EQ(std::get<fleet::AttemptBody>(sent[0].body).fingerprint,
            fleet::FleetFingerprint(Secret(kFleetKey), "here", "d1"));
  EXPECT_EQ(sent[0].originMs, kT0 * 1000);
  EXPECT_EQ(std::get<fleet::LockBody>(sent[3].body), (fleet::LockBody{"192.0.2.1", kT0, 300}));
  EXPECT_EQ(db->OutboxDepth(), 4u);
  // This server alone counts at most IP_LOCK_ATTEMPTS - 1 toward the fleet's lock.
  EXPECT_EQ(FleetCount("192.0.2.1"), 2);

  ASSERT_TRUE(db->Close());
  OpenWithFleet();
  EXPECT_EQ(db->Epoch(), epoch);
  EXPECT_EQ(db->OutboxDepth(), 4u);
  Fail("198.51.100.1", "dave", "d4");
  sent = Outbox();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].sequence, 5u);
  // A lock record's count is not changed by the fleet's keys.
  EXPECT_EQ(*db->CountRecords(), 10u);
}

// Users the file whitelists name and autowhitelisted pairs are counted locally but never sent;
// nor is the loopback address, which is never counted.
TEST_F(DatabaseFleetTest, OnlyFailuresThePublishingRuleAllowsAreSent) {
  WriteFile(dir.path() + "/users", "alice\n");
  WriteFile(dir.path() + "/pairs", "bob 192.0.2.0/24\n");
  auto users = NewUserWhiteList(dir.path() + "/users", clock);
  auto pairs = NewUserIPWhiteList(dir.path() + "/pairs", clock);
  OpenWithFleet();
  db->SetWhitelists(users.get(), pairs.get());
  Success("192.0.2.3", "carol");
  struct Case {
    const char* ip;
    const char* user;
    bool sent;
  } cases[] = {
      {"192.0.2.1", "alice", false},  // users file
      {"192.0.2.2", "bob", false},    // user+IP file
      {"192.0.2.3", "carol", false},  // autowhitelisted
      {"127.0.0.1", "dave", false},   // loopback
      {"192.0.2.4", "bob", false},    // user+IP file, another address of its network
      {"198.51.100.1", "bob", true}, {"192.0.2.5", "", true},
  };
  for (const Case& c : cases) {
    // Sent entries stay in the outbox from case to case, so the difference is what counts. The
    // addresses all differ, so each fleet count starts from 0.
    const size_t before = Outbox().size();
    Fail(c.ip, c.user, "d1");
    EXPECT_EQ(Outbox().size() - before, c.sent ? 1u : 0u) << c.ip << " " << c.user;
    EXPECT_EQ(FleetCount(c.ip), c.sent ? 1 : 0) << c.ip << " " << c.user;
  }
  EXPECT_EQ(Read(IPKey("192.0.2.1")).Attempts->size(), 1u);  // recorded locally all the same
}

TEST_F(DatabaseFleetTest, OutboxIsReadInOrderDeletedOnAckAndBoundedDroppingTheOldest) {
  cfg.FleetOutboxLimit = 3;
  OpenWithFleet();
  TraceCapture logs;
  // Each failure comes from a new address and gives one message. Of sequences 1 to 5 a bound of 3
  // keeps 3, 4 and 5.
  for (int i = 0; i < 5; ++i) Fail(fmt::format("192.0.2.{}", i + 1), "", "d");
  EXPECT_EQ(db->OutboxDepth(), 3u);
  EXPECT_EQ(db->OutboxDropped(), 2u);
  auto page = db->ReadOutbox(0, 2);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].sequence, 3u);
  EXPECT_EQ((*page)[1].sequence, 4u);
  // The first argument is the last sequence already read and is itself left out, so after 4 only 5
  // remains.
  EXPECT_EQ(db->ReadOutbox(4, 10)->size(), 1u);
  const std::vector<uint64_t> acked = {3, 4, 1};  // 1 was dropped already
  ASSERT_TRUE(db->DeleteOutbox(acked));
  ASSERT_TRUE(db->DeleteOutbox(acked));  // acknowledged twice
  // Five written, two dropped and two acknowledged leave one. Sequences no longer stored must not
  // lower the depth again.
  EXPECT_EQ(db->OutboxDepth(), 1u);
  ASSERT_EQ(db->ReadOutbox(0, 10)->size(), 1u);
  EXPECT_EQ(db->ReadOutbox(0, 10)->front().sequence, 5u);
  // One left and four more make five against the bound of 3, so entries are dropped again, yet the
  // warning is expected once for the whole test.
  for (int i = 0; i < 4; ++i) Fail(fmt::format("198.51.100.{}", i + 1), "", "d");
  const std::string text = logs.Text();
  size_t said = 0;
  for (size_t at = text.find("fleet outbox full"); at != std::string::npos;
       at = text.find("fleet outbox full", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u);
  ASSERT_TRUE(db->Close());
  // Opened without a fleet identity: the depth is taken from what is stored, whether or not the
  // fleet is on.
  Open();
  EXPECT_EQ(db->OutboxDepth(), 3u);
}

// Fleet records expire like records; the epoch, the sequence and the outbox are never taken for
// undecodable records.
TEST_F(DatabaseFleetTest, ExpiryDropsEndedFleetRecordsAndKeepsTheBookkeeping) {
  OpenWithFleet();
  DatabaseTestPeer peer(*db);
  Fail("192.0.2.1", "", "d1");
  // Under the prefix of fleet records an undecodable value is deleted like a bad lock record. The
  // prefix in the next line is unknown to the pass, which leaves such an entry alone whatever it
  // holds.
  ASSERT_TRUE(peer.Put("~F/192.0.2.9", "not a record"));
  ASSERT_TRUE(peer.Put("~T/192.0.2.9", "a later version's key"));
  auto next = peer.ExpireOld();
  ASSERT_TRUE(next);
  EXPECT_FALSE(peer.Has("~F/192.0.2.9"));
  EXPECT_TRUE(peer.Has("~T/192.0.2.9"));
  EXPECT_TRUE(peer.Has(FleetRecordKey(cfg, "192.0.2.1")));
  EXPECT_EQ(*next, kT0 + 300);  // the local attempt; the fleet's counts an hour
  Advance(3601);
  ASSERT_TRUE(peer.ExpireOld());
  EXPECT_FALSE(peer.Has(FleetRecordKey(cfg, "192.0.2.1")));
  for (std::string_view key : {kEpochKey, kSequenceKey}) EXPECT_TRUE(peer.Has(key)) << key;
  EXPECT_EQ(db->OutboxDepth(), 1u);
  EXPECT_EQ(Outbox().size(), 1u);
}

// Received messages: applied in one write, again without effect, an unlock ends what came
// before it; only an unlock the administrators signed ends this server's own IP lock.
TEST_F(DatabaseFleetTest, ReceivedMessagesCountAcrossServersAndUnlocksEndThem) {
  OpenWithFleet();
  const int64_t nowMs = kT0 * 1000;
  Fail("192.0.2.1", "", "d1");
  Fail("192.0.2.1", "", "d2");  // two of this server's own
  std::vector<Database::Received> batch;
  for (uint8_t n = 1; n <= 2; ++n) {
    batch.push_back(From("a", n, nowMs, Attempt("192.0.2.1", n)));
    batch.push_back(From("b", n, nowMs, Attempt("192.0.2.1", n)));
  }
  batch.push_back(From("here", 9, nowMs, Attempt("192.0.2.1", 9)));  // own: counted already
  auto applied = db->ApplyFleet(batch);
  ASSERT_TRUE(applied) << applied.error().message();
  // Five messages came and the one from this server is skipped. Two failures of its own, two from
  // a and two from b make 6, the fleet's limit, which starts a lock of 600 seconds.
  EXPECT_EQ(*applied, 4u);
  EXPECT_EQ(FleetCount("192.0.2.1"), 6);
  auto lock = db->FleetLock("192.0.2.1");
  ASSERT_TRUE(lock && *lock);
  EXPECT_EQ((*lock)->endMs, nowMs + 600'000);
  EXPECT_EQ(*db->ApplyFleet(batch), 0u);  // delivered twice

  // Another server's lock, then an unlock that is not signed: the fleet's state goes, the own
  // IP lock stays.
  Fail("192.0.2.1", "", "d3");
  ASSERT_EQ(Check("192.0.2.1", ""), kIPLockBit);
  Advance(1);
  // The lock dates from kT0 and the unlock from one second later, so the unlock covers it although
  // both arrive in one batch.
  const std::vector<Database::Received> unlock = {
      From("b", 3, nowMs, fleet::LockBody{"192.0.2.1", kT0, 900}),
      From("admin", 1, nowMs + 1000, fleet::UnlockBody{"192.0.2.1", nowMs + 1000, {}})};
  ASSERT_TRUE(db->ApplyFleet(unlock));
  EXPECT_FALSE(*db->FleetLock("192.0.2.1"));
  EXPECT_EQ(FleetCount("192.0.2.1"), 0);
  EXPECT_EQ(Check("192.0.2.1", ""), kIPLockBit);
  // What came before the unlock, delivered again, stays ignored.
  EXPECT_EQ(*db->ApplyFleet(batch), 0u);
  Database::Received signedUnlock =
      From("admin", 2, nowMs + 2000, fleet::UnlockBody{"192.0.2.1", nowMs + 2000, {}});
  // The unlock differs from the one before in its sequence, its time and this flag, and the flag
  // is what lets it reach the local lock.
  signedUnlock.adminSigned = true;
  Advance(1);
  ASSERT_TRUE(db->ApplyFleet(std::span(&signedUnlock, 1)));
  EXPECT_EQ(Check("192.0.2.1", ""), 0);
}

// The check reads the fleet's lock from the store: the file whitelists do not exempt an address
// from it, an autowhitelisted pair is not locked, and with the fleet off it is not read.
TEST_F(DatabaseFleetTest, ChecksReportTheFleetLockOfTheAddress) {
  WriteFile(dir.path() + "/users", "alice\n");
  WriteFile(dir.path() + "/pairs", "bob 192.0.2.1\n");
  auto users = NewUserWhiteList(dir.path() + "/users", clock);
  auto pairs = NewUserIPWhiteList(dir.path() + "/pairs", clock);
  OpenWithFleet();
  db->SetWhitelists(users.get(), pairs.get());
  Success("192.0.2.1", "carol");
  const std::vector<Database::Received> lock = {
      From("a", 1, kT0 * 1000, fleet::LockBody{"192.0.2.1", kT0, 600})};
  ASSERT_TRUE(db->ApplyFleet(lock));
  for (const char* user : {"alice", "bob", "dave", ""}) {
    auto report = db->InspectLocks("192.0.2.1", user);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->fleetLock) << user;
    EXPECT_EQ(report->fleetLock->server, "a");
    EXPECT_EQ(report->fleetLock->endMs, (kT0 + 600) * 1000);
    EXPECT_EQ(report->Bits(), 0);  // no lock bit of the store's own
  }
  EXPECT_FALSE(db->InspectLocks("192.0.2.1", "carol")->fleetLock);
  EXPECT_FALSE(db->InspectLocks("192.0.2.2", "dave")->fleetLock);
  Advance(601);
  EXPECT_FALSE(db->InspectLocks("192.0.2.1", "dave")->fleetLock);
  // Sets the time back to when the lock was running, so that the empty result below comes from the
  // fleet being off and not from the lock having ended.
  clock.SetWall(kT0);
  ASSERT_TRUE(db->SetFleet(nullptr));
  auto off = db->InspectLocks("192.0.2.1", "dave");
  EXPECT_FALSE(off->fleetLooked);
  EXPECT_FALSE(off->fleetLock);
}

// While the store takes no writes nothing is applied (so nothing is acknowledged), and the
// attempts kept in memory enter the outbox with the batch that finally writes them.
TEST_F(DatabaseFleetTest, AnOutageHoldsReceivedMessagesAndSendsKeptAttemptsOnceWritten) {
  OpenWithFleet();
  env.failLogWrites = true;
  Fail("192.0.2.1", "alice", "d1");
  ASSERT_TRUE(db->UnavailableSince());
  Advance(5);
  Fail("192.0.2.1", "alice", "d2");
  const std::vector<Database::Received> one = {From("a", 1, kT0 * 1000, Attempt("192.0.2.1", 1))};
  auto applied = db->ApplyFleet(one);
  ASSERT_FALSE(applied);
  EXPECT_TRUE(HasKind(applied.error(), kStoreUnavailable)) << applied.error().message();
  // Entries reach the outbox with a store write, so attempts kept in memory are not yet counted in
  // its depth.
  EXPECT_EQ(db->OutboxDepth(), 0u);

  Fail("192.0.2.1", "alice", "d3");  // starts the IP lock, in memory

  env.failLogWrites = false;
  Advance(10);
  ASSERT_TRUE(DatabaseTestPeer(*db).Recover());
  std::vector<int64_t> attempts;
  std::vector<fleet::LockBody> locks;
  for (const fleet::Message& m : Outbox()) {
    if (const auto* l = std::get_if<fleet::LockBody>(&m.body)) {
      locks.push_back(*l);
    } else {
      attempts.push_back(m.originMs);
    }
  }
  // The messages carry the times of the failures, 0, 5 and 5 seconds after the start, and not that
  // of the recovery at 15.
  EXPECT_EQ(attempts, (std::vector<int64_t>{kT0 * 1000, (kT0 + 5) * 1000, (kT0 + 5) * 1000}));
  EXPECT_EQ(locks, (std::vector<fleet::LockBody>{{"192.0.2.1", kT0 + 5, 300}}));
  EXPECT_EQ(FleetCount("192.0.2.1"), 2);
  // The refusal left no trace of this message, so it counts when delivered again: two of this
  // server's own and one from a make 3.
  ASSERT_TRUE(db->ApplyFleet(one));
  EXPECT_EQ(FleetCount("192.0.2.1"), 3);
}

}  // namespace
}  // namespace qv::agent
