// quorvane-pam-cli: speaks the module protocol to the daemon, as the PAM module does, and the
// admin socket's HTTP, for an administrator or a script. One command per run; single-threaded.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/build_info.h"
#include "agent/config.h"
#include "agent/wire/fingerprint.h"
#include "agent/wire/request.h"
#include "platform/error/result.h"
#include "platform/file/file.h"
#include "platform/http/http.h"
#include "platform/json/json_string.h"
#include "platform/text/text.h"
#include "qv/build_config.h"

namespace qv::cli {
namespace {

using agent::Request;

// Turns one command line into a request to the daemon and the daemon's answer into text and an
// exit status. parseArgs fills an Options and checks it for its command, so that run and runAdmin
// can index the arguments without testing their number again. A module command resolves socket and
// key, signs its request, sends it and waits for one JSON reply. An admin command speaks HTTP over
// the admin socket, and locks collects its pages in a Spool before anything is printed. Both paths
// report failures through fail, which keeps standard output to one JSON object under --json.
constexpr int kExitOK = 0;
constexpr int kExitBlocked = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

// The daemon reads a request in one read of at most this many bytes.
constexpr size_t kMaxRequest = 2048;
// Tested in readReply only after the bytes so far have failed to form a JSON value, so it ends a
// reply that keeps growing without completing.
constexpr size_t kMaxReply = 64 * 1024;

// A fmt format string, filled in by usageText: {config}, {service} and {timeout} are named
// arguments there, and a brace meant for the reader has to be doubled, as in the --json example.
constexpr std::string_view kUsage = R"(usage: quorvane-pam-cli [options] COMMAND ARGS...

The module commands send one signed request to the daemon's module socket, the way the PAM
module does; the admin commands ask the daemon's admin socket (root only).

module commands:
  check USER HOST                ask whether USER may log in from HOST; prints the reply
  failed USER HOST PASSWORD...   report failed log-ins with one or more passwords
  success USER HOST              report a successful log-in

admin commands:
  status                         version, uptime, store, connections, the shared key's origin
                                 and whether the IP-list daemon, the blocklist name server,
                                 the statistics API and error reporting answer
  locks [--user U] [--ip A]      every lock and autowhitelist in force, with its attempts, start,
                                 end and the message a log-in gets
  explain USER [HOST]            what a check would answer now and why, step by step; records
                                 nothing
  unlock --user U | --ip A | --user U --ip A
                                 clears the counters and locks of the user (and its user+IP
                                 keys), of the address (and its user+IP keys) or of the pair;
                                 grants no autowhitelist
  unlock --autowhitelist --user U --ip A
                                 removes the pair's autowhitelist (granted by a successful
                                 log-in), so that its failures lock it again
  unlock --ip A --fleet          also ends the fleet's lock and counts of the address on every
                                 server; signed with the fleet's admin key where this server
                                 holds its private half, it ends their own IP locks of it too

options:
  -f CONFIG           configuration file (default {config}) and its drop-ins
                      CONFIG.d/*.ini; the sockets and the shared key are taken from them
  --socket PATH       module socket, instead of the configuration's
  --admin-socket PATH admin socket, instead of the configuration's
  --user U, --ip A    the selection of locks and unlock
  --autowhitelist     unlock the pair's autowhitelist instead of its counters and locks
  --fleet             unlock the address across the fleet
  --key-file PATH     file holding the shared key, instead of the configuration's
  --service NAME      service named in the request (default "{service}")
  --timeout MS        time-out sent in the request and waited for a reply (default {timeout})
  --stdin             "failed" reads its passwords from standard input, one per line, instead
                      of the command line (where other local users can see them)
  --json              print one JSON object: {{"action":...,"message":...,"reply":true|false}};
                      a local error (configuration, connection) gives "action":"error"
  --version           the package version and the build settings
  -h, --help          this text
  --                  ends the options, for a password that begins with "-"

Each password is sent as the PAM module and the FTP path record it: the keyed fingerprint of
USER and the password under the shared key, so one password counts once whichever way it came.
The daemon answers "check" and closes the connection without a reply after "failed" and
"success" (a "success" that meets an internal error gets a QZX_FAILURE reply). Without --json
the reply is printed as received; no reply prints nothing (with --json: "reply":false and an
empty action).

The admin commands print tables by default and the daemon's JSON answer with --json.

exit status: 0 QZX_OK or no reply to failed/success, 1 QZX_BLOCKED, 2 usage error,
             3 QZX_FAILURE, an unexpected reply, or a configuration or connection error;
             status, locks: 0, or 3 on an error; explain: 0 QZX_OK, 1 QZX_BLOCKED,
             3 QZX_FAILURE or an error; unlock: 0 something removed (or --fleet sent),
             1 nothing to remove,
             3 an error (the daemon's refusal of a caller that is not root among them)
)";

constexpr std::string_view kDefaultService = "quorvane-pam-cli";
constexpr int64_t kDefaultTimeoutMs = 5000;
// One day, 86,400,000 ms. This is below the largest 32-bit int (2,147,483,647), which readReply
// relies on when it casts the remaining time to poll's int argument.
constexpr int64_t kMaxTimeoutMs = 24 * 3600 * 1000;

// The optional members tell an option that was not given from one given with an empty text:
// "--user=" sets user to "", which checkAdminCommand refuses, while a missing --user leaves it
// unset. command and args are filled only after all options are read, and stay empty with --help
// or --version.
struct Options {
  std::string config{build::kConfigFile};
  std::optional<std::string> socket;
  std::optional<std::string> adminSocket;
  std::optional<std::string> user;
  std::optional<std::string> ip;
  std::optional<std::string> keyFile;
  std::string service{kDefaultService};
  int64_t timeoutMs = kDefaultTimeoutMs;
  bool json = false;
  bool fleet = false;
  bool passwordsFromStdin = false;
  bool autowhitelist = false;
  bool help = false;
  bool version = false;
  std::string command;
  std::vector<std::string> args;
};

std::string usageText() {
  return fmt::format(kUsage, fmt::arg("config", build::kConfigFile),
                     fmt::arg("service", kDefaultService), fmt::arg("timeout", kDefaultTimeoutMs));
}

// Decides twice for the same command: in parseArgs which check applies, and in run which socket
// and protocol are used. A new admin command has to be added here and given a branch in runAdmin,
// or it is refused as an unknown module command.
bool IsAdminCommand(std::string_view c) {
  return c == "status" || c == "locks" || c == "explain" || c == "unlock";
}

// Takes one option with its value (`value` takes it, `flag` refuses one); false for a name
// that is no option.
Result<bool> applyOption(Options& o, std::string_view name,
                         const std::function<Result<std::string>()>& value,
                         const std::function<Status(bool&)>& flag) {
  // The options that take a text as it stands.
  static const std::pair<std::string_view, std::optional<std::string> Options::*> kTexts[] = {
      {"--socket", &Options::socket},
      {"--admin-socket", &Options::adminSocket},
      {"--user", &Options::user},
      {"--ip", &Options::ip},
      {"--key-file", &Options::keyFile}};
  // The value is fetched only once the name has matched, because value() may consume the next
  // command-line argument. An option given twice keeps its last value.
  for (const auto& [option, member] : kTexts) {
    if (name != option) continue;
    Result<std::string> v = value();
    if (!v) return Fail(v.error());
    o.*member = std::move(*v);
    return true;
  }
  if (name == "-f" || name == "--config" || name == "--service") {
    Result<std::string> v = value();
    if (!v) return Fail(v.error());
    (name == "--service" ? o.service : o.config) = std::move(*v);
    return true;
  }
  if (name == "--timeout") {
    Result<std::string> v = value();
    if (!v) return Fail(v.error());
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    // from_chars stops at the first character that is no digit, so the end has to be compared too:
    // "5s" yields 5 but leaves "s" unread and is refused. A number too large for int64_t is
    // reported through ec, and 0 and negative numbers fail the range test.
    if (ec != std::errc() || end != v->data() + v->size() || ms <= 0 || ms > kMaxTimeoutMs) {
      return Fail(Errorf("--timeout wants 1 to {} milliseconds, not {:?}", kMaxTimeoutMs, *v));
    }
    o.timeoutMs = ms;
    return true;
  }
  // Maps the name to the member it switches on. A null pointer means that no option has this name,
  // which is an answer of false and not an error, so that parseArgs can word the message with the
  // whole argument.
  bool* target = name == "--json"                   ? &o.json
                 : name == "--fleet"                ? &o.fleet
                 : name == "--stdin"                ? &o.passwordsFromStdin
                 : name == "--autowhitelist"        ? &o.autowhitelist
                 : name == "-h" || name == "--help" ? &o.help
                 : name == "--version"              ? &o.version
                                                    : nullptr;
  if (target == nullptr) return false;
  // flag refuses an inline value, so "--json=1" is an error and not a silent true.
  if (Status st = flag(*target); !st) return Fail(st.error());
  return true;
}

// What an admin command (status, locks, explain, unlock) accepts.
Status checkAdminCommand(const Options& o) {
  if (o.passwordsFromStdin) return Fail(Errorf("--stdin is only for failed"));
  const bool selects = o.command == "locks" || o.command == "unlock";
  // Past this test a set user or ip implies locks or unlock, which the tests below build on.
  if ((o.user || o.ip) && !selects) return Fail(Errorf("--user and --ip are for locks and unlock"));
  if ((o.user && o.user->empty()) || (o.ip && o.ip->empty())) {
    return Fail(Errorf("--user and --ip need a value"));
  }
  // HOST is optional, but USER has to be there and not empty, since runAdmin reads args[0]
  // unconditionally.
  if (o.command == "explain") {
    if (o.args.empty() || o.args.size() > 2 || o.args[0].empty()) {
      return Fail(Errorf("explain needs USER [HOST]"));
    }
  } else if (!o.args.empty()) {
    return Fail(Errorf("{} takes no arguments{}", o.command,
                       selects ? " (select with --user and --ip)" : ""));
  }
  if (o.command == "unlock" && !o.user && !o.ip) {
    return Fail(Errorf("unlock needs --user, --ip or both"));
  }
  // An autowhitelist belongs to a pair, so both halves are required. The fleet test below refuses
  // --user, and therefore the two options can never pass together.
  if (o.autowhitelist && (o.command != "unlock" || !o.user || !o.ip)) {
    return Fail(Errorf("--autowhitelist is for unlock, with --user and --ip"));
  }
  if (o.fleet && (o.command != "unlock" || o.user || !o.ip)) {
    return Fail(Errorf("--fleet is for unlock --ip A alone"));
  }
  return Ok();
}

// What a module command (check, failed, success) accepts.
Status checkModuleCommand(const Options& o) {
  if (o.user || o.ip) return Fail(Errorf("--user and --ip are for locks and unlock"));
  if (o.autowhitelist) return Fail(Errorf("--autowhitelist is for unlock"));
  // The number of arguments the command must have: USER and HOST. With passwords on the command
  // line it is set to the number given, once that is known to be at least 3, so that the common
  // test at the end lets through as many passwords as there are. With --stdin it stays 2, and a
  // password left on the command line is refused.
  size_t want = 2;
  if (o.command == "failed") {
    if (!o.passwordsFromStdin && o.args.size() < 3) {
      return Fail(Errorf("failed needs USER HOST and at least one PASSWORD"));
    }
    if (!o.passwordsFromStdin) want = o.args.size();
  } else if (o.command != "check" && o.command != "success") {
    return Fail(Errorf("unknown command {:?}", o.command));
  } else if (o.passwordsFromStdin) {
    return Fail(Errorf("--stdin is only for failed"));
  }
  if (o.args.size() != want) {
    return Fail(Errorf("{} needs USER HOST{}", o.command, o.command == "failed" ? "" : " only"));
  }
  return Ok();
}

// Options may stand anywhere; "--" ends them. "--name=value" and "--name value" both work.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Once "--" has been seen everything is positional, a second "--" included. A lone "-" and an
    // empty argument are positional too, being shorter than two characters.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = arg;
    // Unset when the argument carries no value of its own. It is distinct from an empty value:
    // "--ip=" has one, "--ip" has none and takes the next argument.
    std::optional<std::string_view> inlineValue;
    if (arg.starts_with("--")) {
      // Splits at the first "=", so a value may hold more of them: "--key-file=/a=b" gives the
      // name "--key-file" and the value "/a=b".
      if (size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
    } else if (arg.size() > 2) {  // -fCONFIG
      name = arg.substr(0, 2);
      inlineValue = arg.substr(2);
    }
    // Hands out the option's value, and moves i past it when it is the next argument. It must
    // therefore run at most once for an option, and applyOption calls it only for names that take
    // a value. The next argument is taken whatever it begins with.
    auto value = [&]() -> Result<std::string> {
      if (inlineValue) return std::string(*inlineValue);
      if (i + 1 >= argc) return Fail(Errorf("option {} needs a value", name));
      return std::string(argv[++i]);
    };
    auto flag = [&](bool& target) -> Status {
      if (inlineValue) return Fail(Errorf("option {} takes no value", name));
      target = true;
      return Ok();
    };
    Result<bool> taken = applyOption(o, name, value, flag);
    if (!taken) return Fail(taken.error());
    if (!*taken) return Fail(Errorf("unknown option {}", arg));
  }
  // Help and version need no command, so they return before the commands are checked. Options are
  // still all read first: an unknown one beside --help remains a usage error.
  if (o.help || o.version) return o;
  if (positional.empty()) return Fail(Errorf("no command given"));
  o.command = positional.front();
  // The command is the first positional argument and the rest are its own, so "-f X check bob h"
  // and "check bob h -f X" give the same Options.
  o.args.assign(positional.begin() + 1, positional.end());
  Status checked = IsAdminCommand(o.command) ? checkAdminCommand(o) : checkModuleCommand(o);
  if (!checked) return Fail(checked.error());
  return o;
}

// The key file's content with white space removed at both ends.
Result<Secret> readKeyFile(const std::string& path) {
  file::ReadOptions opts;
  // The name to use for the file in error messages, in place of the bare path.
  opts.name = "key file " + path;
  Result<Secret> content = file::ReadSecret(path, opts);
  if (!content) return Fail(content.error());
  // The trimming lets a file written by an editor or by echo, with a final newline, give the same
  // key as one without. The emptiness test comes after it, so a file of blanks only is refused as
  // well.
  Secret key(text::TrimAsciiSpace(*content));
  if (key.empty()) return Fail(Errorf("key file {} is empty", path));
  return key;
}

// What a module command needs to reach the daemon: the socket's path and the shared key that both
// fingerprints the passwords and signs the request.
struct Endpoint {
  std::string socket;
  Secret key;
};

// Command-line values win over the configuration's. The configuration is loaded unless both
// --socket and --key-file are given, since one alone leaves the other to be found; with both, the
// configuration file is not read at all and need not exist. If it is loaded and fails, the command
// fails, even when the failure concerns the half that was overridden.
Result<Endpoint> resolveEndpoint(const Options& o) {
  Endpoint e;
  if (!o.socket || !o.keyFile) {
    Result<agent::Config> cfg = agent::ConfigLoad(o.config);
    if (!cfg) return Fail(cfg.error());
    e.socket = cfg->Socket;
    e.key = cfg->SharedKey;
  }
  if (o.socket) e.socket = *o.socket;
  if (o.keyFile) {
    Result<Secret> key = readKeyFile(*o.keyFile);
    if (!key) return Fail(key.error());
    e.key = std::move(*key);
  }
  return e;
}

// Turns each line into its fingerprint as it is read, so that the list returned holds no password.
// The order and any repeated lines are kept. An input without a single line is an error, because a
// "failed" report needs at least one password.
Result<std::vector<std::string>> readPasswords(std::string_view key, std::string_view user) {
  std::vector<std::string> hashes;
  std::string line;
  while (std::getline(std::cin, line)) {
    // getline removes only the "\n"; a file with "\r\n" line ends would otherwise put the "\r"
    // into the password and change its fingerprint.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    hashes.push_back(agent::hmacFingerprint(key, user, line));
    // Overwrites the clear text once its fingerprint is taken. OPENSSL_cleanse is used since a
    // plain memset before the buffer's reuse could be optimised away.
    OPENSSL_cleanse(line.data(), line.size());
  }
  if (hashes.empty()) return Fail(Errorf("no password on standard input"));
  return hashes;
}

// Owns a connected descriptor and closes it on every way out of run. It cannot be copied, as two
// owners would close the same descriptor twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Gives a connected stream socket that the caller has to close. The time-out is split into seconds
// and microseconds for SO_SNDTIMEO: 1500 ms become 1 s and 500,000 µs. It limits each blocking
// connect or send on its own; reading is limited by readReply's deadline instead.
Result<int> connectUnix(const std::string& path, int64_t timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused as well, so that at least one zero byte of the cleared
  // structure remains behind it as terminator. It also keeps the memcpy below within the array.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("bad socket path {:?}", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError(errno, "socket"));
  // Bounds connect (on a full backlog) and the write.
  timeval tv{static_cast<time_t>(timeoutMs / 1000),
             static_cast<suseconds_t>(timeoutMs % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(SystemError(err, fmt::format("connect {}", path)));
  }
  return fd;
}

// Reads until the bytes form one JSON value, the daemon closes, or the deadline passes. An
// empty result means the daemon closed without replying.
Result<std::string> readReply(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string reply;
  char buf[4096];
  for (;;) {
    // Recomputed on every turn, so that signals and a reply arriving in pieces do not extend the
    // wait. The cast cuts off fractions: with less than 1 ms left the count is 0 and the read is
    // given up.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error("read reply: timed out", kind::kTimeout, 0, true));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(errno, "poll"));
    }
    // poll's time ran out; the test at the top of the loop then reports the time-out, in one
    // place.
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(errno, "read reply"));
    }
    if (n == 0) {
      // A close before the first byte is no error here: it is how the daemon answers failed and
      // success, and run judges it by the command. A close after some bytes means that the JSON
      // value was cut short.
      if (reply.empty()) return reply;
      return Fail(Errorf("incomplete reply {:?}", reply));
    }
    reply.append(buf, static_cast<size_t>(n));
    // Ends the read without waiting for the daemon to close. A stream may deliver the reply in
    // pieces: {"action": alone is not valid JSON and the loop goes on, and the piece with the
    // closing brace completes it.
    if (nlohmann::json::accept(reply)) return reply;
    if (reply.size() > kMaxReply) return Fail(Errorf("reply exceeds {} bytes", kMaxReply));
  }
}

// Builds the object that the usage text promises, with its keys in a fixed order. The texts go
// through AppendString, which adds them as JSON strings; reply tells a daemon's answer from a
// missing one or a local error.
std::string jsonLine(std::string_view action, std::string_view message, bool reply) {
  std::string out = "{\"action\":";
  json::AppendString(out, action);
  out += ",\"message\":";
  json::AppendString(out, message);
  out += reply ? ",\"reply\":true}" : ",\"reply\":false}";
  return out;
}

// Reports on standard error for a person and, with --json, also on standard output, so that a
// script always finds an object there. Callers return its result directly as the exit status.
int fail(const Options& o, const Error& err) {
  std::cerr << "quorvane-pam-cli: " << err.message() << "\n";
  if (o.json) std::cout << jsonLine("error", err.message(), false) << "\n";
  return kExitFailure;
}

// The admin commands.

std::string Field(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Shows at most three units and starts at the largest that is not zero: 93,784 s are "1d 2h 3m",
// the 4 s left over being dropped, and 3,725 s are "1h 2m 5s". A negative time counts as 0.
std::string Duration(int64_t s) {
  if (s < 0) s = 0;
  int64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60;
  if (d > 0) return fmt::format("{}d {}h {}m", d, h, m);
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, s % 60);
  if (m > 0) return fmt::format("{}m {}s", m, s % 60);
  return fmt::format("{}s", s);
}

// Columns padded to their widest cell, two blanks apart; the last column is not padded.
using Row = std::vector<std::string>;

// Raises the widths to fit one more row. It can be called row by row, which lets runLocks find the
// widths while the rows themselves go to the spool; columns seen for the first time start at 0.
void Widen(std::vector<size_t>& width, const Row& row) {
  if (width.size() < row.size()) width.resize(row.size());
  for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
}

void PrintRow(const Row& row, const std::vector<size_t>& width) {
  std::string line;
  for (size_t i = 0; i < row.size(); ++i) {
    line += row[i];
    // Every row printed must have gone through Widen before, or this unsigned difference would
    // wrap round to a huge count. For a width of 6 and a cell of 2 it gives 6 - 2 + 2 = 6 blanks.
    if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
  }
  std::cout << line << "\n";
}

// Goes through the rows twice, since no row can be padded before the widest cell of all is known.
void PrintTable(const std::vector<Row>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) Widen(width, row);
  for (const auto& row : rows) PrintRow(row, width);
}

// Lays out the daemon's status answer as two columns, name and text. Sections are fetched with an
// empty object as default, so one that the answer lacks shows as off, unreachable or blank cells
// and does not end the command.
void PrintStatus(const nlohmann::json& s) {
  std::vector<Row> rows;
  rows.push_back({"version", Field(s, "version")});
  rows.push_back({"uptime", fmt::format("{} (since {})", Duration(s.value("uptime_seconds", 0)),
                                        Field(s, "started_at"))});
  rows.push_back({"configuration", Field(s, "config_file")});
  rows.push_back({"generation since", Field(s, "generation_started_at")});
  const auto& store = s.value("store", nlohmann::json::object());
  // Starts as the path alone and is extended by the first case that applies: unavailable, then the
  // counts, then an error. An unavailable store is therefore reported as such even if counts are
  // present too.
  std::string storeText = Field(store, "path");
  if (store.contains("unavailable_since")) {
    // Outcomes wait in memory for the store: what matters first.
    storeText =
        fmt::format("unavailable since {} ({})", Field(store, "unavailable_since"), storeText);
  } else if (store.contains("records")) {
    storeText +=
        fmt::format(": {} records, {} bytes", Field(store, "records"), Field(store, "bytes"));
  } else if (store.contains("error")) {
    storeText += ": " + Field(store, "error");
  }
  rows.push_back({"store", storeText});
  rows.push_back({"connections open", Field(s, "connections_open")});
  const auto& key = s.value("shared_key", nlohmann::json::object());
  rows.push_back({"shared key", Field(key, "text")});
  const auto& iplist = s.value("iplist", nlohmann::json::object());
  rows.push_back({"IP-list daemon", iplist.value("reachable", false)
                                        ? "reachable"
                                        : "unreachable: " + Field(iplist, "error")});
  const auto& bl = s.value("blocklists", nlohmann::json::object());
  // A missing "enabled" reads as off, here and for the statistics and error reporting below.
  if (!bl.value("enabled", false)) {
    rows.push_back({"blocklists", "off"});
  } else {
    // Grows by one part for each zone, in the form "name server N; Z1 answers; Z2 unreachable: E".
    std::string text = "name server " + Field(bl, "nameserver");
    for (const auto& z : bl.value("servers", nlohmann::json::array())) {
      text += fmt::format(
          "; {} {}", Field(z, "zone"),
          z.value("reachable", false) ? "answers" : "unreachable: " + Field(z, "error"));
    }
    rows.push_back({"blocklists", text});
  }
  const auto& st = s.value("statistics", nlohmann::json::object());
  if (!st.value("enabled", false)) {
    rows.push_back({"statistics", "off"});
  } else {
    rows.push_back(
        {"statistics", fmt::format("breaker {}, {} batches sent, {} failed, {} dropped",
                                   Field(st, "breaker"), Field(st, "batches_sent"),
                                   Field(st, "batches_failed"), Field(st, "batches_dropped"))});
  }
  const auto& er = s.value("error_reporting", nlohmann::json::object());
  std::string reportsText = "off";
  if (er.value("enabled", false)) {
    reportsText = fmt::format("on, {} delivered, {} failed, {} dropped", Field(er, "delivered"),
                              Field(er, "failed"), Field(er, "dropped"));
    // Added only when the answer has the key at all: without it nothing is claimed about the last
    // delivery, as opposed to a false, which says that it failed.
    if (er.contains("reachable")) {
      reportsText += er.value("reachable", false) ? ", reachable" : ", last delivery failed";
    }
  }
  rows.push_back({"error reporting", reportsText});
  // The row appears only if the answer has a fleet section. A state other than "on" is shown as it
  // is, without the connection details.
  if (s.contains("fleet")) {
    const auto& f = s["fleet"];
    std::string text = Field(f, "state");
    if (text == "on") {
      text =
          fmt::format("server {}, stream {}, {}, consumer lag {} messages ({}s), outbox {}",
                      Field(f, "server_id"), Field(f, "stream"),
                      f.value("connected_node", "").empty() ? "not connected"
                                                            : "node " + Field(f, "connected_node"),
                      Field(f, "consumer_lag_messages"), Field(f, "consumer_lag_seconds"),
                      Field(f, "outbox_depth"));
      for (const auto& [server, skew] : f.value("skew_seconds", nlohmann::json::object()).items()) {
        text += fmt::format(", skew {} {}s", server, skew.dump());
      }
    }
    rows.push_back({"fleet", text});
  }
  PrintTable(rows);
}

// Makes seven cells in the order of the headers in runLocks and PrintUnlock. The number has to
// stay equal to theirs: runLocks reads rows back from the spool by its header's size, and
// PrintUnlock replaces cells 4 to 6 by index.
Row LockRow(const nlohmann::json& l) {
  // A fleet lock names the server it came from (none: counted across the fleet).
  std::string kind = Field(l, "kind");
  if (kind == "fleet" && !Field(l, "server").empty()) kind += " from " + Field(l, "server");
  return {kind,
          l.contains("user") ? Field(l, "user") : "-",
          l.contains("ip") ? Field(l, "ip") : "-",
          Field(l, "attempts"),
          Field(l, "started_at_text"),
          Field(l, "ends_at_text"),
          Field(l, "message")};
}

// Prints one line with who was asked about and the answer, then the steps as a table. The address
// is added in parentheses only when it differs from the host given, so a HOST that is already the
// address is not shown twice.
void PrintExplain(const nlohmann::json& j) {
  std::string who = Field(j, "user");
  if (!Field(j, "host").empty()) {
    who += " from " + Field(j, "host");
    if (Field(j, "ip") != Field(j, "host")) who += " (" + Field(j, "ip") + ")";
  }
  std::cout << who << ": " << Field(j, "answer");
  if (j.contains("message")) std::cout << " \"" << Field(j, "message") << "\"";
  std::cout << "\n";
  std::vector<Row> rows;
  for (const auto& step : j.value("steps", nlohmann::json::array())) {
    std::string result = Field(step, "result");
    // The detail comes in two forms: a text, joined to the step's result, or an array with one
    // entry for each zone, which become rows of their own, indented below the step. An absent
    // detail is null and adds nothing.
    const auto& detail = step.value("detail", nlohmann::json());
    if (detail.is_string()) result += ": " + detail.get<std::string>();
    rows.push_back({"  " + Field(step, "step"), result});
    if (detail.is_array()) {
      for (const auto& z : detail) {
        std::string text = Field(z, "answer");
        if (z.contains("error")) text += ": " + Field(z, "error");
        rows.push_back({"    " + Field(z, "zone"), text});
      }
    }
  }
  PrintTable(rows);
}

// Prints what an unlock did: first whether and how it went to the fleet, if the answer says so,
// then the entries removed here. The two are independent, so a request sent to the fleet may still
// be followed by "nothing to unlock".
void PrintUnlock(const nlohmann::json& j) {
  if (j.contains("fleet")) {
    std::cout << (j["fleet"].value("signed", false)
                      ? "sent to the fleet, signed: every server also ends its own IP lock\n"
                      : "sent to the fleet, not signed: servers end the fleet's lock only\n");
  }
  const auto& removed = j.value("removed", nlohmann::json::array());
  if (removed.empty()) {
    std::cout << "nothing to unlock\n";
    return;
  }
  std::vector<Row> rows = {{"REMOVED", "USER", "IP", "ATTEMPTS", "STARTED", "ENDS", "MESSAGE"}};
  for (const auto& l : removed) {
    Row row = LockRow(l);
    // The entry held counted attempts but no lock, so it has no start, end or message to show.
    if (!l.value("locked", false)) {
      row[4] = row[5] = "-";
      row[6] = "(not locked)";
    }
    rows.push_back(std::move(row));
  }
  PrintTable(rows);
}

// "%XX" for every byte but the unreserved ones.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // unsigned char matters: std::isalnum is undefined for the negative values that a signed char
  // gives bytes above 0x7F. A blank becomes "%20", and "&" becomes "%26" and so cannot begin
  // another parameter.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A listing held in a temporary file until it is complete, so that memory stays that of one
// page and the output is all of it or, after an error, none of it. The file is removed at once
// and goes with the object; it lies in $TMPDIR (default /tmp).
class Spool {
 public:
  static Result<std::unique_ptr<Spool>> Create() {
    // An empty TMPDIR counts as unset; otherwise the path would lie in the root directory.
    const char* dir = std::getenv("TMPDIR");
    std::string path = fmt::format("{}/quorvane-pam-cli-XXXXXX", dir && *dir ? dir : "/tmp");
    // mkstemp replaces the X's in place, hence the writable data(). The name is needed only until
    // the unlink that follows: the open descriptor keeps the file alive without it, so no exit,
    // not even a kill, leaves it behind.
    int fd = ::mkstemp(path.data());
    if (fd < 0) return Fail(SystemError(errno, "temporary file in " + path));
    ::unlink(path.c_str());
    // One stream for writing and reading. From here on it owns the descriptor, so the destructor's
    // fclose closes both; when fdopen fails the descriptor still has to be closed by hand.
    std::FILE* f = ::fdopen(fd, "w+");
    if (f == nullptr) {
      ::close(fd);
      return Fail(SystemError(errno, "temporary file"));
    }
    return std::unique_ptr<Spool>(new Spool(f));
  }
  ~Spool() { std::fclose(f_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The result of fwrite is not looked at here: a failed write sets the stream's error flag, which
  // stays set until Rewind tests it.
  void Write(std::string_view s) { std::fwrite(s.data(), 1, s.size(), f_); }
  // A row as cells of a length and their bytes: cells may hold any byte.
  void WriteRow(const Row& row) {
    for (const std::string& cell : row) {
      // The length goes first, in the machine's own byte order, which is enough as the same
      // process reads it back. A cell "bob" takes 4 + 3 bytes, and an empty one just the 4 of its
      // length.
      const uint32_t n = static_cast<uint32_t>(cell.size());
      std::fwrite(&n, sizeof n, 1, f_);
      Write(cell);
    }
  }
  // Ends the writing; what was written is then read from its beginning.
  Status Rewind() {
    // The flush brings out errors of data still buffered, such as a full disk, before any output
    // is made. The order matters: std::rewind clears the error flag, so ferror has to be asked
    // first.
    if (std::fflush(f_) != 0 || std::ferror(f_)) {
      return Fail(SystemError(errno, "write temporary file"));
    }
    std::rewind(f_);
    return Ok();
  }
  // Copies what was written to standard output.
  void CopyOut() {
    char buf[64 * 1024];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) std::cout.write(buf, n);
  }
  // The next row of `cells` cells; false at the end.
  bool ReadRow(Row& row, size_t cells) {
    // cells must be the number the rows were written with, since the file marks no row ends.
    row.resize(cells);
    for (std::string& cell : row) {
      uint32_t n = 0;
      if (std::fread(&n, sizeof n, 1, f_) != 1) return false;
      cell.resize(n);
      if (n > 0 && std::fread(cell.data(), 1, n, f_) != n) return false;
    }
    return true;
  }

 private:
  explicit Spool(std::FILE* f) : f_(f) {}
  std::FILE* f_;
};

// Why the admin socket could not be reached, in an administrator's words, when a connection
// of its own says so (the HTTP client's error names no socket).
std::optional<Error> unreachableAdmin(const std::string& socket) {
  // Tries a connection only to learn its errno, waiting at most a second. If it succeeds, the
  // socket was not the reason, and askAdmin falls back on the HTTP client's error.
  Result<int> fd = connectUnix(socket, 1000);
  if (fd) {
    ::close(*fd);
    return std::nullopt;
  }
  switch (ErrnoOf(fd.error())) {
    case EACCES:
    case EPERM:
      return Errorf("admin socket {}: permission denied: the admin socket is root's only", socket);
    case ENOENT:
      return Errorf(
          "admin socket {} is not there: the daemon does not run or serves no admin "
          "socket there (systemctl status quorvane-pam)",
          socket);
    case ECONNREFUSED:
      return Errorf("admin socket {}: nothing listens on it (systemctl status quorvane-pam)",
                    socket);
    default:
      return std::nullopt;
  }
}

// One admin request: the daemon's JSON answer, or why there is none.
Result<nlohmann::json> askAdmin(const http::Client& client, const std::string& socket,
                                const std::string& url, const std::string* postBody) {
  Result<http::Response> resp =
      postBody != nullptr ? client.Post(url, {{"Content-Type", "application/json"}}, *postBody)
                          : client.Get(url);
  if (!resp) {
    if (std::optional<Error> why = unreachableAdmin(socket)) return Fail(*why);
    return Fail(Errorf("admin socket {}: {}", socket, resp.error()));
  }
  // Parsed without exceptions, because an error answer need not be JSON. A body that cannot be
  // parsed gives a discarded value, for which is_object() is false; the status is judged first, so
  // such a body is then quoted as the reason.
  nlohmann::json answer = nlohmann::json::parse(resp->body, nullptr, false);
  if (resp->status != 200) {
    std::string why = answer.is_object() ? Field(answer, "error") : resp->body;
    return Fail(Errorf("the daemon answered {}: {}", resp->status, why));
  }
  if (!answer.is_object()) return Fail(Errorf("unexpected answer {:?}", resp->body));
  return answer;
}

// Locks asked for in one page of the listing.
constexpr size_t kLocksPage = 1000;

// Follows the listing's pages from cursor to cursor and prints them as one listing: the table,
// or with --json the daemon's JSON of the whole listing (its "now" that of the first page).
int runLocks(const Options& o, const http::Client& client, const std::string& socket,
             const std::string& query) {
  // Created before the first request, so that a temporary directory that cannot be written to ends
  // the command before the daemon is asked.
  Result<std::unique_ptr<Spool>> spool = Spool::Create();
  if (!spool) return fail(o, spool.error());
  const Row header = {"KIND", "USER", "IP", "ATTEMPTS", "STARTED", "ENDS", "MESSAGE"};
  std::vector<size_t> width;
  // The headers take part in the widths, or a column with only short cells would be narrower than
  // its title.
  Widen(width, header);
  std::string now, cursor;
  size_t listed = 0;
  for (bool first = true;; first = false) {
    // The filter is repeated on every page. An empty query gives "/locks?limit=1000", and
    // "?user=bob" gives "/locks?user=bob&limit=1000", with the escaped cursor added from the
    // second page on.
    std::string url = fmt::format("http://localhost/locks{}{}limit={}", query,
                                  query.empty() ? "?" : "&", kLocksPage);
    if (!cursor.empty()) url += "&cursor=" + QueryEscape(cursor);
    Result<nlohmann::json> page = askAdmin(client, socket, url, nullptr);
    if (!page) return fail(o, page.error());
    if (first) now = Field(*page, "now");
    // Entries are spooled in the form they will be printed in: with --json as JSON joined by
    // commas across page borders, otherwise as cells, whose padding has to wait for the last page.
    for (const auto& l : page->value("locks", nlohmann::json::array())) {
      if (o.json) {
        if (listed > 0) (*spool)->Write(",");
        (*spool)->Write(l.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      } else {
        Row row = LockRow(l);
        Widen(width, row);
        (*spool)->WriteRow(row);
      }
      ++listed;
    }
    auto next = page->find("cursor");
    // A page without a text as cursor is the last one.
    if (next == page->end() || !next->is_string()) break;
    cursor = next->get<std::string>();
  }
  // Everything that can fail on the way has been done by now, and standard output is still
  // untouched, so an error leaves it without half a listing.
  if (auto s = (*spool)->Rewind(); !s) return fail(o, s.error());
  if (o.json) {
    std::cout << "{\"locks\":[";
    (*spool)->CopyOut();
    std::cout << "],\"now\":" << now << "}\n";
  } else if (listed == 0) {
    std::cout << "no lock in force\n";
  } else {
    PrintRow(header, width);
    Row row;
    while ((*spool)->ReadRow(row, header.size())) PrintRow(row, width);
  }
  return kExitOK;
}

int runAdmin(const Options& o) {
  std::string socket;
  if (o.adminSocket) {
    socket = *o.adminSocket;
  } else {
    // Only the socket is taken from the configuration: its other problems (a key file a user
    // other than root cannot read) are no concern of a command that does not sign.
    std::vector<agent::ConfigProblem> ignored;
    // The problems collected are dropped, and only a load that fails altogether ends the command.
    // This differs from resolveEndpoint, which needs the key and uses the stricter call.
    Result<agent::Config> cfg = agent::ConfigLoad(o.config, ignored);
    if (!cfg) return fail(o, cfg.error());
    socket = cfg->AdminSocket;
  }
  if (socket.empty()) return fail(o, Error("the configuration names no admin socket"));

  // The commands' names are also the paths they are served under, so "status" asks for "/status".
  std::string target = "/" + o.command;
  std::string body;
  std::string query;
  // Builds the query piece by piece: the first parameter gets "?", later ones "&". For the user "a
  // b" and the ip "x" this gives "?user=a%20b&ip=x".
  auto add = [&query](std::string_view name, const std::string& value) {
    query += (query.empty() ? "?" : "&") + std::string(name) + "=" + QueryEscape(value);
  };
  if (o.command == "locks") {
    if (o.user) add("user", *o.user);
    if (o.ip) add("ip", *o.ip);
  } else if (o.command == "explain") {
    add("user", o.args[0]);
    // HOST travels under the name "ip", whatever form it was given in.
    if (o.args.size() > 1) add("ip", o.args[1]);
  } else if (o.command == "unlock") {
    nlohmann::json b = nlohmann::json::object();
    if (o.user) b["user"] = *o.user;
    if (o.ip) b["ip"] = *o.ip;
    if (o.autowhitelist) b["autowhitelist"] = true;
    if (o.fleet) b["fleet"] = true;
    // Command-line bytes need not be UTF-8, and dump throws on invalid UTF-8 by default. The
    // replace handler puts U+FFFD in place of such bytes instead.
    body = b.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  // The time-out is --timeout but at least 30 seconds: the default 5000 ms becomes 30,000, and
  // 60,000 stays as it is.
  http::ClientOptions co;
  co.unixSocket = socket;
  // explain and status wait for the IP-list daemon and the blocklists, each bounded.
  co.timeout = std::chrono::milliseconds(std::max<int64_t>(o.timeoutMs, 30'000));
  http::Client client(co);
  if (o.command == "locks") return runLocks(o, client, socket, query);
  // unlock changes state and goes as a POST with its selection in the body. The others pass a null
  // body, which makes askAdmin send a GET.
  Result<nlohmann::json> asked = askAdmin(client, socket, "http://localhost" + target + query,
                                          o.command == "unlock" ? &body : nullptr);
  if (!asked) return fail(o, asked.error());
  const nlohmann::json& answer = *asked;

  if (o.json) {
    std::cout << answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else if (o.command == "status") {
    PrintStatus(answer);
  } else if (o.command == "explain") {
    PrintExplain(answer);
  } else {
    PrintUnlock(answer);
  }
  // The exit status follows from the answer alone and is the same with and without --json.
  if (o.command == "explain") {
    std::string a = Field(answer, "answer");
    if (a == agent::kActionOK) return kExitOK;
    if (a == agent::kActionBlocked) return kExitBlocked;
    return kExitFailure;
  }
  if (o.command == "unlock") {
    // A request passed to the fleet counts as done even if nothing was removed on this server.
    // Otherwise an empty list gives 1, so a script can tell "nothing there" from a real removal.
    if (answer.contains("fleet")) return kExitOK;
    return answer.value("removed", nlohmann::json::array()).empty() ? kExitBlocked : kExitOK;
  }
  return kExitOK;
}

int run(const Options& o) {
  if (IsAdminCommand(o.command)) return runAdmin(o);
  Result<Endpoint> endpoint = resolveEndpoint(o);
  if (!endpoint) return fail(o, endpoint.error());

  Request req;
  req.Type = o.command;
  req.Service = o.service;
  // Both elements exist: checkModuleCommand lets no module command through with fewer than two
  // arguments.
  req.User = o.args[0];
  req.Host = o.args[1];
  if (o.command == "failed") {
    std::vector<std::string> hashes;
    if (o.passwordsFromStdin) {
      Result<std::vector<std::string>> h = readPasswords(endpoint->key, req.User);
      if (!h) return fail(o, h.error());
      hashes = std::move(*h);
    } else {
      // The passwords begin after USER and HOST. They get the same fingerprint as those from
      // standard input, so both ways report the same value for the same password.
      for (size_t i = 2; i < o.args.size(); ++i) {
        hashes.push_back(agent::hmacFingerprint(endpoint->key, req.User, o.args[i]));
      }
    }
    req.Hash = std::move(hashes);
  }
  // Wall-clock time in milliseconds since the epoch, as another process has to understand it. The
  // deadline below uses the steady clock instead, so that a clock change cannot shorten or
  // lengthen the wait.
  req.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  req.Timeout = o.timeoutMs;
  // Signed after all the fields are set and marshalled right after, so nothing changes between the
  // signature and the bytes sent.
  req.SignWith(build::kSignaturePrefix, endpoint->key);

  std::string data = req.MarshalJSON();
  // The limit is tested on the finished JSON, signature included. A request over it would reach
  // the daemon cut off, so it is not sent. Many passwords in one "failed" can cause this, hence
  // the status of a usage error.
  if (data.size() > kMaxRequest) {
    std::cerr << "quorvane-pam-cli: the request is " << data.size()
              << " bytes; the daemon reads at most " << kMaxRequest << "\n";
    return kExitUsage;
  }

  // Taken before connecting, so that time spent on connect and send is deducted from the time left
  // for the reply.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeoutMs);
  Result<int> fd = connectUnix(endpoint->socket, o.timeoutMs);
  if (!fd) return fail(o, fd.error());
  Socket sock(*fd);
  // MSG_NOSIGNAL turns a connection already closed by the daemon into an EPIPE error; without it
  // SIGPIPE would end the process with no message. A short count is an error and is not continued,
  // as the daemon takes the request in one read.
  ssize_t n = ::send(sock.fd(), data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(o, SystemError(errno, "write request"));
  if (static_cast<size_t>(n) != data.size()) {
    return fail(o, Errorf("write request: {} of {} bytes written", n, data.size()));
  }

  Result<std::string> reply = readReply(sock.fd(), deadline);
  if (!reply) return fail(o, reply.error());
  // Silence is the normal answer to failed and success, but check asked a question and cannot go
  // without a reply.
  if (reply->empty()) {
    if (o.command == "check")
      return fail(o, Errorf("the daemon closed the connection without a reply (a wrong shared key "
                            "or signature prefix gets none)"));
    if (o.json) std::cout << jsonLine("", "", false) << "\n";
    return kExitOK;
  }

  // readReply has made sure that this is JSON, but not that it is an object with a text as action:
  // "[]" and "{}" both end here as unexpected.
  nlohmann::json parsed = nlohmann::json::parse(*reply, nullptr, /*allow_exceptions=*/false);
  auto action = parsed.is_object() ? parsed.find("action") : parsed.end();
  if (!parsed.is_object() || action == parsed.end() || !action->is_string()) {
    return fail(o, Errorf("unexpected reply {:?}", *reply));
  }
  std::string actionText = action->get<std::string>();
  // Stays empty when the reply has no message or one that is no text; only the action is required.
  std::string message;
  if (auto m = parsed.find("message"); m != parsed.end() && m->is_string()) {
    message = m->get<std::string>();
  }
  if (o.json) {
    std::cout << jsonLine(actionText, message, true) << "\n";
  } else {
    std::cout << *reply << "\n";
  }
  // Any other action, a failure or one unknown here, gives status 3, so a script does not take it
  // for permission.
  if (actionText == agent::kActionOK) return kExitOK;
  if (actionText == agent::kActionBlocked) return kExitBlocked;
  return kExitFailure;
}

}  // namespace
}  // namespace qv::cli

int main(int argc, char** argv) {
  // Usage errors are reported here and not through fail: no Options exist yet, so there is no
  // telling whether --json was wanted, and the usage text follows on standard error.
  qv::Result<qv::cli::Options> opts = qv::cli::parseArgs(argc, argv);
  if (!opts) {
    std::cerr << "quorvane-pam-cli: " << opts.error().message() << "\n\n" << qv::cli::usageText();
    return qv::cli::kExitUsage;
  }
  if (opts->help) {
    std::cout << qv::cli::usageText();
    return qv::cli::kExitOK;
  }
  if (opts->version) {
    std::cout << qv::agent::VersionText("quorvane-pam-cli");
    return qv::cli::kExitOK;
  }
  return qv::cli::run(*opts);
}
