// The lock store across daemon starts and while it serves: a store held by another daemon, a
// damaged one, an unwritable one, one whose folder turns read-only or whose file system fills
// up, and the modes of its files, against the built daemon and its real module socket.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/store/database.h"
#include "agent/store/record.h"
#include "agent/watchdog/watchdog_record.h"
#include "platform/net/unix.h"
#include "tests/support/daemon.h"
#include "tests/support/database_test_peer.h"
#include "tests/support/module_client.h"
#include "tests/support/needs.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kKey = "store-test-key-0123";
constexpr int kUsers = 21;
constexpr const char* kOutageLine =
    "level=error msg=\"store unavailable, outcomes kept in memory until it takes writes: ";

// Every file of a store folder and its content, to show that nothing was touched; the store's
// own diagnostic log ("LOG") aside.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && !name.starts_with("LOG")) {
      files[e.path().string()] = ReadFile(e.path().string());
    }
  }
  return files;
}

// The names of all files and folders under `dir`.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteKeyFile(dir_ / "key", std::string(kKey) + "\n");
    WriteFile(dir_ / "qzx.ini", testsupport::LocalConfig(dir_, "USER_LOCK_ATTEMPTS = 3\n"));
  }

  DaemonOptions Options(const std::string& ini = "qzx.ini") {
    DaemonOptions o = testsupport::LocalOptions(dir_);
    o.args = {"-f", dir_ / ini};
    o.endpoints["watchdog-file"] = dir_ / "pam_zentrok.watch";
    return o;
  }
  // Starts the daemon and waits until it serves.
  std::unique_ptr<Daemon> Serving(const std::string& log = "daemon.log") {
    size_t before = Count(log, "Starting quorvane-pam");
    auto d = std::make_unique<Daemon>(Options());
    EXPECT_TRUE(WaitUntil([&] { return Count(log, "Starting quorvane-pam") > before; }))
        << d->Stderr() << ReadFile(dir_ / log);
    return d;
  }
  void Stop(Daemon& d) {
    d.Signal(SIGTERM);
    EXPECT_EQ(d.WaitExit(), 0);
  }
  size_t Count(const std::string& log, const std::string& text) {
    std::string s = ReadFile(dir_ / log);
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }

  std::string Request(const std::string& type, const std::string& user,
                      std::optional<std::vector<std::string>> hashes = std::nullopt) {
    auto r = testsupport::MakeRequest(type, user, "192.0.2.10", std::move(hashes));
    return testsupport::Exchange(dir_ / "mod.sock", testsupport::SignedRequest(r, kKey))
        .value_or("<no reply>");
  }
  // Three distinct passwords lock each user.
  void LockUsers() {
    for (int u = 0; u < kUsers; ++u) {
      Request("failed", "user" + std::to_string(u), std::vector<std::string>{"h1", "h2", "h3"});
    }
  }
  int LockedUsers() {
    int locked = 0;
    for (int u = 0; u < kUsers; ++u) {
      std::string reply = Request("check", "user" + std::to_string(u));
      locked += reply.find("QZX_BLOCKED") != std::string::npos;
    }
    return locked;
  }
  // Sends failures with many distinct passwords for one user until the store's write-ahead
  // log must roll over to a new file (a few megabytes), which an unwritable folder refuses;
  // true once the outage line is logged.
  bool FillUntilOutage() {
    for (int n = 0; n < 5000 && Count("daemon.log", kOutageLine) == 0; ++n) {
      std::vector<std::string> hashes;
      for (int h = 0; h < 16; ++h) hashes.push_back(fmt::format("{:064x}", n * 16 + h));
      Request("failed", "filler", hashes);
    }
    return Count("daemon.log", kOutageLine) == 1;
  }
  size_t WatchdogStamps() {
    if (!testsupport::Exists(dir_ / "pam_zentrok.watch")) return 0;
    agent::FailureWatchdogRecord r;
    EXPECT_TRUE(r.ReadFromFile(dir_ / "pam_zentrok.watch").has_value());
    return r.Timestamps.size();
  }

  TempDir dir_;
};

