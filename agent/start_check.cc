/*
 * Predicts, without starting the daemon, which configuration values would stop it or leave a part
 * of it out. CheckStart probes paths, addresses and list files, gathering what it finds in a
 * Checks object. CheckConfig loads the file, appends those findings to the load's own, prints them
 * and turns the worst one into the exit status.
 */
#include "agent/start_check.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "agent/lists/whitelist.h"
#include "agent/serving/dovecot_policy.h"
#include "agent/socket.h"
#include "platform/net/unix.h"

namespace qv::agent {
namespace {

// A bare file name has an empty parent path and means the working directory: "m.sock" gives ".",
// while "/run/a/m.sock" gives "/run/a".
std::string folderOf(const std::string& path) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? std::string(".") : folder;
}

// Gathers problems in the order the checks run. It holds the map of key places by reference, so
// that map must outlive it.
class Checks {
 public:
  explicit Checks(const ConfigWhere& where) : where_(where) {}

  void Add(std::string_view key, bool fatal, std::string text) {
    // A key without a recorded place is still reported, with an empty position.
    auto it = where_.find(key);
    // Copied so that the problem carries the bare text as well as the one with the key in front.
    std::string message = text;
    problems_.push_back({it == where_.end() ? std::string() : it->second,
                         fmt::format("{}: {}", key, text),
                         std::move(message),
                         {{"key", std::string(key)}},
                         fatal});
  }

  // A socket the daemon binds or dials at `path`.
  void SocketPath(std::string_view key, const std::string& path, bool fatal,
                  std::string_view consequence) {
    if (path.empty()) return;
    if (Status s = net::CheckUnixPath(path); !s) {
      Add(key, fatal, fmt::format("{}; {}", s.error(), consequence));
    }
  }

  // A socket the daemon binds at `path` when systemd hands none over: only a missing folder is
  // certain to stop it (a handed-over socket needs no right to the folder).
  void SocketFolder(std::string_view key, const std::string& path) {
    if (path.empty()) return;
    const std::string folder = folderOf(path);
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as one.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Add(key, true,
          fmt::format("folder {} of {} is not there; the daemon would not start", folder, path));
    }
  }

  // A file the daemon opens for appending at start, creating it when missing.
  void AppendableFile(std::string_view key, const std::string& path) {
    if (path.empty()) return;
    const bool exists = ::access(path.c_str(), F_OK) == 0;
    const std::string target = exists ? path : folderOf(path);
    // An existing file needs only write permission; creating one needs write and search permission
    // on its folder. access judges by the real user ID, so the answer holds for the user who runs
    // the check.
    if (::access(target.c_str(), exists ? W_OK : W_OK | X_OK) != 0) {
      Add(key, true,
          fmt::format("{} cannot be written: {}; the daemon would not start", target,
                      std::strerror(errno)));
    }
  }

  // Moves the list out, so call it last.
  std::vector<ConfigProblem> Take() { return std::move(problems_); }

 private:
  const ConfigWhere& where_;
  std::vector<ConfigProblem> problems_;
};

// What `standalone = on` switched off: the features whose keys are not set (a key set in the
// file wins).
std::string standaloneLine(const std::string& path, const ConfigWhere& where) {
  std::string off;
  for (const StandaloneDefault& d : StandaloneDefaults()) {
    auto it = where.find(d.key);
    // Only a key whose recorded place is the bare file path counts as switched off here; one with
    // another place, or none, is left out.
    if (it == where.end() || it->second != path) continue;
    off += fmt::format("{}{} ({})", off.empty() ? "" : ", ", d.feature, d.key);
  }
  auto at = where.find("standalone");
  return fmt::format("{}: standalone = on switched off: {}", at == where.end() ? path : at->second,
                     off.empty() ? "nothing (each key it changes is set)" : off);
}

}  // namespace

