// The installation as an administrator gets it: the staged `cmake --install` layout, the
// systemd units, the example configuration and its manual page, the logrotate configuration,
// the fleet's example NATS cluster started from its shipped files, and (tests named Package*, run
// by the "package" ctest) the .deb and .rpm built from the same install rules, with the daemon
// started from the unpacked .deb.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/config.h"
#include "platform/ini/ini.h"
#include "platform/nats/nats.h"
#include "qv/build_config.h"
#include "tests/support/daemon.h"
#include "tests/support/nats_cluster.h"
#include "tests/support/needs.h"

namespace qv::agent {

void PrintTo(const LockConfig& c, std::ostream* os) {
  *os << "{Timeout=" << c.Timeout << " Attempts=" << c.Attempts << " Period=" << c.Period
      << " WhitelistFileName=" << c.WhitelistFileName << "}";
}

void PrintTo(const Config& c, std::ostream* os) {
  *os << "{log=" << c.LogFilename << " sentry=" << c.Sentry << " db=" << c.Database
      << " socket=" << c.Socket << " ns=" << c.ResolvConf << " key=" << c.SharedKey
      << " send_stats=" << c.SendStats << "/" << c.SendStatsSuccessfulAggTime << "/"
      << c.SendStatsUnsuccessfulAggTime << " rbl=";
  for (const auto& z : c.RBL) *os << z << ",";
  *os << " rbl_timeout=" << c.RBLTimeout << " ttl=" << c.RBLCacheTTL << " size=" << c.RBLCacheSize
      << " user=";
  PrintTo(c.UserLock, os);
  *os << " ip=";
  PrintTo(c.IPLock, os);
  *os << " userip=";
  PrintTo(c.UserIPLock, os);
  *os << " autowhitelist=" << c.UserIPLock.AutowhitelistTimeout
      << " module_in=" << c.ModuleInTimeout << " ftp_in=" << c.CPanelFtpAuthInSocket << "/"
      << c.CPanelFtpAuthInTimeout << " ftp_out=" << c.CPanelFtpAuthOutSocket << "/"
      << c.CPanelFtpAuthOutTimeout << " idle=" << c.IdleTimeout
      << " watchdog=" << c.FailureWatchdogEnabled << "/" << c.FailureWatchdogLimit << "/"
      << c.FailureWatchdogPeriod << " ipv6_prefix=" << c.IPLockIPv6Prefix
      << " refusal_is_listing=" << c.RBLRefusalIsListing << " max_conn=" << c.MaxConnections
      << " admin=" << c.AdminSocket << " metrics=" << c.MetricsListen
      << " policy=" << c.DovecotPolicyListen << "/" << c.DovecotPolicyKeyFile << "}";
}

}  // namespace qv::agent

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::Config;
using agent::ConfigExample;
using agent::ConfigKey;
using agent::ConfigKeys;
using agent::ConfigLoad;
using agent::ConfigProblem;
using testsupport::Daemon;
using testsupport::DaemonOptions;
using testsupport::Env;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;

struct RunResult {
  int status = -1;  // the exit status; -1 when the command did not exit normally
  std::string output;
};

// Runs `cmd` through the shell with standard error joined to standard output.
RunResult Shell(const std::string& cmd) {
  RunResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

bool HaveTool(const std::string& name) { return Shell("command -v " + name).status == 0; }

std::string Relative(const std::string& absolute) { return absolute.substr(1); }

// Regular files (and symbolic links) under `root`, relative to it.
std::set<std::string> FilesUnder(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory() || e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// What the install rules lay out with the prefix /usr.
std::set<std::string> ExpectedFiles() {
  const std::string units = Relative(Env("QV_SYSTEMD_UNIT_DIR"));
  std::set<std::string> files = {
      Relative(std::string(build::kConfigFile)),
      "etc/logrotate.d/quorvane-pam",
      units + "/quorvane-pam.service",
      units + "/quorvane-pam.socket",
      units + "/quorvane-pam-admin.socket",
      "usr/bin/quorvane-pam-cli",
      "usr/sbin/quorvane-pam",
      "usr/share/bash-completion/completions/quorvane-pam-cli",
      "usr/share/doc/quorvane-pam/changelog.Debian.gz",
      "usr/share/doc/quorvane-pam/copyright",
      "usr/share/doc/quorvane-pam/examples/qzx.ini",
      "usr/share/doc/quorvane-pam/examples/95-quorvane-policy.conf",
      "usr/share/doc/quorvane-pam/examples/quorvane-pam-alerts.yml",
      "usr/share/doc/quorvane-pam/examples/quorvane-pam-dashboard.json",
      "usr/share/doc/quorvane-pam/examples/fleet/accounts.conf",
      "usr/share/doc/quorvane-pam/examples/fleet/fleet-stream.py",
      "usr/share/doc/quorvane-pam/examples/fleet/nats-server.conf",
      "usr/share/lintian/overrides/quorvane-pam",
      "usr/share/man/man1/quorvane-pam-cli.1.gz",
      "usr/share/man/man8/quorvane-pam.8.gz",
  };
  // The PAM module and its manual page, when this build has the module.
  if (const std::string pamDir = Env("QV_PAM_MODULE_DIR"); !pamDir.empty()) {
    files.insert("usr/" + pamDir + "/pam_quorvane.so");
    files.insert("usr/share/man/man8/pam_quorvane.8.gz");
  }
  return files;
}
constexpr const char* kRuntimeDir = "opt/qzx_pam_zentrok";

unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The values of every `key=` line of a unit file, in order.
std::vector<std::string> UnitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> out;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + "=")) out.push_back(line.substr(key.size() + 1));
  }
  return out;
}

// /var/run is the legacy name of /run; the units use the latter.
std::string RunDir(std::string path) {
  if (path.starts_with("/var/run/")) path.erase(0, 4);
  return path;
}

// The configuration an empty file gives.
Config Defaults(const TempDir& dir) {
  WriteFile(dir / "empty.ini", "");
  auto c = ConfigLoad(dir / "empty.ini");
  EXPECT_TRUE(c.has_value());
  return c.value_or(Config{});
}