TEST_F(StoreTest, SecondInstanceOnTheSameStoreEndsAndLeavesTheFirstAlone) {
  auto first = Serving();
  LockUsers();
  ASSERT_EQ(LockedUsers(), kUsers);
  auto before = Names(dir_ / "db");

  // Its own sockets and log; the same store.
  WriteFile(dir_ / "second.ini",
            testsupport::LocalConfig(
                dir_, "socket = " + dir_ / "mod2.sock" + "\ncpanel_ftp_auth_in_socket = " +
                          dir_ / "ftp2.sock" + "\nlog = " + dir_ / "second.log\n"));
  Daemon second(Options("second.ini"));
  ASSERT_EQ(second.WaitExit(), 1) << second.Stderr();
  const std::string want =
      "level=fatal msg=\"start: database failover: IO error: lock " + dir_ / "db/leveldb/LOCK" +
      ": Resource temporarily unavailable (held by process " + std::to_string(first->pid()) + ")\"";
  EXPECT_EQ(Count("second.log", want), 1u) << ReadFile(dir_ / "second.log");
  EXPECT_EQ(WatchdogStamps(), 0u) << "a held store is no failure of the second daemon";

  EXPECT_EQ(LockedUsers(), kUsers);
  EXPECT_EQ(Names(dir_ / "db"), before) << "not even the store's diagnostic log is rotated";
  Stop(*first);
}

