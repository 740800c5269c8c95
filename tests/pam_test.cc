// The PAM module end to end: Debian's pamtester, with pam_wrapper pointing it at a private
// service directory, drives the module's stack against the built daemon. Nothing here reads or
// writes the machine's own PAM configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <leveldb/db.h>

#include <set>

#include "agent/store/record.h"
#include "agent/wire/fingerprint.h"
#include "tests/support/daemon.h"
#include "tests/support/module_client.h"
#include "tests/support/needs.h"
#include "tests/support/ports.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using testsupport::Daemon;
using testsupport::Env;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using testsupport::WriteKeyFile;

constexpr const char* kKey = "pam-test-key-0123";
constexpr const char* kLocked =
    "[QVN_UL] The account alice has been temporarily locked by Zentrok PAM";

struct PamRun {
  int status = -1;  // pamtester's exit status; 0 authenticated
  std::string output;
};

// The pieces a pamtester run needs; empty when this machine or build cannot run it.
struct Tools {
  std::string module = Env("QV_PAM_MODULE");
  std::string wrapper = Env("QV_PAM_WRAPPER_LIB");
  std::string wrapperModules = Env("QV_PAM_WRAPPER_MODULES");
  std::string pamtester = "/usr/bin/pamtester";
  // A sanitizer runtime that must come first in a program that is not instrumented itself.
  std::string sanitizerRuntime = Env("QV_SANITIZER_RUNTIME");

  std::string Missing() const {
    if (module.empty() || !testsupport::Exists(module)) {
      return "the PAM module, built when libpam0g-dev is present";
    }
    if (wrapper.empty() || !testsupport::Exists(wrapper)) return "libpam-wrapper";
    if (!testsupport::Exists(pamtester)) return "pamtester";
    return "";
  }
};

// A stand-in for a daemon that answers every request on its socket with the same bytes, then
// closes the connection; with an empty reply it holds every connection open without answering.
// Its accept loop runs on a thread it joins when it goes.
class FixedReplyServer {
 public:
  FixedReplyServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "listen on " << path;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedReplyServer() {
    stop_ = true;
    thread_.join();
    for (int conn : held_) ::close(conn);
    ::close(fd_);
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (reply_.empty()) {
        held_.push_back(conn);
        continue;
      }
      char buf[2048];
      if (::read(conn, buf, sizeof buf) > 0) {
        (void)!::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(conn);
    }
  }

  std::string reply_;
  int fd_ = -1;
  std::vector<int> held_;  // owned by the thread until it is joined
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// sshd in the foreground on a private configuration, its log in `logPath`; stopped and
// reaped by Stop or the destructor.
class SshdProcess {
 public:
  SshdProcess(const std::string& binary, const std::string& config, const std::string& logPath,
              std::vector<std::string> env) {
    std::vector<std::string> args = {binary, "-D", "-e", "-f", config};
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~SshdProcess() { Stop(); }
  SshdProcess(const SshdProcess&) = delete;
  SshdProcess& operator=(const SshdProcess&) = delete;
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class PamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = tools_.Missing();
    QV_NEEDS(missing.empty(), missing);
    WriteKeyFile(dir_ / "key", std::string(kKey) + "\n");
    std::filesystem::create_directory(dir_ / "services");
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->Signal(SIGTERM);
      EXPECT_EQ(daemon_->WaitExit(), 0);
    }
  }

  void StartDaemon(const std::string& extra = "") {
    WriteFile(dir_ / "qzx.ini", Config(extra));
    Launch();
  }
  // The daemon on the qzx.ini (and drop-ins) already written.
  void Launch() {
    daemon_ = std::make_unique<Daemon>(testsupport::LocalOptions(dir_));
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Starting quorvane-pam") != std::string::npos; }))
        << daemon_->Stderr();
  }
  std::string Config(const std::string& extra = "") {
    return testsupport::LocalConfig(dir_, "USER_LOCK_ATTEMPTS = 3\n" + extra);
  }
  std::string Log() { return ReadFile(dir_ / "daemon.log"); }