// The example configuration with every key's "#" removed.
std::string Uncommented(const std::string& ini, std::vector<std::string>* keys) {
  static const std::regex kKeyLine(R"(^#([A-Za-z0-9_]+) =( (.*))?$)");
  std::ostringstream out;
  std::istringstream in(ini);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kKeyLine)) {
      keys->push_back(m[1]);
      out << line.substr(1) << "\n";
    }
  }
  return out.str();
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Daemon options that keep every path and outside endpoint inside `dir`, and a configuration
// made of `base` (for example an installed qzx.ini) with the paths overridden.
DaemonOptions LocalDaemon(const TempDir& dir, const std::string& base) {
  WriteFile(dir / "key", "0123456789abcdef\n");
  WriteFile(dir / "qzx.ini", base + "\nsocket = " + dir / "mod.sock" +
                                 "\ncpanel_ftp_auth_in_socket = " + dir / "ftp.sock" +
                                 "\nmod_db_path = " + dir / "db" + "\nshared_key_file = " +
                                 dir / "key" + "\nwhitelisted_users_path = " + dir / "users.txt" +
                                 "\nlog = " + dir / "quorvane-pam.log" +
                                 "\nsentry = off\nsend_stats = off\nRBL_timeout = 0\n");
  DaemonOptions o;
  o.args = {"-f", dir / "qzx.ini"};
  o.stderrPath = dir / "stderr.txt";
  o.endpoints = {
      {"systemd-dir", dir / "no-systemd"},        {"watchdog-file", dir / "watch"},
      {"syslog-socket", dir / "no-syslog"},       {"vexd-socket", dir / "no-vexd"},
      {"identity-file", dir / "no-identity"},     {"own-ip-url", "https://127.0.0.1:1/"},
      {"sentry-dsn", "http://key@127.0.0.1:1/1"}, {"agent-command", "/bin/false"},
  };
  return o;
}

bool LogHas(const TempDir& dir, const std::string& log, const std::string& text, int times = 1) {
  return WaitUntil([&] {
    std::string content = ReadFile(dir / log);
    int n = 0;
    for (size_t p = content.find(text); p != std::string::npos; p = content.find(text, p + 1)) ++n;
    return n >= times;
  });
}

// ---- the staged installation ----

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stage_ = new TempDir();
    install_ = new RunResult(Shell("DESTDIR=" + stage_->path() + " '" + Env("QV_CMAKE") +
                                   "' --install '" + Env("QV_BINARY_DIR") + "' --prefix /usr"));
  }
  static void TearDownTestSuite() {
    delete install_;
    delete stage_;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }
  static std::string Staged(const std::string& relative) { return *stage_ / relative; }
  static std::string UnitPath(const std::string& name) {
    return Staged(Relative(Env("QV_SYSTEMD_UNIT_DIR")) + "/" + name);
  }

  static TempDir* stage_;
  static RunResult* install_;
};
TempDir* InstallTest::stage_ = nullptr;
RunResult* InstallTest::install_ = nullptr;

TEST_F(InstallTest, LaysOutTheFiles) {
  EXPECT_EQ(FilesUnder(stage_->path()), ExpectedFiles());
  EXPECT_TRUE(fs::is_directory(Staged(kRuntimeDir)));

  EXPECT_EQ(Mode(Staged("usr/sbin/quorvane-pam")), 0755u);
  EXPECT_EQ(Mode(Staged("usr/bin/quorvane-pam-cli")), 0755u);
  if (const std::string pamDir = Env("QV_PAM_MODULE_DIR"); !pamDir.empty()) {
    EXPECT_EQ(Mode(Staged("usr/" + pamDir + "/pam_quorvane.so")), 0644u);
  }
  EXPECT_EQ(Mode(Staged(Relative(std::string(build::kConfigFile)))), 0644u);
  EXPECT_EQ(Mode(Staged("etc/logrotate.d/quorvane-pam")), 0644u);
  // The file in /etc is the release-independent short one; the full example is documentation.
  EXPECT_EQ(ReadFile(Staged(Relative(std::string(build::kConfigFile)))),
            ReadFile(Env("QV_SOURCE_DIR") + "/packaging/qzx-etc.ini"));
  EXPECT_EQ(ReadFile(Staged("usr/share/doc/quorvane-pam/examples/qzx.ini")),
            ReadFile(Env("QV_BINARY_DIR") + "/packaging/qzx.ini"));
}

TEST_F(InstallTest, ServiceRunsTheInstalledDaemonWithTheInstalledConfiguration) {
  std::string service = ReadFile(UnitPath("quorvane-pam.service"));
  EXPECT_EQ(
      UnitValues(service, "ExecStart"),
      std::vector<std::string>{"/usr/sbin/quorvane-pam -f " + std::string(build::kConfigFile)});
  EXPECT_FALSE(std::regex_search(service, std::regex("@[A-Z_]+@"))) << service;
}