TEST_F(StoreTest, DamagedStoreIsRepairedAndItsLocksHold) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"MANIFEST damaged",
       [](const std::string& store) {
         for (const auto& e : fs::directory_iterator(store)) {
           if (!e.path().filename().string().starts_with("MANIFEST-")) continue;
           std::fstream io(e.path(), std::ios::in | std::ios::out | std::ios::binary);
           io.seekp(static_cast<std::streamoff>(fs::file_size(e.path()) / 2));
           io.write("\xde\xad\xbe\xef", 4);
         }
       }},
      {"CURRENT names a missing MANIFEST",
       [](const std::string& store) { WriteFile(store + "/CURRENT", "MANIFEST-999999\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "db");
    auto d = Serving();
    LockUsers();
    Stop(*d);
    c.damage(dir_ / "db/leveldb");

    d = Serving();
    EXPECT_EQ(Count("daemon.log", "level=warning msg=\"database repair success: Corruption: "), 1u)
        << ReadFile(dir_ / "daemon.log");
    EXPECT_EQ(LockedUsers(), kUsers);
    Stop(*d);
    fs::remove(dir_ / "daemon.log");
  }
}

// Until it goes, the daemon under test starts through `prefix` (the start of a shell command
// line that runs the program after it: a namespace, a umask, fewer capabilities), from a script
// written at `script`.
class DaemonThrough {
 public:
  DaemonThrough(const std::string& script, const std::string& prefix) {
    const char* real = std::getenv("QV_DAEMON");
    EXPECT_NE(real, nullptr);
    daemon_ = real != nullptr ? real : "";
    WriteFile(script, "#!/bin/sh\n" + prefix + " " + daemon_ + " \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    ::setenv("QV_DAEMON", script.c_str(), 1);
  }
  ~DaemonThrough() { ::setenv("QV_DAEMON", daemon_.c_str(), 1); }
  DaemonThrough(const DaemonThrough&) = delete;
  DaemonThrough& operator=(const DaemonThrough&) = delete;
  bool ok() const { return !daemon_.empty(); }

 private:
  std::string daemon_;
};

// A mount at `path` in a mount namespace of its own that a child process holds, so that
// nothing outside the test sees it; it goes with the child. `type` "tmpfs" mounts a small file
// system with `options`; "bind" binds the folder onto itself.
// The test reaches the mount through the child's root; Run runs a command, and the daemon,
// inside the namespace.
class PrivateMount {
 public:
  PrivateMount(const std::string& path, const std::string& type, const std::string& options = "")
      : path_(path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test that dies leaves no holder behind to keep the mount and ctest's output pipe.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      bool ok =
          ::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          (type == "bind" ? ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0
                          : ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0);
      char c = ok ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = '0';
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    if (!ok_) return;
    // The daemon under test runs inside the namespace from now on.
    through_ = std::make_unique<DaemonThrough>(path + ".in-namespace.sh", "exec " + Enter());
  }
  ~PrivateMount() {
    through_.reset();
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PrivateMount(const PrivateMount&) = delete;
  PrivateMount& operator=(const PrivateMount&) = delete;

  bool ok() const { return ok_ && through_ && through_->ok(); }
  // `path` as the namespace sees it.
  std::string Inside(const std::string& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path;
  }
  // Makes the folder read-only, or writable again: a read-only bind mount on top of it, as
  // a read-only remount of a mount with files open for writing is refused. Files the daemon
  // has open stay writable; new ones cannot be made.
  bool ReadOnly(bool on) const {
    if (!on) return Run("umount " + path_);
    return Run("mount --bind " + path_ + " " + path_) && Run("mount -o remount,bind,ro " + path_);
  }

 private:
  std::string Enter() const {
    return "nsenter --mount=/proc/" + std::to_string(pid_) + "/ns/mnt --";
  }
  bool Run(const std::string& command) const {
    return std::system((Enter() + " " + command).c_str()) == 0;
  }

  std::string path_;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::unique_ptr<DaemonThrough> through_;
};

// The records of `keys` in the store of the stopped daemon at `db` (mod_db_path).
std::map<std::string, agent::Record> StoredRecords(const std::string& db,
                                                   const std::vector<std::string>& keys) {
  agent::Config cfg;
  cfg.Database = db;
  std::map<std::string, agent::Record> out;
  auto opened = agent::Database::Open(cfg);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return out;
  agent::DatabaseTestPeer peer(**opened);
  for (const std::string& key : keys) {
    auto r = peer.Read(key);
    EXPECT_TRUE(r) << key << ": " << r.error().message();
    if (r) out[key] = *r;
  }
  return out;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the admin socket answers to GET `target`.
std::string AdminGet(const std::string& socket, const std::string& target) {
  auto conn = net::DialUnix(socket, std::chrono::seconds(5));
  if (!conn) return "";
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  if (!(*conn)->Write(request)) return "";
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = (*conn)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    reply.append(buf, *n);
  }
  return reply;
}

// While the store's folder is read-only, locks hold and every outcome is answered as recorded
// and counts at once (also across a reload); once the folder is writable again the daemon
// writes them, with the seconds they happened at, without a restart.
TEST_F(StoreTest, ReadOnlyStoreFolderLosesNoOutcomeAndLetsNoLockedUserIn) {
  QV_NEEDS(::geteuid() == 0, "root (to bind-mount the store folder in a private namespace)");
  fs::create_directories(dir_ / "db");
  PrivateMount mount(dir_ / "db", "bind");
  ASSERT_TRUE(mount.ok());
  // Without the address lock: the filler's failures would lock the one address of every request.
  WriteFile(dir_ / "qzx.ini",
            testsupport::LocalConfig(dir_, "USER_LOCK_ATTEMPTS = 3\nIP_LOCK_ATTEMPTS = 0\n"));
  auto d = Serving();
  LockUsers();
  ASSERT_TRUE(mount.ReadOnly(true));

  // The open write-ahead log takes writes until it must roll over to a new file, which the
  // folder refuses.
  ASSERT_TRUE(FillUntilOutage()) << ReadFile(dir_ / "daemon.log");
  EXPECT_EQ(LockedUsers(), kUsers);
  EXPECT_NE(AdminGet(dir_ / "admin.sock", "/metrics").find("\nquorvane_pam_store_available 0\n"),
            std::string::npos);
  EXPECT_NE(AdminGet(dir_ / "admin.sock", "/status").find("\"unavailable_since\":"),
            std::string::npos);

  constexpr int kLate = 50;
  const int64_t outageBegan = UnixNow();
  for (int u = 0; u < kLate; ++u) {
    Request("failed", "late" + std::to_string(u), std::vector<std::string>{"h1", "h2"});
  }
  Request("failed", "latelock", std::vector<std::string>{"h1", "h2", "h3"});
  auto locked = [&](const std::string& user) {
    return Request("check", user).find("QZX_BLOCKED") != std::string::npos;
  };
  EXPECT_TRUE(locked("latelock"));
  EXPECT_FALSE(locked("late0"));
  d->Signal(SIGHUP);  // the memory is the process's, not the configuration's
  ASSERT_TRUE(WaitUntil([&] { return Count("daemon.log", "Starting quorvane-pam") == 2; }));
  for (int u = 0; u < kLate; ++u) {
    Request("failed", "late" + std::to_string(u), std::vector<std::string>{"h1", "h3"});
  }
  const int64_t outageEnded = UnixNow();
  EXPECT_TRUE(locked("latelock"));
  EXPECT_TRUE(locked("late7"));  // h1, h2 and h3
  EXPECT_EQ(LockedUsers(), kUsers);
  EXPECT_EQ(Count("daemon.log", "write filed attempt: "), 0u) << ReadFile(dir_ / "daemon.log");

  ASSERT_TRUE(mount.ReadOnly(false));
  ASSERT_TRUE(WaitUntil([&] { return Count("daemon.log", "store available again") == 1; }))
      << ReadFile(dir_ / "daemon.log");
  EXPECT_EQ(LockedUsers(), kUsers);
  EXPECT_TRUE(locked("latelock"));
  EXPECT_NE(AdminGet(dir_ / "admin.sock", "/metrics").find("\nquorvane_pam_store_available 1\n"),
            std::string::npos);
  Stop(*d);
  EXPECT_EQ(Count("daemon.log", kOutageLine), 1u);
  EXPECT_EQ(Count("daemon.log", "not written"), 0u);

  std::vector<std::string> keys;
  for (int u = 0; u < kLate; ++u) keys.push_back(agent::UserKey("late" + std::to_string(u)));
  auto records = StoredRecords(mount.Inside(dir_ / "db"), keys);
  constexpr int64_t kPeriod = 300;  // USER_LOCK_MINUTES' default
  for (const std::string& key : keys) {
    const agent::Record& r = records[key];
    ASSERT_TRUE(r.Attempts.has_value()) << key;
    EXPECT_EQ(r.Attempts->size(), 3u) << key;
    EXPECT_NE(r.LockExpireAt, 0) << key;
    for (const auto& [text, until] : *r.Attempts) {
      EXPECT_GE(until, outageBegan + kPeriod) << key << " " << text;
      EXPECT_LE(until, outageEnded + kPeriod) << key << " " << text;
    }
  }
}

// The store's file system fills up while the daemon serves: locks in force refuse, new
// failures are answered as recorded and lock at once, and once space is back the daemon writes
// them by itself, with the seconds they happened at; the store is neither moved aside nor
// repaired.
TEST_F(StoreTest, FullDiskLosesNothingAndWritesWhatCameMeanwhileWhenSpaceIsBack) {
  QV_NEEDS(::geteuid() == 0, "root (to mount a small file system in a private namespace)");
  fs::create_directories(dir_ / "db");
  PrivateMount small(dir_ / "db", "tmpfs", "size=8m,mode=0700");
  ASSERT_TRUE(small.ok());

  auto d = Serving();
  LockUsers();
  // Fill what is left, in small pieces so that the last bytes are taken too.
  {
    std::ofstream filler(small.Inside(dir_ / "db/filler"), std::ios::binary);
    std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) filler.flush();
  }
  constexpr int kLate = 100;
  const int64_t began = UnixNow();
  auto fail = [&](const std::string& user) {
    Request("failed", user, std::vector<std::string>{"h1", "h2", "h3"});
  };
  for (int u = 0; u < kLate; ++u) fail("late" + std::to_string(u));
  const int64_t ended = UnixNow();
  auto locked = [&](const std::string& user) {
    return Request("check", user).find("QZX_BLOCKED") != std::string::npos;
  };
  EXPECT_EQ(LockedUsers(), kUsers);
  for (int u = 0; u < kLate; ++u) EXPECT_TRUE(locked("late" + std::to_string(u))) << u;
  EXPECT_EQ(Count("daemon.log", "write filed attempt: "), 0u) << ReadFile(dir_ / "daemon.log");
  EXPECT_EQ(Count("daemon.log", kOutageLine), 1u) << ReadFile(dir_ / "daemon.log");

  fs::remove(small.Inside(dir_ / "db/filler"));
  ASSERT_TRUE(WaitUntil([&] { return Count("daemon.log", "store available again") == 1; }))
      << ReadFile(dir_ / "daemon.log");
  for (int u = 0; u < kLate; ++u) EXPECT_TRUE(locked("late" + std::to_string(u))) << u;
  Stop(*d);
  EXPECT_EQ(Count("daemon.log", "database failover"), 0u);
  EXPECT_EQ(Count("daemon.log", "database repair"), 0u);

  std::vector<std::string> keys;
  for (int u = 0; u < kLate; ++u) keys.push_back(agent::UserKey("late" + std::to_string(u)));
  for (const auto& [key, r] : StoredRecords(small.Inside(dir_ / "db"), keys)) {
    EXPECT_GE(r.LockExpireAt, began + 300) << key;
    EXPECT_LE(r.LockExpireAt, ended + 300) << key;
    ASSERT_TRUE(r.Attempts.has_value()) << key;
    EXPECT_EQ(r.Attempts->size(), 3u) << key;
  }
  // A new daemon finds every lock.
  d = Serving();
  EXPECT_EQ(LockedUsers(), kUsers);
  for (int u = 0; u < kLate; ++u) EXPECT_TRUE(locked("late" + std::to_string(u))) << u;
  Stop(*d);
}

// Sets (+i) or clears (-i) the immutable attribute of `path`; false when the file system or
// the process's capabilities do not allow it.
bool Immutable(const std::string& path, bool on) {
  return std::system(
             ("chattr " + std::string(on ? "+i '" : "-i '") + path + "' 2>/dev/null").c_str()) == 0;
}

// The folder made immutable (as an administrator might): no file can be made in it, so the
// write-ahead log cannot roll over. Then the folder takes files again but CURRENT stays
// immutable, so the store cannot be reopened once its handle is closed: checks are decided
// from the locks in force copied before and what came since, and a user the daemon knows
// nothing of is an internal error for the module's fail mode, never a plain "QZX_OK".
TEST_F(StoreTest, StoreThatCannotBeReopenedIsServedFromMemory) {
  QV_NEEDS(::geteuid() == 0, "root (to make the store folder immutable)");
  WriteFile(dir_ / "qzx.ini",
            testsupport::LocalConfig(dir_, "USER_LOCK_ATTEMPTS = 3\nIP_LOCK_ATTEMPTS = 0\n"));
  auto d = Serving();
  LockUsers();
  const std::string store = dir_ / "db/leveldb";
  struct Mutable {
    std::string store;
    ~Mutable() {
      Immutable(store + "/CURRENT", false);
      Immutable(store, false);
    }
  } restore{store};
  if (!Immutable(store, true)) GTEST_SKIP() << "SKIP: the file system has no immutable attribute";
  ASSERT_TRUE(FillUntilOutage()) << ReadFile(dir_ / "daemon.log");

  ASSERT_TRUE(Immutable(store + "/CURRENT", true));
  ASSERT_TRUE(Immutable(store, false));
  ASSERT_TRUE(WaitUntil([&] { return Count("daemon.log", "msg=\"database reopen: ") == 1; }))
      << ReadFile(dir_ / "daemon.log");
  EXPECT_EQ(LockedUsers(), kUsers);
  EXPECT_NE(Request("check", "stranger").find("QZX_FAILURE"), std::string::npos);
  Request("failed", "latelock", std::vector<std::string>{"h1", "h2", "h3"});
  EXPECT_NE(Request("check", "latelock").find("QZX_BLOCKED"), std::string::npos);

  ASSERT_TRUE(Immutable(store + "/CURRENT", false));
  ASSERT_TRUE(WaitUntil([&] { return Count("daemon.log", "store available again") == 1; }))
      << ReadFile(dir_ / "daemon.log");
  EXPECT_EQ(LockedUsers(), kUsers);
  EXPECT_NE(Request("check", "latelock").find("QZX_BLOCKED"), std::string::npos);
  EXPECT_NE(Request("check", "stranger").find("QZX_OK"), std::string::npos);
  Stop(*d);
  d = Serving();
  EXPECT_NE(Request("check", "latelock").find("QZX_BLOCKED"), std::string::npos);
  Stop(*d);
}

TEST_F(StoreTest, UnwritableStoreFolderEndsTheStartAndLeavesTheStore) {
  auto d = Serving();
  LockUsers();
  Stop(*d);
  auto before = Snapshot(dir_ / "db");
  ASSERT_EQ(::chmod((dir_ / "db/leveldb").c_str(), 0555), 0);

  // Root writes anywhere; without the capability that overrides file modes it meets the mode
  // as the daemon would on a read-only file system. Root's exec keeps every capability of the
  // inheritable set whatever the bounding set, and a container may start root with one.
  std::optional<int> status;
  {
    auto through = ::geteuid() == 0 ? std::make_unique<DaemonThrough>(
                                          dir_ / "unprivileged.sh",
                                          "exec setpriv --inh-caps -dac_override,-dac_read_search "
                                          "--bounding-set -dac_override,-dac_read_search")
                                    : nullptr;
    Daemon blocked(Options());
    status = blocked.WaitExit();
  }
  ::chmod((dir_ / "db/leveldb").c_str(), 0755);

  EXPECT_EQ(status, 1);
  EXPECT_EQ(Count("daemon.log", "level=fatal msg=\"start: database failover: IO error: "), 1u)
      << ReadFile(dir_ / "daemon.log");
  EXPECT_EQ(Count("daemon.log", ": Permission denied\" error="), 1u)
      << ReadFile(dir_ / "daemon.log");
  EXPECT_TRUE(Snapshot(dir_ / "db") == before) << "the store's files are as they were";

  d = Serving();
  EXPECT_EQ(LockedUsers(), kUsers);
  Stop(*d);
}

// Started by hand under umask 000, the daemon still keeps the store its own: the folder 0700
// (one found wider is narrowed, with a warning), every file in it 0600, a new log file 0640.
// An unprivileged user who can reach the folder's parent reads nothing and renames nothing.
TEST_F(StoreTest, StoreAndLogAreTheDaemonsWhateverTheUmask) {
  QV_NEEDS(::geteuid() == 0, "root (to try the store as another user)");
  // Others may reach the test's folder and the configured one, as on a server's /opt.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "db").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "db").c_str(), 0755), 0);
  DaemonThrough through(dir_ / "umask-000.sh", "umask 000; exec");
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? fmt::format("{:04o}", st.st_mode & 07777) : "none";
  };
  auto asNobody = [&](const std::string& script) {
    std::string out = dir_ / "nobody.txt";
    std::string cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + script +
                      "' >" + out + " 2>/dev/null";
    (void)std::system(cmd.c_str());
    return ReadFile(out);
  };
  const std::string store = dir_ / "db/leveldb";

  for (mode_t found : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(found == 0 ? "folder made by the daemon" : "folder found at 0777");
    if (found != 0) {
      ASSERT_EQ(::chmod(store.c_str(), found), 0);
    }
    size_t warned = Count("daemon.log", "store folder " + store + " had mode 0777");
    auto d = Serving();
    LockUsers();
    ASSERT_EQ(LockedUsers(), kUsers);
    EXPECT_EQ(Count("daemon.log", "store folder " + store + " had mode 0777"),
              warned + (found != 0 ? 1 : 0))
        << ReadFile(dir_ / "daemon.log");

    EXPECT_EQ(modeOf(store), "0700");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(store)) files.push_back(e.path().string());
    EXPECT_GE(files.size(), 4u);  // CURRENT, LOCK, LOG, MANIFEST, the write-ahead log
    bool sawLog = false;
    for (const std::string& f : files) {
      EXPECT_EQ(modeOf(f), "0600") << f;
      sawLog = sawLog || f.ends_with(".log");
    }
    EXPECT_TRUE(sawLog) << "the write-ahead log, which holds the digests";
    EXPECT_EQ(modeOf(dir_ / "daemon.log"), "0640");

    std::string tries = "ls " + store + " && echo listed; mv " + store + "/CURRENT " + store +
                        "/CURRENT.x && echo renamed; mv " + store + " " + store +
                        ".x && echo moved";
    for (const std::string& f : files) tries += "; cat " + f + " >/dev/null && echo read " + f;
    EXPECT_EQ(asNobody(tries), "");
    // The tries above reach the store: its parent is open to that user.
    EXPECT_EQ(asNobody("test -r " + dir_ / "db" + " && echo reached"), "reached\n");
    Stop(*d);
  }
  // An existing log file is never made wider.
  ASSERT_EQ(::chmod((dir_ / "daemon.log").c_str(), 0600), 0);
  auto d = Serving();
  EXPECT_EQ(modeOf(dir_ / "daemon.log"), "0600");
  Stop(*d);
}

}  // namespace
}  // namespace qv