  // The attempt texts the store holds for `user`, read from a copy of the running daemon's
  // store (it holds the store's lock; its writes have reached the files).
  std::set<std::string> Recorded(const std::string& user) {
    namespace fs = std::filesystem;
    const fs::path copy = dir_ / "db-copy";
    fs::remove_all(copy);
    fs::copy(fs::path(dir_ / "db") / "leveldb", copy, fs::copy_options::recursive);
    fs::remove(copy / "LOCK");
    leveldb::DB* raw = nullptr;
    leveldb::Options options;
    std::set<std::string> texts;
    if (!leveldb::DB::Open(options, copy.string(), &raw).ok()) return texts;
    std::unique_ptr<leveldb::DB> db(raw);
    std::string value;
    agent::Record r;
    if (db->Get(leveldb::ReadOptions(), agent::UserKey(user), &value).ok() && r.Unmarshal(value) &&
        r.Attempts) {
      for (const auto& [text, at] : *r.Attempts) texts.insert(text);
    }
    return texts;
  }
  // Requests of one type the daemon received, from its debug traffic lines.
  size_t Received(const std::string& type) {
    std::string log = Log(), needle = "{\\\"type\\\":\\\"" + type + "\\\"";
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  std::string Check(const std::string& user, const std::string& host) {
    return testsupport::Exchange(
               dir_ / "mod.sock",
               testsupport::SignedRequest(testsupport::MakeRequest("check", user, host), kKey))
        .value_or("<no reply>");
  }

  // A service file: `preauth` under `preauthControl`, `middle` lines, the password check, then
  // `authfail` and `authsucc` as in the stack administrators use. pam_matrix checks the typed
  // password but wipes the token it read, so pam_set_items puts it back (from PAM_AUTHTOK in the
  // environment) as pam_unix would have left it.
  void Service(const std::string& name, const std::string& options,
               const std::string& preauthControl = "requisite", const std::string& middle = "") {
    const std::string& m = tools_.module;
    WriteService(name, "auth " + preauthControl + " " + m + " preauth " + options + "\n" + middle +
                           PasswordCheck() + "auth [default=die] " + m + " authfail " + options +
                           "\n" + "auth sufficient " + m + " authsucc " + options + "\n");
  }
  // pam_matrix, then pam_set_items on its failure path: the jump over one line of the stacks
  // administrators write becomes a jump over two here.
  std::string PasswordCheck() {
    return "auth [success=2 default=bad] " + tools_.wrapperModules +
           "/pam_matrix.so passdb=" + dir_ / "passdb" + "\n" + "auth optional " +
           tools_.wrapperModules + "/pam_set_items.so\n";
  }
  // The service file, and alice's password "secret" for the service.
  void WriteService(const std::string& name, const std::string& content) {
    WriteFile(dir_ / "services/" + name, content);
    WriteFile(dir_ / "passdb", ReadFile(dir_ / "passdb") + "alice:secret:" + name + "\n");
  }
  std::string DaemonOptions() { return "config=" + dir_ / "qzx.ini"; }

  // pamtester authenticates `user` from `rhost` with `password` typed at the prompt.
  PamRun Login(const std::string& service, const std::string& user, const std::string& password,
               const std::string& rhost) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "PAM_WRAPPER=1",
                                    "PAM_WRAPPER_SERVICE_DIR=" + dir_ / "services",
                                    "PAM_AUTHTOK=" + password, "TMPDIR=" + dir_.path()};
    std::string preload = tools_.wrapper;
    if (!tools_.sanitizerRuntime.empty()) {
      // pamtester is not instrumented: the runtime the instrumented module needs comes first.
      preload = tools_.sanitizerRuntime + ":" + preload;
      env.push_back("PAM_WRAPPER_DISABLE_DEEPBIND=1");
      env.push_back("ASAN_OPTIONS=detect_leaks=1:abort_on_error=1");
      env.push_back("UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1");
      env.push_back("TSAN_OPTIONS=" + Env("TSAN_OPTIONS"));
    }
    env.push_back("LD_PRELOAD=" + preload);
    std::vector<std::string> args = {tools_.pamtester, "-v", "-I",          "rhost=" + rhost,
                                     service,          user, "authenticate"};
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    std::string line = password + "\n";
    (void)!::write(in[1], line.data(), line.size());
    ::close(in[1]);
    PamRun r;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, n);
    ::close(out[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
  }

  Tools tools_;
  TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(PamTest, GoodPasswordPassesAndThreeDistinctWrongOnesLock) {
  StartDaemon();
  Service("qvtest", DaemonOptions());
  PamRun ok = Login("qvtest", "alice", "secret", "192.0.2.10");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(Received("success"), 1u) << Log();

  // From another address (the first one is now exempt through the autowhitelist).
  for (const char* password : {"wrong1", "wrong2", "wrong3"}) {
    PamRun r = Login("qvtest", "alice", password, "198.51.100.7");
    EXPECT_NE(r.status, 0) << password << ": " << r.output;
  }
  EXPECT_EQ(Received("failed"), 3u);
  // Each failure is recorded under the keyed fingerprint the FTP path uses for the same
  // account and password, and neither the password nor its fingerprint reaches the log.
  std::string log = Log();
  std::set<std::string> want;
  for (const char* password : {"wrong1", "wrong2", "wrong3"}) {
    want.insert(agent::hmacFingerprint(kKey, "alice", password));
    EXPECT_EQ(log.find(password), std::string::npos);
    EXPECT_EQ(log.find(agent::hmacFingerprint(kKey, "alice", password)), std::string::npos);
  }
  EXPECT_EQ(Recorded("alice"), want);

  // Locked: the daemon's message, refused with the right password, which is never checked.
  PamRun locked = Login("qvtest", "alice", "secret", "198.51.100.7");
  EXPECT_NE(locked.status, 0) << locked.output;
  EXPECT_NE(locked.output.find(std::string(kLocked) + "(198.51.100.7)"), std::string::npos)
      << locked.output;
  EXPECT_EQ(Received("failed"), 3u);
  EXPECT_EQ(Received("success"), 1u);
  EXPECT_NE(Check("alice", "198.51.100.7").find("QZX_BLOCKED"), std::string::npos);
}

TEST_F(PamTest, SuccessAfterARefusedCheckIsNotReported) {
  StartDaemon();
  for (const char* h : {"h1", "h2", "h3"}) {
    testsupport::Exchange(
        dir_ / "mod.sock",
        testsupport::SignedRequest(
            testsupport::MakeRequest("failed", "alice", "203.0.113.5", {{h}}), kKey));
  }
  // A stack that goes on after a refusal: the password passes, but no success may reach the
  // daemon, which would clear the lock and grant the autowhitelist.
  Service("qvopt", DaemonOptions(), "optional");
  PamRun r = Login("qvopt", "alice", "secret", "203.0.113.5");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(kLocked), std::string::npos) << r.output;
  EXPECT_EQ(Received("success"), 0u) << Log();
  EXPECT_NE(Check("alice", "203.0.113.5").find("QZX_BLOCKED"), std::string::npos);
}