// `systemctl reload` as the installed unit runs it, against a running daemon: a drop-in the
// daemon would not start on is refused with its problem and the running configuration keeps
// refusing a locked user; a change with warnings only is reloaded.
TEST_F(InstallTest, ReloadRefusesAConfigurationTheDaemonWouldNotStartOn) {
  const std::string daemon = "/usr/sbin/quorvane-pam";
  const std::string config(build::kConfigFile);
  std::string service = ReadFile(UnitPath("quorvane-pam.service"));
  std::vector<std::string> reload = UnitValues(service, "ExecReload");
  ASSERT_EQ(reload.size(), 1u) << service;
  std::string line = reload[0];
  // The same daemon and file as ExecStart, given to the shell as its arguments.
  const std::string args = " " + daemon + " " + config;
  ASSERT_TRUE(line.ends_with(args)) << line;
  line.replace(line.size() - args.size(), args.size(),
               " '" + Staged("usr/sbin/quorvane-pam") + "' '%CONFIG%'");
  // systemd's escapes; the line's quoting is otherwise the shell's.
  for (auto [from, to] : {std::pair{"$$", "$"}, std::pair{"%%", "%"}}) {
    for (size_t at = 0; (at = line.find(from, at)) != std::string::npos; at += 1) {
      line.replace(at, 2, to);
    }
  }

  TempDir dir;
  Daemon d(LocalDaemon(dir, "USER_LOCK_ATTEMPTS = 2\n"));
  ASSERT_TRUE(LogHas(dir, "quorvane-pam.log", "msg=\"Starting quorvane-pam\"")) << d.Stderr();
  line.replace(line.find("%CONFIG%"), 8, dir / "qzx.ini");
  // The client's socket and key named, since it would not read the broken configuration either.
  const std::string cli = "'" + Staged("usr/bin/quorvane-pam-cli") + "' --socket '" +
                          dir / "mod.sock" + "' --key-file '" + dir / "key" + "' ";
  auto checkAlice = [&] { return Shell(cli + "check alice 127.0.0.1").status; };
  ASSERT_EQ(Shell(cli + "failed alice 127.0.0.1 one two").status, 0);
  ASSERT_EQ(checkAlice(), 1);
  auto runReload = [&] { return Shell("MAINPID=" + std::to_string(d.pid()) + " " + line); };

  fs::create_directory(dir / "qzx.ini.d");
  WriteFile(dir / "qzx.ini.d/50-local.ini", "USER_LOCK_ATTEMPTS 5\n");
  RunResult refused = runReload();
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("fatal: fail to read config: " + dir / "qzx.ini.d/50-local.ini" +
                                ": key-value delimiter not found: USER_LOCK_ATTEMPTS 5"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(::kill(d.pid(), 0), 0) << d.Stderr();
  EXPECT_EQ(checkAlice(), 1) << "the running configuration still refuses";
  EXPECT_EQ(ReadFile(dir / "quorvane-pam.log").find("Received SIGHUP"), std::string::npos);

  WriteFile(dir / "qzx.ini.d/50-local.ini", "USER_LOCK_ATTEMPTS = 5\nuser_lock_minutes = 9\n");
  RunResult reloaded = runReload();
  EXPECT_EQ(reloaded.status, 0) << reloaded.output;
  EXPECT_NE(reloaded.output.find("warnings: the daemon starts"), std::string::npos)
      << reloaded.output;
  EXPECT_TRUE(LogHas(dir, "quorvane-pam.log", "msg=\"Starting quorvane-pam\"", 2)) << d.Stderr();
  EXPECT_TRUE(LogHas(dir, "quorvane-pam.log", "Received SIGHUP, rereading config file"));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
}

TEST_F(InstallTest, SocketUnitHandsOverTheConfiguredSocketsInTheDaemonsOrder) {
  TempDir dir;
  Config defaults = Defaults(dir);
  std::string socket = ReadFile(UnitPath("quorvane-pam.socket"));
  EXPECT_EQ(
      UnitValues(socket, "ListenStream"),
      (std::vector<std::string>{RunDir(defaults.Socket), RunDir(defaults.CPanelFtpAuthInSocket)}));
  // Only the module socket is widened to the dovecot group.
  std::vector<std::string> post = UnitValues(socket, "ExecStartPost");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_TRUE(post[0].ends_with(" " + defaults.Socket)) << post[0];
  EXPECT_EQ(UnitValues(socket, "SocketMode"), std::vector<std::string>{"0600"});

  // The admin socket comes by name from a unit of its own, at the configured path.
  std::string admin = ReadFile(UnitPath("quorvane-pam-admin.socket"));
  EXPECT_EQ(UnitValues(admin, "ListenStream"), std::vector<std::string>{defaults.AdminSocket});
  EXPECT_EQ(UnitValues(admin, "FileDescriptorName"), std::vector<std::string>{"admin"});
  EXPECT_EQ(UnitValues(admin, "SocketMode"), std::vector<std::string>{"0600"});
}

TEST_F(InstallTest, UnitsPassSystemdVerification) {
  QV_NEEDS(HaveTool("systemd-analyze"), "systemd-analyze (systemd)");
  // The service names the daemon at its installed place; verify it against the staged copy.
  TempDir dir;
  std::string service = ReadFile(UnitPath("quorvane-pam.service"));
  const std::string installed = "ExecStart=/usr/sbin/quorvane-pam ";
  size_t at = service.find(installed);
  ASSERT_NE(at, std::string::npos) << service;
  service.replace(at, installed.size(), "ExecStart=" + Staged("usr/sbin/quorvane-pam") + " ");
  WriteFile(dir / "quorvane-pam.service", service);
  fs::copy_file(UnitPath("quorvane-pam.socket"), dir / "quorvane-pam.socket");
  fs::copy_file(UnitPath("quorvane-pam-admin.socket"), dir / "quorvane-pam-admin.socket");

  RunResult r = Shell("cd '" + dir.path() +
                      "' && systemd-analyze verify --man=no quorvane-pam.socket "
                      "quorvane-pam-admin.socket quorvane-pam.service");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

// The service's sandbox as systemd rates it; 4.5 and below is "OK".
TEST_F(InstallTest, ServiceSandboxExposureIsAtMostFourAndAHalf) {
  QV_NEEDS(HaveTool("systemd-analyze"), "systemd-analyze (systemd)");
  RunResult r =
      Shell("cd '" + fs::path(UnitPath("quorvane-pam.service")).parent_path().string() +
            "' && systemd-analyze security --offline=yes --no-pager quorvane-pam.service");
  ASSERT_EQ(r.status, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      r.output, m, std::regex(R"(Overall exposure level for quorvane-pam\.service: ([0-9.]+))")))
      << r.output;
  EXPECT_LE(std::stod(m[1]), 4.5) << r.output;
}

// The fleet's daemon connects out to NATS over TCP: the sandbox keeps the address families and
// sets no address filter or network namespace of its own.
TEST_F(InstallTest, ServiceSandboxLetsTheFleetReachNats) {
  const std::string service = ReadFile(UnitPath("quorvane-pam.service"));
  const std::vector<std::string> families = UnitValues(service, "RestrictAddressFamilies");
  ASSERT_EQ(families.size(), 1u) << service;
  for (const char* family : {"AF_INET", "AF_INET6"}) {
    EXPECT_NE((" " + families[0] + " ").find(std::string(" ") + family + " "), std::string::npos)
        << families[0];
  }
  for (const char* key : {"IPAddressDeny", "IPAddressAllow", "PrivateNetwork", "SocketBindDeny",
                          "RestrictNetworkInterfaces"}) {
    EXPECT_EQ(UnitValues(service, key), std::vector<std::string>{}) << key;
  }
}

TEST_F(InstallTest, ManualPagesFormatCleanly) {
  QV_NEEDS(HaveTool("groff"), "groff (groff-base)");
  struct Page {
    const char* path;
    bool optional;
  };
  // Only the module's page is missing from a build without the PAM module.
  for (const auto& [page, optional] : {Page{"usr/share/man/man8/quorvane-pam.8.gz", false},
                                       Page{"usr/share/man/man1/quorvane-pam-cli.1.gz", false},
                                       Page{"usr/share/man/man8/pam_quorvane.8.gz", true}}) {
    if (!Exists(Staged(page))) {
      EXPECT_TRUE(optional) << page << " is not installed";
      continue;
    }
    RunResult r = Shell("gzip -dc '" + Staged(page) + "' | groff -man -ww -z");
    EXPECT_EQ(r.status, 0) << page << ": " << r.output;
    EXPECT_EQ(r.output, "") << page;
  }
}

TEST_F(InstallTest, BashCompletesTheClientsCommandsAndOptions) {
  QV_NEEDS(HaveTool("bash") && fs::exists("/usr/share/bash-completion/bash_completion"),
           "bash-completion");
  auto complete = [&](const std::string& line) {
    // COMP_WORDS as bash would split the line; the last word is the one being completed.
    RunResult r = Shell(
        "bash -c '. /usr/share/bash-completion/bash_completion; . \"$1\"; "
        "COMP_LINE=\"$2\"; COMP_POINT=${#2}; read -ra COMP_WORDS <<<\"$2\"; "
        "[[ $2 == *\" \" ]] && COMP_WORDS+=(\"\"); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); "
        "_quorvane_pam_cli; printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort' sh '" +
        Staged("usr/share/bash-completion/completions/quorvane-pam-cli") + "' '" + line + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  };
  EXPECT_EQ(complete("quorvane-pam-cli "),
            "check\nexplain\nfailed\nlocks\nstatus\nsuccess\nunlock\n");
  EXPECT_EQ(complete("quorvane-pam-cli -f x.ini --json s"), "status\nsuccess\n");
  EXPECT_EQ(complete("quorvane-pam-cli unlock --u"), "--user\n");
  EXPECT_EQ(complete("quorvane-pam-cli --user alice --ip 192.0.2.1 l"), "locks\n");
  EXPECT_EQ(complete("quorvane-pam-cli --j"), "--json\n");
  EXPECT_EQ(complete("quorvane-pam-cli check "), "\n");  // user and host are free text
}

// ---- the example configuration ----

class ExampleConfigTest : public ::testing::Test {
 protected:
  std::string Source() { return Env("QV_SOURCE_DIR") + "/packaging/qzx.ini"; }
  std::string Built() { return Env("QV_BINARY_DIR") + "/packaging/qzx.ini"; }
  TempDir dir_;
};

TEST_F(ExampleConfigTest, LoadsToTheDefaults) {
  Config defaults = Defaults(dir_);
  // The full example and the short file in /etc.
  for (const std::string& path :
       {Source(), Built(), Env("QV_SOURCE_DIR") + "/packaging/qzx-etc.ini"}) {
    auto c = ConfigLoad(path);
    ASSERT_TRUE(c.has_value()) << path << ": " << c.error().message();
    EXPECT_EQ(*c, defaults) << path;
  }
}

// Every key is shown once, at its real default: uncommenting all of them changes nothing.
TEST_F(ExampleConfigTest, ShowsEveryKeyAtItsDefault) {
  std::vector<std::string> keys;
  WriteFile(dir_ / "uncommented.ini", Uncommented(ReadFile(Built()), &keys));
  std::vector<std::string> table;
  for (const ConfigKey& k : ConfigKeys()) table.emplace_back(k.name);
  EXPECT_EQ(keys, table);

  std::vector<ConfigProblem> problems;
  auto c = ConfigLoad(dir_ / "uncommented.ini", problems);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(*c, Defaults(dir_));
  for (const ConfigProblem& p : problems) {
    // The default key file does not exist here; every other key is clean.
    EXPECT_NE(p.text.find("shared_key_file"), std::string::npos) << p.where << ": " << p.text;
  }
}

// The checked-in example is the key table's: a key added to the table without regenerating
// the file fails here, and the expected file is left beside the built one.
TEST_F(ExampleConfigTest, FollowsTheKeyTable) {
  std::string want = ConfigExample(true);
  if (ReadFile(Source()) != want) {
    WriteFile(Built() + ".expected", want);
    ADD_FAILURE() << "packaging/qzx.ini differs from the key table; the table's version is "
                  << Built() << ".expected";
  }
  EXPECT_EQ(ReadFile(Built()), ConfigExample(false));
}

// The manual page's CONFIGURATION section lists exactly the table's keys, each with the
// table's default and bounds.
TEST_F(ExampleConfigTest, ManualPageListsTheTablesKeys) {
  std::string page = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/quorvane-pam.8");
  size_t begin = page.find("\n.SH CONFIGURATION\n");
  ASSERT_NE(begin, std::string::npos);
  size_t end = page.find("\n.SH ", begin + 1);
  std::istringstream in(page.substr(begin, end - begin));
  // Each entry: ".TP", ".B key", then its paragraph up to the next macro that starts an entry.
  std::map<std::string, std::string> entries;
  std::string* current = nullptr;
  bool afterTP = false;
  for (std::string line; std::getline(in, line);) {
    if (line == ".TP") {
      afterTP = true;
      continue;
    }
    if (afterTP && line.starts_with(".B ")) {
      current = &entries[line.substr(3)];
    } else if (line.starts_with(".SS") || line == ".PP") {
      current = nullptr;
    } else if (current != nullptr) {
      // Without the font macros, so that "(default\n.IR /path )" reads "(default /path )".
      static const std::regex kMacro(R"(^\.(B|I|BR|IR|RB|RI) )");
      *current += " " + std::regex_replace(line, kMacro, "");
    }
    afterTP = false;
  }
  std::set<std::string> listed, table;
  for (const auto& [key, text] : entries) listed.insert(key);
  for (const ConfigKey& k : ConfigKeys()) {
    table.emplace(k.name);
    auto it = entries.find(std::string(k.name));
    if (it == entries.end()) continue;
    const std::string& text = it->second;
    std::string def = !k.buildSetting.empty() ? "built-in"
                      : k.def.empty()         ? "default empty"
                                              : "default " + std::string(k.def);
    EXPECT_NE(text.find(def), std::string::npos) << k.name << ": " << text;
    if (k.Bounded()) {
      std::string range = k.max == ConfigKey::kNoMax ? fmt::format("{} or more", k.min)
                                                     : fmt::format("{} to {}", k.min, k.max);
      EXPECT_NE(text.find(range), std::string::npos) << k.name << ": " << text;
    }
  }
  EXPECT_EQ(listed, table);
}

// What is written from the key table at build time (the PAM module's defaults header, the socket
// units) and the manual pages that name those defaults agree with the table.
TEST_F(ExampleConfigTest, GeneratedFilesAndManualPagesFollowTheKeyTable) {
  // The header: one constant for each key, at the key's default.
  std::string header = ReadFile(Env("QV_BINARY_DIR") + "/generated/qv/config_defaults.h");
  static const std::regex kConstant(R"(inline constexpr (\S+) (\w+) = (.*);)");
  std::map<std::string, std::string> constants;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), kConstant);
       it != std::sregex_iterator(); ++it) {
    constants[(*it)[2]] = (*it)[1].str() + " " + (*it)[3].str();
  }
  std::map<std::string, std::string> want;
  for (const ConfigKey& k : ConfigKeys()) {
    std::string& w = want[std::string(k.name)];
    switch (k.type) {
      case ConfigKey::Type::kInteger:
        w = fmt::format("int64_t {}", *ini::ParseInt(k.def));
        break;
      case ConfigKey::Type::kSwitch:
        w = fmt::format("bool {}", *ini::ParseBool(k.def));
        break;
      default:
        w = fmt::format("std::string_view {:?}", k.def);
    }
  }
  EXPECT_EQ(constants, want);

  // The units: their templates with each "@key@" at the key's default, under /run for /var/run.
  auto defaultOf = [](std::string_view name) -> std::string {
    for (const ConfigKey& k : ConfigKeys()) {
      if (k.name == name) return std::string(k.def);
    }
    ADD_FAILURE() << name << " names no key";
    return "";
  };
  std::map<std::string, std::vector<std::string>> listens;
  for (const std::string unit : {"quorvane-pam.socket", "quorvane-pam-admin.socket"}) {
    std::string tmpl = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/systemd/" + unit + ".in");
    static const std::regex kPlaceholder("@(\\w+)@");
    std::string expected;
    auto last = tmpl.cbegin();
    for (auto it = std::sregex_iterator(tmpl.begin(), tmpl.end(), kPlaceholder);
         it != std::sregex_iterator(); ++it) {
      expected.append(last, (*it)[0].first);
      expected += RunDir(defaultOf((*it)[1].str()));
      last = (*it)[0].second;
    }
    expected.append(last, tmpl.cend());
    std::string built = ReadFile(Env("QV_BINARY_DIR") + "/packaging/systemd/" + unit);
    EXPECT_EQ(built, expected) << unit;
    listens[unit] = UnitValues(built, "ListenStream");
  }

  // The manual pages: the module's own defaults and the admin socket unit's path.
  std::string module = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/pam_quorvane.8");
  for (std::string_view key : {"socket", "shared_key_file"}) {
    std::string def = defaultOf(key);
    EXPECT_NE(module.find(" else\n.IR " + def + " .\n"), std::string::npos) << key;
    EXPECT_NE(module.find("\n.I " + def + "\n"), std::string::npos) << key;
  }
  std::string daemon = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/quorvane-pam.8");
  size_t entry = daemon.find("\n.I quorvane-pam-admin.socket\n");
  ASSERT_NE(entry, std::string::npos);
  std::string text = daemon.substr(entry, daemon.find("\n.TP\n", entry + 1) - entry);
  for (const std::string& path : listens["quorvane-pam-admin.socket"]) {
    EXPECT_NE(text.find(".RI ( " + path + " ,"), std::string::npos) << path;
  }
}

