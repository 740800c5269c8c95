// quorvane-pam-cli: speaks the module protocol to the daemon, as the PAM module does, for an
// administrator or a script. One command per run; single-threaded.
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/build_info.h"
#include "agent/config.h"
#include "agent/serving/fingerprint.h"
#include "agent/serving/request.h"
#include "platform/error/result.h"
#include "platform/file/file.h"
#include "platform/json/json_string.h"
#include "platform/text/text.h"
#include "qv/build_config.h"

namespace qv::cli {
namespace {

using agent::Request;

constexpr int kExitOK = 0;
constexpr int kExitBlocked = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 3;

// The daemon reads a request in one read of at most this many bytes.
constexpr size_t kMaxRequest = 2048;
constexpr size_t kMaxReply = 64 * 1024;

constexpr std::string_view kUsage = R"(usage: quorvane-pam-cli [options] COMMAND ARGS...

Sends one signed request to the daemon's module socket, the way the PAM module does.

commands:
  check USER HOST                ask whether USER may log in from HOST; prints the reply
  failed USER HOST PASSWORD...   report failed log-ins with one or more passwords
  success USER HOST              report a successful log-in

options:
  -f CONFIG           configuration file (default {config});
                      the module socket and the shared key are taken from it
  --socket PATH       module socket, instead of the configuration's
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

exit status: 0 QZX_OK or no reply to failed/success, 1 QZX_BLOCKED, 2 usage error,
             3 QZX_FAILURE, an unexpected reply, or a configuration or connection error
)";

constexpr std::string_view kDefaultService = "quorvane-pam-cli";
constexpr int64_t kDefaultTimeoutMs = 5000;
constexpr int64_t kMaxTimeoutMs = 24 * 3600 * 1000;

struct Options {
  std::string config{build::kConfigFile};
  std::optional<std::string> socket;
  std::optional<std::string> keyFile;
  std::string service{kDefaultService};
  int64_t timeoutMs = kDefaultTimeoutMs;
  bool json = false;
  bool passwordsFromStdin = false;
  bool help = false;
  bool version = false;
  std::string command;
  std::vector<std::string> args;
};

std::string usageText() {
  return fmt::format(kUsage, fmt::arg("config", build::kConfigFile),
                     fmt::arg("service", kDefaultService), fmt::arg("timeout", kDefaultTimeoutMs));
}

// Options may stand anywhere; "--" ends them. "--name=value" and "--name value" both work.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
    } else if (arg.size() > 2) {  // -fCONFIG
      name = arg.substr(0, 2);
      inlineValue = arg.substr(2);
    }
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
    Status st = Ok();
    if (name == "-f" || name == "--config") {
      Result<std::string> v = value();
      if (!v) return Fail(v.error());
      o.config = *v;
    } else if (name == "--socket") {
      Result<std::string> v = value();
      if (!v) return Fail(v.error());
      o.socket = *v;
    } else if (name == "--key-file") {
      Result<std::string> v = value();
      if (!v) return Fail(v.error());
      o.keyFile = *v;
    } else if (name == "--service") {
      Result<std::string> v = value();
      if (!v) return Fail(v.error());
      o.service = *v;
    } else if (name == "--timeout") {
      Result<std::string> v = value();
      if (!v) return Fail(v.error());
      int64_t ms = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
      if (ec != std::errc() || end != v->data() + v->size() || ms <= 0 || ms > kMaxTimeoutMs) {
        return Fail(Errorf("--timeout wants 1 to {} milliseconds, not {:?}", kMaxTimeoutMs, *v));
      }
      o.timeoutMs = ms;
    } else if (name == "--json") {
      st = flag(o.json);
    } else if (name == "--stdin") {
      st = flag(o.passwordsFromStdin);
    } else if (name == "-h" || name == "--help") {
      st = flag(o.help);
    } else if (name == "--version") {
      st = flag(o.version);
    } else {
      return Fail(Errorf("unknown option {}", arg));
    }
    if (!st) return Fail(st.error());
  }
  if (o.help || o.version) return o;
  if (positional.empty()) return Fail(Errorf("no command given"));
  o.command = positional.front();
  o.args.assign(positional.begin() + 1, positional.end());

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
  return o;
}

// The key file's content with white space removed at both ends.
Result<std::string> readKeyFile(const std::string& path) {
  file::ReadOptions opts;
  opts.name = "key file " + path;
  opts.wipe = true;
  Result<std::string> content = file::ReadAll(path, opts);
  if (!content) return Fail(content.error());
  std::string key(text::TrimAsciiSpace(*content));
  explicit_bzero(content->data(), content->size());
  if (key.empty()) return Fail(Errorf("key file {} is empty", path));
  return key;
}