TEST_F(PamTest, OutcomeReachesTheDaemonAfterItClosedTheKeptConnection) {
  // The daemon drops an idle connection after one second; the log-in takes longer between the
  // check and the outcome (pam_exec runs a slow step there).
  StartDaemon("module_in_timeout = 1\n");
  const std::string slow = "auth optional pam_exec.so quiet /bin/sleep 1.5\n";
  Service("qvslow", DaemonOptions(), "requisite", slow);
  PamRun bad = Login("qvslow", "alice", "wrong1", "192.0.2.20");
  EXPECT_NE(bad.status, 0) << bad.output;
  EXPECT_EQ(Recorded("alice"), std::set{agent::hmacFingerprint(kKey, "alice", "wrong1")});
  PamRun ok = Login("qvslow", "alice", "secret", "192.0.2.20");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(Received("success"), 1u) << Log();
  EXPECT_EQ(Log().find("Incorrect signature"), std::string::npos);
}

// The block the manual page gives for common-auth: a success skips pam_deny and goes on to the
// lines after the block, a failure ends the stack.
TEST_F(PamTest, CommonAuthBlockGoesOnToTheLinesAfterIt) {
  StartDaemon();
  const std::string& m = tools_.module;
  const std::string opts = DaemonOptions();
  WriteService("qvcommon", "auth requisite " + m + " preauth " + opts + "\n" + PasswordCheck() +
                               "auth [default=die] " + m + " authfail " + opts + "\n" +
                               "auth [success=1 default=ignore] " + m + " authsucc " + opts + "\n" +
                               "auth requisite pam_deny.so\n" + "auth required pam_permit.so\n" +
                               "auth optional pam_exec.so quiet /usr/bin/touch " + dir_ / "after" +
                               "\n");
  PamRun bad = Login("qvcommon", "alice", "wrong1", "192.0.2.50");
  EXPECT_NE(bad.status, 0) << bad.output;
  EXPECT_FALSE(testsupport::Exists(dir_ / "after"));
  EXPECT_EQ(Received("failed"), 1u);
  PamRun ok = Login("qvcommon", "alice", "secret", "192.0.2.50");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_TRUE(testsupport::Exists(dir_ / "after"));
  EXPECT_EQ(Received("success"), 1u);
}