// A problem is fatal only where the daemon could not start: the log file and the two sockets it
// must bind. The others cost a single feature and are warnings.
std::vector<ConfigProblem> CheckStart(const Config& cfg, const ConfigWhere& where,
                                      const std::string& dovecotGroup) {
  Checks checks(where);
  checks.AppendableFile("log", cfg.LogFilename);
  checks.SocketPath("socket", cfg.Socket, true, "the daemon would not start");
  checks.SocketFolder("socket", cfg.Socket);
  checks.SocketPath("cpanel_ftp_auth_in_socket", cfg.CPanelFtpAuthInSocket, true,
                    "the daemon would not start");
  checks.SocketFolder("cpanel_ftp_auth_in_socket", cfg.CPanelFtpAuthInSocket);
  // The outgoing socket matters only when relaying has a positive timeout.
  if (cfg.CPanelFtpAuthOutTimeout > 0) {
    checks.SocketPath("cpanel_ftp_auth_out_socket", cfg.CPanelFtpAuthOutSocket, false,
                      "no FTP log-in could be relayed");
  }
  checks.SocketPath("admin_socket", cfg.AdminSocket, false, "the admin socket would not be served");

  if (!cfg.MetricsListen.empty()) {
    if (auto addr = ParseMetricsListen(cfg.MetricsListen); !addr) {
      checks.Add("metrics_listen", false,
                 fmt::format("{}; the metrics would not be served on it", addr.error()));
    }
  }
  if (!cfg.DovecotPolicyListen.empty()) {
    auto settings =
        LoadPolicySettings(cfg.DovecotPolicyListen, cfg.DovecotPolicyKeyFile, dovecotGroup);
    if (!settings) {
      // Loading gives one error for both the address and the key file. Parsing the address again
      // tells them apart: if it parses, the key file is named.
      checks.Add(ParsePolicyListen(cfg.DovecotPolicyListen) ? "dovecot_policy_key_file"
                                                            : "dovecot_policy_listen",
                 false,
                 fmt::format("{}; the Dovecot policy listener would not start", settings.error()));
    }
  }

  // The lists as a start reads them: a missing file is an empty list, anything else is said.
  const std::pair<std::string_view, const std::string*> lists[] = {
      {"whitelisted_users_path", &cfg.UserLock.WhitelistFileName},
      {"whitelisted_user_ip_path", &cfg.UserIPLock.WhitelistFileName},
  };
  for (const auto& [key, path] : lists) {
    if (path->empty()) continue;
    // The callback drops the entries, because only the outcome of the read matters.
    auto read = readWhiteList(*path, [](std::string_view) {});
    if (!read && ErrnoOf(read.error()) != ENOENT) {
      checks.Add(key, false, fmt::format("{}; the list would be empty", read.error()));
    }
  }
  return checks.Take();
}

// One fatal problem decides at once, whatever came before it; otherwise a single warning is enough
// for kWarnings, and an empty list is clean.
CheckVerdict VerdictOf(std::span<const ConfigProblem> problems) {
  CheckVerdict v = CheckVerdict::kClean;
  for (const ConfigProblem& p : problems) {
    if (p.fatal) return CheckVerdict::kFatal;
    v = CheckVerdict::kWarnings;
  }
  return v;
}

int CheckExitStatus(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::kClean:
      return 0;
    case CheckVerdict::kWarnings:
      return 3;
    case CheckVerdict::kFatal:
      // Leaves the switch for the final return, so a fatal verdict gives 1 and stays distinct from
      // the 3 for warnings.
      break;
  }
  return 1;
}

int CheckConfig(const std::string& path, const std::string& dovecotGroup) {
  auto print = [](const std::string& line) { std::fputs((line + "\n").c_str(), stdout); };
  std::vector<ConfigProblem> problems;
  ConfigWhere where;
  Result<Config> cfg = ConfigLoad(path, problems, &where);
  // Without a loaded configuration there is nothing to probe, so the load error is printed alone.
  if (!cfg) {
    print(fmt::format("{}: fatal: {}", path, cfg.error()));
    return CheckExitStatus(CheckVerdict::kFatal);
  }
  // The returned vector lives until the loop ends, so its elements can be moved from.
  for (ConfigProblem& p : CheckStart(*cfg, where, dovecotGroup)) problems.push_back(std::move(p));
  for (const ConfigProblem& p : problems) {
    print(fmt::format("{}: {}: {}", p.where, p.fatal ? "fatal" : "warning", p.text));
  }
  if (cfg->Standalone) print(standaloneLine(path, where));
  const CheckVerdict verdict = VerdictOf(problems);
  size_t fatal = 0;
  for (const ConfigProblem& p : problems) fatal += p.fatal ? 1 : 0;
  switch (verdict) {
    case CheckVerdict::kClean:
      print(fmt::format("{}: configuration OK", path));
      break;
    case CheckVerdict::kWarnings:
      print(fmt::format("{}: {} warning{}: the daemon starts", path, problems.size(),
                        problems.size() == 1 ? "" : "s"));
      break;
    case CheckVerdict::kFatal:
      // Three problems with one fatal among them print "3 problems, 1 fatal", and the status is 1.
      print(fmt::format("{}: {} problem{}, {} fatal: the daemon would not start", path,
                        problems.size(), problems.size() == 1 ? "" : "s", fatal));
      break;
  }
  return CheckExitStatus(verdict);
}

}  // namespace qv::agent