// ---- log rotation ----

TEST(LogrotateTest, RotatesAndTheReloadReopensTheLog) {
  QV_NEEDS(HaveTool("logrotate"), "logrotate");
  TempDir dir;
  Daemon d(LocalDaemon(dir, ""));
  ASSERT_TRUE(LogHas(dir, "quorvane-pam.log", "msg=\"Starting quorvane-pam\"")) << d.Stderr();

  // The shipped rules with the test's log file, and a postrotate that reaches only this daemon.
  std::string conf = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/logrotate/quorvane-pam");
  conf.replace(conf.find("/var/log/quorvane-pam.log"), 25, dir / "quorvane-pam.log");
  size_t from = conf.find("postrotate\n") + 11;
  size_t to = conf.find("\tendscript");
  ASSERT_LT(from, to);
  conf.replace(from, to - from, "\t\tkill -HUP " + std::to_string(d.pid()) + "\n");
  WriteFile(dir / "logrotate.conf", conf);
  ::chmod((dir / "logrotate.conf").c_str(), 0644);

  RunResult r = Shell("logrotate -f -s '" + dir / "state" + "' '" + dir / "logrotate.conf" + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(Exists(dir / "quorvane-pam.log.1"));
  // The reload wrote its lines to a new file at the configured path.
  EXPECT_TRUE(LogHas(dir, "quorvane-pam.log", "msg=\"Starting quorvane-pam\"")) << d.Stderr();
  EXPECT_EQ(ReadFile(dir / "quorvane-pam.log").find("Received SIGHUP"), std::string::npos);
  EXPECT_TRUE(LogHas(dir, "quorvane-pam.log.1", "msg=\"Received SIGHUP, rereading config file\""));
  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0);
}