// The module client reports a password under the same fingerprint, so the daemon counts the
// password once whichever of the two reported it.
TEST_F(PamTest, ClientReportsAPasswordUnderTheModulesFingerprint) {
  const std::string cli = Env("QV_CLI");
  QV_NEEDS(!cli.empty(), "the module client quorvane-pam-cli, built with the daemon");
  StartDaemon();
  Service("qvtest", DaemonOptions());
  EXPECT_NE(Login("qvtest", "alice", "wrong1", "192.0.2.40").status, 0);
  std::string cmd = "'" + cli + "' -f '" + dir_ / "qzx.ini" + "' failed alice 192.0.2.40 wrong1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(WaitUntil([&] { return Received("failed") == 2; }));
  // Two reports, one attempt.
  EXPECT_EQ(Recorded("alice"), std::set{agent::hmacFingerprint(kKey, "alice", "wrong1")});
}

// The README's test step: pamtester sets no remote host, so its successful log-in exempts alice
// at 127.0.0.1 from every lock; `unlock --autowhitelist` takes that back, and failures from
// there lock her again.
TEST_F(PamTest, ATestLogInsAutowhitelistIsTakenBackWithTheClient) {
  const std::string cli = Env("QV_CLI");
  QV_NEEDS(!cli.empty(), "the module client quorvane-pam-cli, built with the daemon");
  StartDaemon();
  Service("qvtest", DaemonOptions());
  ASSERT_EQ(Login("qvtest", "alice", "secret", "").status, 0);
  auto lockedHere = [&] { return Check("alice", "127.0.0.1").find("QZX_BLOCKED"); };
  for (const char* password : {"wrong1", "wrong2", "wrong3"}) {
    EXPECT_NE(Login("qvtest", "alice", password, "").status, 0) << password;
  }
  EXPECT_EQ(lockedHere(), std::string::npos) << "exempt while autowhitelisted";

  const std::string unlock = "'" + cli + "' -f '" + dir_ / "qzx.ini" +
                             "' unlock --autowhitelist --user alice --ip 127.0.0.1 >/dev/null";
  EXPECT_EQ(std::system(unlock.c_str()), 0);
  EXPECT_NE(lockedHere(), std::string::npos) << "the failures made meanwhile count";
  EXPECT_NE(Login("qvtest", "alice", "secret", "").status, 0);
}

// The socket and the key set only in a drop-in, where the README has administrators put local
// settings: the module reads the drop-ins as the daemon does, so it asks the daemon's socket and
// signs with its key. A module that did not would refuse the right password under fail=closed,
// and let every log-in go on unchecked under fail=open.
TEST_F(PamTest, SocketAndKeySetOnlyInADropIn) {
  std::string main;
  std::istringstream lines(Config());
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("socket ") && !line.starts_with("shared_key_file ")) main += line + "\n";
  }
  WriteFile(dir_ / "qzx.ini", main);
  std::filesystem::create_directory(dir_ / "qzx.ini.d");
  const std::string key = "drop-in-key-4567";
  WriteKeyFile(dir_ / "local-key", key + "\n");
  WriteFile(dir_ / "qzx.ini.d/50-local.ini",
            "socket = " + dir_ / "local.sock" + "\nshared_key_file = " + dir_ / "local-key" + "\n");
  Launch();
  Service("qvdrop", DaemonOptions() + " fail=closed");
  PamRun ok = Login("qvdrop", "alice", "secret", "192.0.2.60");
  EXPECT_EQ(ok.status, 0) << ok.output;
  EXPECT_EQ(Received("success"), 1u) << Log();
  for (const char* password : {"wrong1", "wrong2", "wrong3"}) {
    EXPECT_NE(Login("qvdrop", "alice", password, "198.51.100.60").status, 0) << password;
  }
  std::set<std::string> want;
  for (const char* password : {"wrong1", "wrong2", "wrong3"}) {
    want.insert(agent::hmacFingerprint(key, "alice", password));
  }
  EXPECT_EQ(Recorded("alice"), want);
  PamRun locked = Login("qvdrop", "alice", "secret", "198.51.100.60");
  EXPECT_NE(locked.status, 0) << locked.output;
  EXPECT_NE(locked.output.find(kLocked), std::string::npos) << locked.output;
}

