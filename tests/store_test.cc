// The lock store across daemon starts: a store held by another daemon, a damaged one and an
// unwritable one, against the built daemon and its real module socket.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/watchdog/watchdog_record.h"
#include "tests/support/daemon.h"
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
  // Until the result goes, the daemon starts through `prefix` (the start of a shell command
  // line that runs the program after it: a namespace, a umask, fewer capabilities).
  struct Through {
    std::string daemon;
    ~Through() { ::setenv("QV_DAEMON", daemon.c_str(), 1); }
  };
  std::unique_ptr<Through> StartThrough(const std::string& name, const std::string& prefix) {
    const char* real = std::getenv("QV_DAEMON");
    EXPECT_NE(real, nullptr);
    auto through = std::make_unique<Through>(Through{real != nullptr ? real : ""});
    WriteFile(dir_ / name, "#!/bin/sh\n" + prefix + " " + through->daemon + " \"$@\"\n");
    ::chmod((dir_ / name).c_str(), 0755);
    ::setenv("QV_DAEMON", (dir_ / name).c_str(), 1);
    return through;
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

// A small tmpfs at `path`, mounted in a mount namespace of its own that a child process holds,
// so that nothing outside the test sees it; it goes with the child. The test reaches it through
// the child's root, the daemon runs inside the namespace (Enter wraps its command).
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, const std::string& options) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
      char c = ok ? '1' : '0';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = '0';
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~SmallFileSystem() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool ok() const { return ok_; }
  // `path` as the namespace sees it.
  std::string Inside(const std::string& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path;
  }
  std::string Enter() const {
    return "nsenter --mount=/proc/" + std::to_string(pid_) + "/ns/mnt --";
  }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The store's file system fills up while the daemon serves: what was recorded stays recorded,
// checks keep their answers, the store is neither moved aside nor repaired, and once space is
// back the daemon records again without a restart.
TEST_F(StoreTest, FullDiskLosesNothingRecordedAndRecordingResumesWhenSpaceIsBack) {
  QV_NEEDS(::geteuid() == 0, "root (to mount a small file system in a private namespace)");
  fs::create_directories(dir_ / "db");
  SmallFileSystem small(dir_ / "db", "size=8m,mode=0700");
  ASSERT_TRUE(small.ok());
  auto through = StartThrough("in-namespace.sh", "exec " + small.Enter());

  auto d = Serving();
  LockUsers();
  // Fill what is left, in small pieces so that the last bytes are taken too.
  {
    std::ofstream filler(small.Inside(dir_ / "db/filler"), std::ios::binary);
    std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), chunk.size())) filler.flush();
  }
  // Failures of new users cannot be written now (past the last page the store's log had
  // begun); the locks in force still refuse.
  constexpr int kLate = 100;
  auto fail = [&](const std::string& user) {
    Request("failed", user, std::vector<std::string>{"h1", "h2", "h3"});
  };
  for (int u = 0; u < kLate; ++u) fail("late" + std::to_string(u));
  EXPECT_EQ(LockedUsers(), kUsers);
  EXPECT_NE(Count("daemon.log", "write filed attempt: "), 0u) << ReadFile(dir_ / "daemon.log");

  fs::remove(small.Inside(dir_ / "db/filler"));
  // The store is reopened within a second of the first write that finds room.
  auto locked = [&](const std::string& user) {
    return Request("check", user).find("QZX_BLOCKED") != std::string::npos;
  };
  const std::string last = "late" + std::to_string(kLate - 1);
  ASSERT_FALSE(locked(last)) << "the disk filled before the last one";
  EXPECT_TRUE(WaitUntil([&] {
    fail(last);
    return locked(last);
  })) << ReadFile(dir_ / "daemon.log");
  EXPECT_EQ(Count("daemon.log", "database write failed, reopening: "), 1u);
  for (int u = 0; u < kLate; ++u) fail("late" + std::to_string(u));
  for (int u = 0; u < kLate; ++u) EXPECT_TRUE(locked("late" + std::to_string(u))) << u;
  Stop(*d);
  // Nothing was moved aside or lost: a new daemon finds every lock.
  EXPECT_EQ(Count("daemon.log", "database failover"), 0u);
  d = Serving();
  EXPECT_EQ(LockedUsers(), kUsers);
  for (int u = 0; u < kLate; ++u) EXPECT_TRUE(locked("late" + std::to_string(u))) << u;
  Stop(*d);
}

TEST_F(StoreTest, UnwritableStoreFolderEndsTheStartAndLeavesTheStore) {
  auto d = Serving();
  LockUsers();
  Stop(*d);
  auto before = Snapshot(dir_ / "db");
  ASSERT_EQ(::chmod((dir_ / "db/leveldb").c_str(), 0555), 0);

  // Root writes anywhere; without the capability that overrides file modes it meets the mode
  // as the daemon would on a read-only file system.
  std::optional<int> status;
  {
    auto through = ::geteuid() == 0 ? StartThrough("unprivileged.sh",
                                                   "exec setpriv --bounding-set "
                                                   "-dac_override,-dac_read_search")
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
  auto through = StartThrough("umask-000.sh", "umask 000; exec");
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