// ---- packages (the "package" ctest) ----

class PackageTest : public ::testing::Test {
 protected:
  // Builds one package of the already built tree into this test's directory.
  std::string Build(const std::string& generator, const std::string& suffix) {
    RunResult r = Shell("'" + Env("QV_CPACK") + "' --config '" + Env("QV_BINARY_DIR") +
                        "/CPackConfig.cmake' -G " + generator + " -B '" + dir_ / "out" + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) {
      if (e.path().string().ends_with(suffix)) return e.path().string();
    }
    ADD_FAILURE() << "no " << suffix << " in " << r.output;
    return "";
  }
  TempDir dir_;
};

TEST_F(PackageTest, DebInstallsAndItsDaemonStartsFromTheInstalledConfiguration) {
  QV_NEEDS(HaveTool("dpkg-deb"), "dpkg-deb (dpkg)");
  std::string deb = Build("DEB", ".deb");
  ASSERT_FALSE(deb.empty());
  std::string arch = Shell("dpkg --print-architecture").output;
  arch.erase(arch.find_last_not_of('\n') + 1);
  EXPECT_EQ(fs::path(deb).filename().string(),
            "quorvane-pam_" + Env("QV_DEB_VERSION") + "_" + arch + ".deb");

  auto field = [&](const std::string& name) {
    RunResult r = Shell("dpkg-deb -f '" + deb + "' " + name);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  };
  EXPECT_EQ(field("Package"), "quorvane-pam\n");
  // Debian-shaped: the upstream version and a Debian revision.
  EXPECT_EQ(field("Version"), Env("QV_DEB_VERSION") + "\n");
  EXPECT_EQ(field("Suggests"), "nats-server\n");
  EXPECT_TRUE(std::regex_match(Env("QV_DEB_VERSION"), std::regex(R"([0-9.]+-[0-9]+)")));
  std::string depends = field("Depends");
  for (const char* lib : {"libleveldb1d", "libc-ares2", "libcurl4", "libprotobuf32", "libfmt9",
                          "libsystemd0", "libssl3", "libpam0g"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " in " << depends;
  }

  ASSERT_EQ(Shell("dpkg-deb -e '" + deb + "' '" + dir_ / "control" + "'").status, 0);
  EXPECT_EQ(ReadFile(dir_ / "control/conffiles"),
            std::string(build::kConfigFile) + "\n/etc/logrotate.d/quorvane-pam\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    EXPECT_EQ(Mode(dir_ / "control" + "/" + script), 0755u) << script;
    RunResult r = Shell("sh -n '" + dir_ / "control" + "/" + script + "'");
    EXPECT_EQ(r.status, 0) << script << ": " << r.output;
  }

  // Unpacked into a scratch root: the same layout as a staged install.
  ASSERT_EQ(Shell("dpkg-deb -x '" + deb + "' '" + dir_ / "root" + "'").status, 0);
  EXPECT_EQ(FilesUnder(dir_ / "root"), ExpectedFiles());
  EXPECT_TRUE(fs::is_directory(dir_ / "root" + "/" + kRuntimeDir));

  // The unpacked daemon runs from the unpacked configuration, its paths moved into the test's
  // directory, serves both sockets and answers the unpacked module client.
  const std::string installed_ini =
      ReadFile(dir_ / "root" + "/" + Relative(std::string(build::kConfigFile)));
  ASSERT_FALSE(installed_ini.empty());
  TempDir run;
  ScopedEnv daemon("QV_DAEMON", dir_ / "root/usr/sbin/quorvane-pam");
  Daemon d(LocalDaemon(run, installed_ini));
  ASSERT_TRUE(WaitUntil([&] { return Exists(run / "mod.sock") && Exists(run / "ftp.sock"); }))
      << d.Stderr();
  ASSERT_TRUE(LogHas(run, "quorvane-pam.log", "msg=\"Starting quorvane-pam\"")) << d.Stderr();
  RunResult check = Shell("'" + dir_ / "root/usr/bin/quorvane-pam-cli" + "' -f '" +
                          run / "qzx.ini" + "' --json check alice 127.0.0.1");
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find(R"({"action":"QZX_OK","message":"","reply":true})"),
            std::string::npos)
      << check.output;

  d.Signal(SIGTERM);
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
  EXPECT_FALSE(Exists(run / "mod.sock"));
}