// What the module does when it cannot get a decision: the daemon's configuration or one of its
// drop-ins cannot be read (the drop-in may have moved the socket or the key), the daemon is
// down, the key cannot be read, the daemon does not accept the module's signature (and so never
// answers), it answers with an internal error, a cut-off reply or a code the module does not
// know, or it does not answer within the module's time-out.
TEST_F(PamTest, UndecidedLogInFollowsTheFailMode) {
  StartDaemon();
  // Configurations whose main file alone would do, next to drop-ins that cannot be read.
  namespace fs = std::filesystem;
  for (const char* name : {"bad-syntax", "not-a-file"}) {
    WriteFile(dir_ / name + ".ini", Config());
    fs::create_directory(dir_ / name + ".ini.d");
  }
  WriteFile(dir_ / "bad-syntax.ini.d/50-local.ini", "socket\n");
  fs::create_directory(dir_ / "not-a-file.ini.d/50-local.ini");
  auto config = [&](const std::string& name) { return "config=" + dir_ / name + ".ini"; };
  WriteKeyFile(dir_ / "other-key", "not-the-daemons-key\n");
  FixedReplyServer failing(dir_ / "failing.sock",
                           R"({"action":"QZX_FAILURE","message":"Internal error"})");
  FixedReplyServer garbled(dir_ / "garbled.sock", "{\"action\":");
  FixedReplyServer unknown(dir_ / "unknown.sock", R"({"action":"QZX_MAYBE","message":""})");
  FixedReplyServer silent(dir_ / "silent.sock", "");
  const std::string silentOpts = "socket=" + dir_ / "silent.sock" + " timeout=300";
  const std::string live = "socket=" + dir_ / "mod.sock";
  const std::string down = "socket=" + dir_ / "nobody.sock";
  const std::string key = " keyfile=" + dir_ / "key";
  struct Case {
    std::string name, options, password;
    bool passes;
  } cases[] = {
      {"bad-drop-in-open", config("bad-syntax"), "secret", true},
      {"bad-drop-in-closed", config("bad-syntax") + " fail=closed", "secret", false},
      {"drop-in-not-a-file-closed", config("not-a-file") + " fail=closed", "secret", false},
      {"no-config-closed", config("missing") + " fail=closed", "secret", false},
      {"down-default-open", down + key, "secret", true},
      {"down-open", down + key + " fail=open", "secret", true},
      {"down-open-wrong-password", down + key + " fail=open", "wrong", false},
      {"down-closed", down + key + " fail=closed", "secret", false},
      {"no-key-open", live + " keyfile=" + dir_ / "missing", "secret", true},
      {"no-key-closed", live + " keyfile=" + dir_ / "missing" + " fail=closed", "secret", false},
      {"wrong-key-closed", live + " keyfile=" + dir_ / "other-key" + " fail=closed", "secret",
       false},
      {"failure-open", "socket=" + dir_ / "failing.sock" + key, "secret", true},
      {"failure-closed", "socket=" + dir_ / "failing.sock" + key + " fail=closed", "secret", false},
      {"garbled-closed", "socket=" + dir_ / "garbled.sock" + key + " fail=closed", "secret", false},
      {"unknown-closed", "socket=" + dir_ / "unknown.sock" + key + " fail=closed", "secret", false},
      {"silent-open", silentOpts + key, "secret", true},
      {"silent-closed", silentOpts + key + " fail=closed", "secret", false},
      {"live-closed", live + key + " fail=closed", "secret", true},
      // A FIFO key or configuration is refused at once, not waited on past the time-out.
      {"fifo-key-closed", live + " keyfile=" + dir_ / "fifo" + " fail=closed", "secret", false},
      {"fifo-config-open", "config=" + dir_ / "fifo", "secret", true},
  };
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const Case& c : cases) {
    Service("qv-" + c.name, c.options);
    PamRun r = Login("qv-" + c.name, "alice", c.password, "192.0.2.30");
    EXPECT_EQ(r.status == 0, c.passes) << c.name << ": " << r.output;
  }
  // Only the live, correctly keyed log-in was recorded.
  EXPECT_EQ(Received("success"), 1u);
}