struct Endpoint {
  std::string socket;
  std::string key;
};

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
    Result<std::string> key = readKeyFile(*o.keyFile);
    if (!key) return Fail(key.error());
    e.key = *key;
  }
  return e;
}

Result<std::vector<std::string>> readPasswords(std::string_view key, std::string_view user) {
  std::vector<std::string> hashes;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    hashes.push_back(agent::hmacFingerprint(key, user, line));
    OPENSSL_cleanse(line.data(), line.size());
  }
  if (hashes.empty()) return Fail(Errorf("no password on standard input"));
  return hashes;
}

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

Result<int> connectUnix(const std::string& path, int64_t timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Error("read reply: timed out", kind::kTimeout, 0, true));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(errno, "poll"));
    }
    if (r == 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError(errno, "read reply"));
    }
    if (n == 0) {
      if (reply.empty()) return reply;
      return Fail(Errorf("incomplete reply {:?}", reply));
    }
    reply.append(buf, static_cast<size_t>(n));
    if (nlohmann::json::accept(reply)) return reply;
    if (reply.size() > kMaxReply) return Fail(Errorf("reply exceeds {} bytes", kMaxReply));
  }
}

std::string jsonLine(std::string_view action, std::string_view message, bool reply) {
  std::string out = "{\"action\":";
  json::AppendString(out, action);
  out += ",\"message\":";
  json::AppendString(out, message);
  out += reply ? ",\"reply\":true}" : ",\"reply\":false}";
  return out;
}

int fail(const Options& o, const Error& err) {
  std::cerr << "quorvane-pam-cli: " << err.message() << "\n";
  if (o.json) std::cout << jsonLine("error", err.message(), false) << "\n";
  return kExitFailure;
}

int run(const Options& o) {
  Result<Endpoint> endpoint = resolveEndpoint(o);
  if (!endpoint) return fail(o, endpoint.error());

  Request req;
  req.Type = o.command;
  req.Service = o.service;
  req.User = o.args[0];
  req.Host = o.args[1];
  if (o.command == "failed") {
    std::vector<std::string> hashes;
    if (o.passwordsFromStdin) {
      Result<std::vector<std::string>> h = readPasswords(endpoint->key, req.User);
      if (!h) return fail(o, h.error());
      hashes = std::move(*h);
    } else {
      for (size_t i = 2; i < o.args.size(); ++i) {
        hashes.push_back(agent::hmacFingerprint(endpoint->key, req.User, o.args[i]));
      }
    }
    req.Hash = std::move(hashes);
  }
  req.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  req.Timeout = o.timeoutMs;
  req.SignWith(build::kSignaturePrefix, endpoint->key);

  std::string data = req.MarshalJSON();
  if (data.size() > kMaxRequest) {
    std::cerr << "quorvane-pam-cli: the request is " << data.size()
              << " bytes; the daemon reads at most " << kMaxRequest << "\n";
    return kExitUsage;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeoutMs);
  Result<int> fd = connectUnix(endpoint->socket, o.timeoutMs);
  if (!fd) return fail(o, fd.error());
  Socket sock(*fd);
  ssize_t n = ::send(sock.fd(), data.data(), data.size(), MSG_NOSIGNAL);
  if (n < 0) return fail(o, SystemError(errno, "write request"));
  if (static_cast<size_t>(n) != data.size()) {
    return fail(o, Errorf("write request: {} of {} bytes written", n, data.size()));
  }

  Result<std::string> reply = readReply(sock.fd(), deadline);
  if (!reply) return fail(o, reply.error());
  if (reply->empty()) {
    if (o.command == "check")
      return fail(o, Errorf("the daemon closed the connection without a reply (a wrong shared key "
                            "or signature prefix gets none)"));
    if (o.json) std::cout << jsonLine("", "", false) << "\n";
    return kExitOK;
  }

  nlohmann::json parsed = nlohmann::json::parse(*reply, nullptr, /*allow_exceptions=*/false);
  auto action = parsed.is_object() ? parsed.find("action") : parsed.end();
  if (!parsed.is_object() || action == parsed.end() || !action->is_string()) {
    return fail(o, Errorf("unexpected reply {:?}", *reply));
  }
  std::string actionText = action->get<std::string>();
  std::string message;
  if (auto m = parsed.find("message"); m != parsed.end() && m->is_string()) {
    message = m->get<std::string>();
  }
  if (o.json) {
    std::cout << jsonLine(actionText, message, true) << "\n";
  } else {
    std::cout << *reply << "\n";
  }
  if (actionText == agent::kActionOK) return kExitOK;
  if (actionText == agent::kActionBlocked) return kExitBlocked;
  return kExitFailure;
}

}  // namespace
}  // namespace qv::cli

int main(int argc, char** argv) {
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