// Any error or warning that the package does not override with a reason fails.
TEST_F(PackageTest, DebIsLintianClean) {
  QV_NEEDS(HaveTool("lintian"), "lintian");
  std::string deb = Build("DEB", ".deb");
  ASSERT_FALSE(deb.empty());
  RunResult r = Shell("lintian --fail-on error,warning '" + deb + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(std::regex_search(r.output, std::regex("(^|\n)[EW]: "))) << r.output;
  // Each override says why, on the comment line before it.
  std::string overrides = ReadFile(Env("QV_SOURCE_DIR") + "/packaging/debian/lintian-overrides");
  EXPECT_FALSE(std::regex_search(overrides, std::regex("(^|\n)[^#\n][^\n]*\n[^#\n]"))) << overrides;
}

// apt-get install, the units under systemd (PID 1 of a container on the same root: the
// service's sandbox, the dovecot group, peer names, a reload, the watchdog's agent command),
// an upgrade over a locally edited configuration, remove and purge, in a minimal Debian root
// made by debootstrap (once; the tarball stays in the build tree).
TEST_F(PackageTest, DebInstallsUpgradesAndPurgesInACleanDebianRoot) {
  // Root is the environment's to give; the tools are installed with the others.
  if (::geteuid() != 0) GTEST_SKIP() << "SKIP: needs root for a container root file system";
  QV_NEEDS(HaveTool("debootstrap") && HaveTool("unshare") && HaveTool("systemd-nspawn"),
           "debootstrap, unshare (util-linux) and systemd-nspawn (systemd-container)");
  std::string first = Build("DEB", ".deb");
  ASSERT_FALSE(first.empty());
  // The next release, rebuilt from the same tree with the next Debian revision.
  RunResult rebuilt = Shell("'" + Env("QV_CPACK") + "' --config '" + Env("QV_BINARY_DIR") +
                            "/CPackConfig.cmake' -G DEB -D CPACK_DEBIAN_PACKAGE_RELEASE=99 -B '" +
                            dir_ / "next" + "'");
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.output;
  std::string second;
  for (const auto& e : fs::directory_iterator(dir_ / "next")) {
    if (e.path().extension() == ".deb") second = e.path().string();
  }
  ASSERT_FALSE(second.empty()) << rebuilt.output;

  // The root is made in the build tree: the system's temporary directory may be a tmpfs
  // mounted nodev, on which debootstrap cannot make the root's devices.
  TempDir work(Env("QV_BINARY_DIR") + "/packaging");
  ASSERT_FALSE(work.path().empty());
  RunResult r =
      Shell("timeout 600 unshare --mount bash '" + Env("QV_SOURCE_DIR") +
            "/packaging/tests/debian-root.sh' '" + Env("QV_BINARY_DIR") +
            "/packaging/debian-root.tar' '" + work.path() + "' '" + first + "' '" + second + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("debian-root: all steps passed"), std::string::npos) << r.output;
}

TEST_F(PackageTest, RpmCarriesTheSameFilesWithTheConfigurationAsConfigFiles) {
  QV_NEEDS(HaveTool("rpmbuild") && HaveTool("rpm"), "rpmbuild and rpm (rpm)");
  std::string rpm = Build("RPM", ".rpm");
  ASSERT_FALSE(rpm.empty());
  auto query = [&](const std::string& args) {
    RunResult r = Shell("rpm -qp " + args + " '" + rpm + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  };
  EXPECT_EQ(query("--qf '%{NAME} %{VERSION}-%{RELEASE}'"),
            "quorvane-pam " + std::string(build::kPackageVersion));
  EXPECT_EQ(query("-c"),
            "/etc/logrotate.d/quorvane-pam\n" + std::string(build::kConfigFile) + "\n");

  std::set<std::string> files;
  std::istringstream list(query("-l"));
  for (std::string line; std::getline(list, line);) {
    // Directories the package owns are not files of the layout.
    const std::set<std::string> dirs = {
        "/" + std::string(kRuntimeDir), fs::path(build::kConfigFile).parent_path().string(),
        "/usr/share/doc/quorvane-pam", "/usr/share/doc/quorvane-pam/examples",
        "/usr/share/doc/quorvane-pam/examples/fleet"};
    if (!line.empty() && !dirs.contains(line)) {
      files.insert(Relative(line));
    }
  }
  EXPECT_EQ(files, ExpectedFiles());

  std::string requires_ = query("-R");
  for (const char* lib :
       {"leveldb", "c-ares", "libcurl", "protobuf", "fmt", "systemd-libs", "openssl-libs", "pam"}) {
    EXPECT_NE(requires_.find(std::string("\n") + lib + "\n"), std::string::npos)
        << lib << " in " << requires_;
  }
  EXPECT_NE(query("--scripts").find("systemctl"), std::string::npos);
}

// ---- the fleet's example NATS cluster ----

// packaging/examples/fleet as an administrator deploys it: three nodes started from the shipped
// files, with a CA and a certificate made here, loopback addresses and ports in place of the
// example's hosts, and bcrypt hashes of passwords made here in place of the placeholders.
class FleetExamplesTest : public ::testing::Test {
 protected:
  static constexpr const char* kPython = "/usr/bin/python3";

  void SetUp() override {
    QV_NEEDS(testsupport::HaveNatsServer(), "nats-server");
    QV_NEEDS(HaveTool("openssl"), "openssl");
    QV_NEEDS(Shell(std::string(kPython) + " -W ignore -c 'import crypt'").status == 0,
             "python3 with its crypt module");
    MakeTls();
    if (HasFatalFailure()) return;
    for (const char* user : {"admin", "web-01", "web-02"}) {
      const std::string password = Shell("openssl rand -hex 16").output.substr(0, 32);
      passwords_[user] = password;
      WriteFile(dir_ / (std::string(user) + ".creds"), std::string(user) + ":" + password + "\n");
      fs::permissions(dir_ / (std::string(user) + ".creds"), fs::perms::owner_read);
    }
    accounts_ = ReadFile(Example("accounts.conf"));
    for (const auto& [user, password] : passwords_) {
      Substitute(accounts_, "REPLACE-WITH-THE-BCRYPT-HASH-OF-" + user + "\"",
                 Bcrypt(password) + "\"");
    }
    testsupport::NatsClusterOptions opts;
    opts.config = [this](int i, const std::vector<testsupport::NatsNode>& nodes) {
      return NodeConfig(i, nodes);
    };
    cluster_ = testsupport::NatsCluster::Start(opts);
    ASSERT_NE(cluster_, nullptr);
  }

  static std::string Example(const std::string& name) {
    return Env("QV_SOURCE_DIR") + "/packaging/examples/fleet/" + name;
  }

  // Replaces every `from` in `text`, which must hold it: a changed example fails here, not later.
  static void Substitute(std::string& text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "no \"" << from << "\" in the example";
    for (; at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }

  // A CA and one certificate for 127.0.0.1 that serves the clients and both ends of the routes.
  void MakeTls() {
    const std::string tls = dir_ / "tls";
    fs::create_directories(tls);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    RunResult r = Shell("cd '" + tls + "' && openssl req -x509 " + ec +
                        " -days 2 -subj /CN=qvfleet-test-ca -keyout ca.key -out ca.pem && "
                        "openssl req " +
                        ec +
                        " -subj /CN=127.0.0.1 -keyout server.key "
                        "-out server.csr && printf 'subjectAltName=IP:127.0.0.1\\n"
                        "extendedKeyUsage=serverAuth,clientAuth\\n' > ext && openssl x509 -req "
                        "-in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
                        "-extfile ext -out server.pem");
    ASSERT_EQ(r.status, 0) << r.output;
  }

  static std::string Bcrypt(const std::string& password) {
    // The lowest cost: each connection's log-in checks it.
    RunResult r = Shell(std::string(kPython) +
                        " -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], "
                        "crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))' " +
                        password);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(r.output.starts_with("$2")) << r.output;
    return r.output.substr(0, r.output.find('\n'));
  }

  // nats-server.conf for node `i` with the loopback places of `nodes`; accounts.conf beside it,
  // where its include finds it.
  std::string NodeConfig(int i, const std::vector<testsupport::NatsNode>& nodes) {
    std::string conf = ReadFile(Example("nats-server.conf"));
    const testsupport::NatsNode& n = nodes[i];
    Substitute(conf, "server_name: nats1", "server_name: " + n.name);
    Substitute(conf, "listen: 0.0.0.0:4222", fmt::format("listen: 127.0.0.1:{}", n.clientPort));
    Substitute(conf, "listen: 0.0.0.0:6222", fmt::format("listen: 127.0.0.1:{}", n.clusterPort));
    Substitute(conf, "http: 127.0.0.1:8222", fmt::format("http: 127.0.0.1:{}", n.monitorPort));
    for (size_t k = 0; k < nodes.size(); ++k) {
      Substitute(conf, fmt::format("nats{}.example.net:6222", k + 1),
                 fmt::format("127.0.0.1:{}", nodes[k].clusterPort));
    }
    Substitute(conf, "/etc/nats/tls/", dir_ / "tls/");
    Substitute(conf, "/var/lib/nats/jetstream", n.dir + "/js");
    Substitute(conf, "include ./nats/accounts.conf", "include ./accounts.conf");
    WriteFile(n.dir + "/accounts.conf", accounts_);
    return conf;
  }

  // The example's stream script, as the README runs it, against node 0.
  RunResult StreamScript(const std::string& user, const std::string& args) {
    std::string url = cluster_->Url(0);
    url.replace(0, url.find("://"), "tls");
    return Shell(std::string(kPython) + " '" + Example("fleet-stream.py") + "' --server " + url +
                 " --ca '" + dir_ / "tls/ca.pem" + "' --creds '" + dir_ / (user + ".creds") + "' " +
                 args);
  }

  // A connection of `user` over TLS, checked against the test CA, through the daemon's layer.
  struct Client {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, bool> stored;  // by message id, guarded by mu
    // Last, so the acknowledgements have ended before the members above go.
    std::unique_ptr<nats::Connection> conn;
    std::unique_ptr<nats::JetStream> js;
  };
  std::unique_ptr<Client> Connect(const std::string& user) {
    auto c = std::make_unique<Client>();
    nats::ConnectOptions co;
    co.urls = cluster_->Urls();
    co.caFile = dir_ / "tls/ca.pem";
    co.userPassword = nats::UserPassword{user, Secret(passwords_[user])};
    auto conn = nats::Connection::Connect(co);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) return nullptr;
    c->conn = std::move(*conn);
    Client* raw = c.get();
    auto js = nats::JetStream::Open(*c->conn, {.ackWait = 3000ms, .onAck = [raw](const auto& r) {
                                                 std::lock_guard l(raw->mu);
                                                 raw->stored[r.msgId] = r.stored;
                                                 raw->cv.notify_all();
                                               }});
    EXPECT_TRUE(js);
    if (!js) return nullptr;
    c->js = std::move(*js);
    return c;
  }
  // Whether the stream stored what `c` published on each of `subjects`, all sent at once (a
  // refused one is known only when its acknowledgement times out).
  static std::map<std::string, bool> Stored(Client& c, const std::vector<std::string>& subjects) {
    for (const std::string& subject : subjects) {
      EXPECT_TRUE(c.js->PublishAsync(subject, "x", subject)) << subject;
    }
    std::unique_lock l(c.mu);
    EXPECT_TRUE(c.cv.wait_for(l, 30s, [&] { return c.stored.size() >= subjects.size(); }));
    return c.stored;
  }

  TempDir dir_;
  std::map<std::string, std::string> passwords_;
  std::string accounts_;
  std::unique_ptr<testsupport::NatsCluster> cluster_;
};

TEST_F(FleetExamplesTest, TheClusterFormsAndEachServerSpeaksOnlyForItself) {
  // The stream as the README has the administrator create it; three replicas need all three
  // nodes in the cluster.
  const nats::StreamConfig want{"QV_FLEET", {"qvfleet.>"}, 3, 7200s, 120s};
  const std::string create =
      "create --stream QV_FLEET --subject qvfleet --replicas 3 --max-age 7200 "
      "--duplicate-window 120";
  // A server's user may not create it (the daemon then logs the command).
  RunResult refused = StreamScript("web-01", create);
  EXPECT_EQ(refused.status, 1) << refused.output << cluster_->LogTail(0);
  EXPECT_NE(refused.output.find("Permissions Violation"), std::string::npos) << refused.output;
  RunResult created = StreamScript("admin", create);
  ASSERT_EQ(created.status, 0) << created.output << cluster_->LogTail(0);
  RunResult info = StreamScript("admin", "info --stream QV_FLEET");
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("stream QV_FLEET: subjects qvfleet.>, replicas 3, max age 7200s, "
                             "duplicate window 120s"),
            std::string::npos)
      << info.output;

  auto web01 = Connect("web-01");
  ASSERT_NE(web01, nullptr);
  auto have = web01->js->StreamInfo("QV_FLEET");
  ASSERT_TRUE(have) << have.error().message();
  EXPECT_EQ(nats::StreamDifferences(want, *have), std::vector<std::string>{});
  EXPECT_FALSE(web01->js->AddStream({"OTHER", {"other.>"}, 1, 60s, 60s}));

  EXPECT_EQ(
      Stored(*web01, {"qvfleet.web-01.attempt", "qvfleet.web-02.attempt", "other.web-01.attempt"}),
      (std::map<std::string, bool>{{"qvfleet.web-01.attempt", true},
                                   {"qvfleet.web-02.attempt", false},
                                   {"other.web-01.attempt", false}}));

  // It reads through its own durable consumer only.
  auto own = nats::PullConsumer::Open(
      *web01->js, {.stream = "QV_FLEET", .durable = "web-01", .filterSubject = "qvfleet.>"});
  ASSERT_TRUE(own) << own.error().message();
  auto batch = (*own)->Fetch(10, 5s);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].subject(), "qvfleet.web-01.attempt");
  EXPECT_TRUE((*batch)[0].Ack());
  EXPECT_FALSE(nats::PullConsumer::Open(*web01->js, {.stream = "QV_FLEET",
                                                     .durable = "web-02",
                                                     .filterSubject = "qvfleet.>",
                                                     .apiWait = 2000ms}));

  // The other server publishes under its own id with its own user.
  auto web02 = Connect("web-02");
  ASSERT_NE(web02, nullptr);
  EXPECT_EQ(Stored(*web02, {"qvfleet.web-02.lock"}),
            (std::map<std::string, bool>{{"qvfleet.web-02.lock", true}}));
}
}  // namespace
}  // namespace qv