// An outcome signs with the key its own line names: the key preauth read serves only a line with
// the same options.
TEST_F(PamTest, OutcomeLineWithAnotherKeyFileSignsWithThatKey) {
  StartDaemon();
  WriteKeyFile(dir_ / "other-key", "not-the-daemons-key\n");
  const std::string& m = tools_.module;
  const std::string good = "socket=" + dir_ / "mod.sock" + " keyfile=" + dir_ / "key";
  const std::string other = "socket=" + dir_ / "mod.sock" + " keyfile=" + dir_ / "other-key";
  WriteService("qvkeys", "auth requisite " + m + " preauth " + good + "\n" + PasswordCheck() +
                             "auth [default=die] " + m + " authfail " + other + "\n" +
                             "auth sufficient " + m + " authsucc " + good + "\n");
  PamRun r = Login("qvkeys", "alice", "wrong1", "192.0.2.40");
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_EQ(Recorded("alice"), std::set<std::string>{}) << Log();
  EXPECT_NE(Log().find("Incorrect signature"), std::string::npos) << Log();
}

// A password step that keeps no token (pam_matrix alone leaves no PAM_AUTHTOK): each failure is
// its own attempt, so the same wrong password typed three times locks the user, and nothing the
// user typed, nor the empty password, is what the store records.
TEST_F(PamTest, FailuresOfAStackThatKeepsNoTokenEachCount) {
  StartDaemon();
  const std::string& m = tools_.module;
  const std::string opts = DaemonOptions();
  WriteService("qvnotoken", "auth requisite " + m + " preauth " + opts + "\n" +
                                "auth [success=1 default=bad] " + tools_.wrapperModules +
                                "/pam_matrix.so passdb=" + dir_ / "passdb" + "\n" +
                                "auth [default=die] " + m + " authfail " + opts + "\n" +
                                "auth sufficient " + m + " authsucc " + opts + "\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(Login("qvnotoken", "alice", "wrong", "198.51.100.70").status, 0);
  }
  std::set<std::string> recorded = Recorded("alice");
  EXPECT_EQ(recorded.size(), 3u);
  for (const std::string& text : recorded) {
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_NE(text, agent::hmacFingerprint(kKey, "alice", "wrong"));
    EXPECT_NE(text, agent::hmacFingerprint(kKey, "alice", ""));
  }
  PamRun locked = Login("qvnotoken", "alice", "secret", "198.51.100.70");
  EXPECT_NE(locked.status, 0) << locked.output;
  EXPECT_NE(locked.output.find(kLocked), std::string::npos) << locked.output;
}

// A real sshd on a loopback port, with UsePAM and the four-line stack in its private service
// directory, logged into with sshpass: the same stack guards a real SSH log-in, including the
// credentials step sshd runs after the password.
TEST_F(PamTest, SshdLogInsGoThroughTheStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "SKIP: sshd is not instrumented; the release build runs this test";
#endif
  const std::string sshd = "/usr/sbin/sshd", testpass = Env("QV_PAM_TESTPASS");
  QV_NEEDS(testsupport::Exists(sshd) && testsupport::Exists("/usr/bin/sshpass"),
           "openssh-server and sshpass");
  QV_NEEDS(!testpass.empty() && testsupport::Exists(testpass), "the tests' password module");
  QV_NEEDS(::geteuid() == 0, "root (sshd runs its PAM steps as root)");
  // sshd logs in root only here (the tests may not add accounts to the machine), and root is
  // never locked as a user: the pair lock refuses it.
  StartDaemon("USER_IP_LOCK_ATTEMPTS = 3\n");
  const std::string& m = tools_.module;
  const std::string opts = DaemonOptions();
  WriteFile(dir_ / "services/sshd",
            "auth requisite " + m + " preauth " + opts + "\n" + "auth [success=1 default=bad] " +
                testpass + " password=right-pw\n" + "auth [default=die] " + m + " authfail " +
                opts + "\n" + "auth sufficient " + m + " authsucc " + opts + "\n" +
                "account required pam_permit.so\n" + "session required pam_permit.so\n");
  // sshd needs its privilege separation directory, which its unit would create.
  const bool madeRunDir = std::filesystem::create_directory("/run/sshd");
  const int port = testsupport::FreePort();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f '" + dir_ / "hostkey" + "'").c_str()),
            0);
  WriteFile(dir_ / "sshd_config",
            "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " + dir_ / "hostkey" +
                "\nPidFile " + dir_ / "sshd.pid" +
                "\nUsePAM yes\nKbdInteractiveAuthentication yes\nPasswordAuthentication no\n"
                "PermitRootLogin yes\nAuthorizedKeysFile none\n");
  SshdProcess server(
      sshd, dir_ / "sshd_config", dir_ / "sshd.txt",
      {"PATH=/usr/bin:/bin", "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + dir_ / "services",
       "LD_PRELOAD=" + tools_.wrapper});
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(dir_ / "sshd.txt").find("Server listening") != std::string::npos;
  })) << ReadFile(dir_ / "sshd.txt");

  // ssh from a chosen loopback address, so that each address is its own client.
  auto ssh = [&](const std::string& from, const std::string& password) {
    std::string cmd = "timeout 20 sshpass -p '" + password + "' ssh -b " + from + " -p " +
                      std::to_string(port) +
                      " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                      " -o LogLevel=ERROR -o PreferredAuthentications=keyboard-interactive"
                      " -o NumberOfPasswordPrompts=1 root@127.0.0.1 echo logged-in 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int st = p != nullptr ? ::pclose(p) : -1;
    return std::pair{WIFEXITED(st) && WEXITSTATUS(st) == 0, out};
  };
  auto [ok, okOut] = ssh("127.0.0.2", "right-pw");
  EXPECT_TRUE(ok) << okOut << ReadFile(dir_ / "sshd.txt");
  EXPECT_NE(okOut.find("logged-in"), std::string::npos);
  EXPECT_EQ(Received("success"), 1u) << Log();

  for (const char* password : {"wrong-1", "wrong-2", "wrong-3"}) {
    EXPECT_FALSE(ssh("127.0.0.3", password).first) << password;
  }
  EXPECT_EQ(Received("failed"), 3u);
  std::set<std::string> want;
  for (const char* password : {"wrong-1", "wrong-2", "wrong-3"}) {
    want.insert(agent::hmacFingerprint(kKey, "root", password));
  }
  EXPECT_EQ(Recorded("root"), want);
  // Locked: the right password is refused and the failure count does not move.
  auto [locked, lockedOut] = ssh("127.0.0.3", "right-pw");
  EXPECT_FALSE(locked) << lockedOut;
  EXPECT_EQ(Received("failed"), 3u);
  EXPECT_EQ(Received("success"), 1u);
  EXPECT_NE(Check("root", "127.0.0.3").find("QZX_BLOCKED"), std::string::npos);
  server.Stop();
  if (madeRunDir) std::filesystem::remove("/run/sshd");
}

TEST_F(PamTest, ModuleNeedsOnlyPamCryptoAndTheRuntimeAndExportsOnlyItsEntryPoints) {
  if (!tools_.sanitizerRuntime.empty()) GTEST_SKIP() << "SKIP: sanitizer builds add their runtime";
  auto shell = [](const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p != nullptr) ::pclose(p);
    return out;
  };
  std::string needed = shell("readelf -d '" + tools_.module +
                             "' | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p' | sort");
  EXPECT_EQ(needed, "libc.so.6\nlibcrypto.so.3\nlibgcc_s.so.1\nlibpam.so.0\nlibstdc++.so.6\n");
  std::string exported = shell("nm -D --defined-only '" + tools_.module + "' | awk '{print $3}'");
  EXPECT_EQ(exported, "pam_sm_authenticate\npam_sm_setcred\n");
  // Never unloaded, so a host that runs pam_start and pam_end for every log-in does not lose
  // what each load set up.
  EXPECT_NE(shell("readelf -d '" + tools_.module + "'").find("NODELETE"), std::string::npos);
}

}  // namespace
}  // namespace qv
