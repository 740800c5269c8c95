// pam_quorvane: the PAM module that asks the daemon before a log-in ("preauth") and reports how
// it ended ("authfail", "authsucc"), in the manner of pam_faillock.
//
// Loaded into long-running, multi-threaded hosts (sshd, su, FTP daemons): it keeps no globals,
// starts no threads, installs no signal handlers, opens every descriptor close-on-exec, never
// raises SIGPIPE, and keeps its one connection in the PAM handle's own data, so two handles
// never share one. No exception leaves an entry point, and no password or digest is logged.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <poll.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/wire/fingerprint.h"
#include "agent/wire/reply.h"
#include "agent/wire/request.h"
#include "platform/error/result.h"
#include "platform/file/file.h"
#include "platform/ini/ini.h"
#include "platform/text/text.h"
#include "qv/build_config.h"
#include "qv/config_defaults.h"

namespace qv::pam {
namespace {

using Clock = std::chrono::steady_clock;

// The daemon's own defaults, for a configuration file that does not name the socket or the key.
constexpr std::string_view kDefaultSocket = config_defaults::socket;
constexpr std::string_view kDefaultKeyFile = config_defaults::shared_key_file;
constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr const char* kStateName = "pam_quorvane_state";
// Set once the transaction logged that its stack keeps no password token.
constexpr const char* kNoTokenName = "pam_quorvane_no_token";
constexpr int64_t kDefaultTimeoutMs = 5000;
constexpr int64_t kMaxTimeoutMs = 3600 * 1000;
// The daemon reads a request in one read of at most this many bytes.
constexpr size_t kMaxRequest = 2048;
constexpr size_t kMaxReply = 4096;
constexpr size_t kMaxKeyFile = 1 << 20;
// How long a wait for the daemon's answer polls before it sleeps.
constexpr auto kAnswerSpin = std::chrono::microseconds(100);
// Fresh connections tried for an outcome after the kept one is gone.
constexpr int kOutcomeConnections = 2;

enum class Mode { kNone, kPreauth, kAuthfail, kAuthsucc };

struct Options {
  Mode mode = Mode::kNone;
  std::optional<std::string> socket;
  std::optional<std::string> keyFile;
  std::string config{build::kConfigFile};
  int64_t timeoutMs = kDefaultTimeoutMs;
  bool failOpen = true;
  bool debug = false;
};

// Unknown or malformed options are logged and skipped, as PAM modules usually do: a typo in a
// stack must not lock everybody out.
Options parseOptions(pam_handle_t* pamh, int argc, const char** argv) {
  Options o;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    if (arg == "preauth") {
      o.mode = Mode::kPreauth;
    } else if (arg == "authfail") {
      o.mode = Mode::kAuthfail;
    } else if (arg == "authsucc") {
      o.mode = Mode::kAuthsucc;
    } else if (arg == "debug") {
      o.debug = true;
    } else if (arg == "fail=open") {
      o.failOpen = true;
    } else if (arg == "fail=closed") {
      o.failOpen = false;
    } else if (arg.starts_with("socket=") && arg.size() > 7) {
      o.socket = std::string(arg.substr(7));
    } else if (arg.starts_with("keyfile=") && arg.size() > 8) {
      o.keyFile = std::string(arg.substr(8));
    } else if (arg.starts_with("config=") && arg.size() > 7) {
      o.config = std::string(arg.substr(7));
    } else if (arg.starts_with("timeout=")) {
      std::string_view v = arg.substr(8);
      int64_t ms = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
      if (ec == std::errc() && end == v.data() + v.size() && ms > 0 && ms <= kMaxTimeoutMs) {
        o.timeoutMs = ms;
      } else {
        pam_syslog(pamh, LOG_ERR, "bad option %s: timeout wants 1 to %lld milliseconds", argv[i],
                   static_cast<long long>(kMaxTimeoutMs));
      }
    } else {
      pam_syslog(pamh, LOG_ERR, "unknown option %s", argv[i] != nullptr ? argv[i] : "");
    }
  }
  return o;
}

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A text wiped from memory when it goes: the shared key.
struct Secret {
  std::string value;
  ~Secret() { OPENSSL_cleanse(value.data(), value.size()); }
};

int64_t msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left.count() : 0;
}

struct Endpoint {
  std::string socket;
  std::string keyFile;
};

// The socket and key file the daemon uses: the options when given, else the daemon's
// configuration file with its drop-ins, read as the daemon reads them, else the daemon's
// defaults. A configuration that cannot be read is an error, not the defaults: a drop-in may
// have moved the socket or the key.
Result<Endpoint> resolveEndpoint(const Options& o) {
  Endpoint e{std::string(kDefaultSocket), std::string(kDefaultKeyFile)};
  if (!o.socket || !o.keyFile) {
    Result<ini::IniFile> cfg = ini::IniFile::LoadWithDropIns(o.config);
    if (!cfg) {
      return Fail(Errorf("daemon configuration {}: {}", o.config, cfg.error().message()));
    }
    e.socket = cfg->String("socket", kDefaultSocket);
    e.keyFile = cfg->String("shared_key_file", kDefaultKeyFile);
  }
  if (o.socket) e.socket = *o.socket;
  if (o.keyFile) e.keyFile = *o.keyFile;
  return e;
}

// The key file's content without white space at either end. Unlike the daemon, the module has
// no built-in key to fall back on: without the key it cannot sign.
Result<Secret> readKey(const std::string& path) {
  file::ReadOptions opts;
  opts.maxBytes = kMaxKeyFile;
  opts.wipe = true;
  Result<std::string> text = file::ReadAll(path, opts);
  if (!text) return Fail(text.error());
  Secret key{std::move(*text)};
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t b = 0, e = key.value.size();
  while (b < e && isSpace(key.value[b])) ++b;
  while (e > b && isSpace(key.value[e - 1])) --e;
  if (b == e) return Fail(Errorf("key file {} is empty", path));
  Secret trimmed{key.value.substr(b, e - b)};
  return trimmed;
}

// What every request needs: the daemon's socket and the key that signs for it.
struct Daemon {
  std::string socket;
  Secret key;
};

Result<Daemon> findDaemon(const Options& o) {
  Result<Endpoint> ep = resolveEndpoint(o);
  if (!ep) return Fail(ep.error());
  Result<Secret> key = readKey(ep->keyFile);
  if (!key) return Fail(Errorf("cannot sign: {}", key.error().message()));
  return Daemon{std::move(ep->socket), std::move(*key)};
}

// What one PAM transaction carries from "preauth" to the outcome, in the handle's data.
struct State {
  Fd conn;  // the connection "preauth" asked on, when the daemon keeps it open
  // The socket and key "preauth" found, and the options it found them with: an outcome given
  // with the same options signs with them instead of reading the key file again.
  std::optional<Daemon> daemon;
  std::optional<std::string> socketOption, keyFileOption;
  std::string configOption;
  bool allowed = false;  // "preauth" got QZX_OK
  std::string user;
  std::string host;
};

void cleanupState(pam_handle_t*, void* data, int) { delete static_cast<State*>(data); }

State* getState(pam_handle_t* pamh) {
  const void* data = nullptr;
  if (pam_get_data(pamh, kStateName, &data) != PAM_SUCCESS) return nullptr;
  return static_cast<State*>(const_cast<void*>(data));
}

// Replaces the transaction's state; the old one (and its connection) goes through cleanupState.
void setState(pam_handle_t* pamh, std::unique_ptr<State> st) {
  if (pam_set_data(pamh, kStateName, st.get(), cleanupState) == PAM_SUCCESS) st.release();
}

// The daemon of an outcome: the one "preauth" found when the options name the same, else found
// anew.
Result<Daemon> daemonFor(State* st, const Options& o) {
  if (st != nullptr && st->daemon && st->socketOption == o.socket &&
      st->keyFileOption == o.keyFile && st->configOption == o.config) {
    return Daemon{st->daemon->socket, Secret{st->daemon->key.value}};
  }
  return findDaemon(o);
}

// A text of a fingerprint's form (64 lowercase hex digits) from the kernel's CSPRNG: no
// password gives it, and no two failures share it.
Result<std::string> randomFingerprint() {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> bytes{};
  for (size_t got = 0; got < bytes.size();) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError(errno, "getrandom"));
    got += static_cast<size_t>(n);
  }
  return text::Hex(bytes);
}

Result<Fd> connectDaemon(const std::string& path, Clock::time_point deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Errorf("bad socket path \"{}\"", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(SystemError(errno, "socket"));
  // Bounds a connect that waits on a full backlog, and the request's write.
  int64_t ms = std::max<int64_t>(msLeft(deadline), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SystemError(errno, "connect " + path));
  }
  return fd;
}

// One request in one write, as the daemon reads it.
Status sendRequest(int fd, const std::string& data) {
  ssize_t n;
  do {
    n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(SystemError(errno, "write request"));
  if (static_cast<size_t>(n) != data.size()) return Fail(Errorf("write request: short write"));
  return Ok();
}

// What came back after a request: a reply, or the daemon's close without one.
struct Answer {
  std::optional<agent::Response> reply;
};

// Reads until the bytes form a reply, the daemon closes, or the deadline passes. The daemon
// answers within tens of microseconds: the first kAnswerSpin of the wait polls without sleeping,
// since a caller put to sleep waits as long again for its processor to wake.
Result<Answer> readAnswer(int fd, Clock::time_point deadline) {
  std::string data;
  char buf[kMaxReply];
  const auto spinUntil = Clock::now() + kAnswerSpin;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() < spinUntil) continue;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(msLeft(deadline)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(SystemError(errno, "poll"));
      if (r == 0) return Fail(Errorf("no answer within the time-out"));
      continue;
    }
    if (n < 0) return Fail(SystemError(errno, "read reply"));
    if (n == 0) {
      if (data.empty()) return Answer{};
      return Fail(Errorf("incomplete reply ({} bytes)", data.size()));
    }
    data.append(buf, static_cast<size_t>(n));
    if (Result<agent::Response> reply = agent::ParseReply(data)) return Answer{std::move(*reply)};
    if (data.size() > kMaxReply) return Fail(Errorf("reply exceeds {} bytes", kMaxReply));
  }
}

// Whether a kept connection can still carry a request: the daemon has neither closed it (after
// its read deadline, a reload or at its connection cap) nor written to it.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int r = ::poll(&p, 1, 0);
  return r == 0;
}

// Delivers one outcome ("failed" or "success") on `fd` and waits for the daemon to take it: its
// close (or a reply) shows it read the request. A reset means the daemon closed the connection
// before reading it, and the caller tries again; other errors are final.
enum class Delivery { kDone, kRetry };
Result<Delivery> deliver(int fd, const std::string& data, Clock::time_point deadline,
                         std::optional<agent::Response>& reply) {
  Status sent = sendRequest(fd, data);
  if (!sent) {
    int err = sent.error().errnum();
    if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return Delivery::kRetry;
    return Fail(sent.error());
  }
  Result<Answer> answer = readAnswer(fd, deadline);
  if (!answer) {
    if (answer.error().errnum() == ECONNRESET) return Delivery::kRetry;
    return Fail(answer.error());
  }
  reply = std::move(answer->reply);
  return Delivery::kDone;
}

// Sends an outcome on the connection "preauth" kept when the daemon still holds it, else on a
// new one; an outcome is not given up because a connection closed under it.
Result<std::optional<agent::Response>> sendOutcome(State* st, const std::string& socket,
                                                   const std::string& data,
                                                   Clock::time_point deadline) {
  std::optional<agent::Response> reply;
  if (st != nullptr && st->conn.valid()) {
    Fd kept = std::move(st->conn);
    if (stillOpen(kept.get())) {
      Result<Delivery> d = deliver(kept.get(), data, deadline, reply);
      if (!d) return Fail(d.error());
      if (*d == Delivery::kDone) return reply;
    }
  }
  Error last("no connection");
  for (int i = 0; i < kOutcomeConnections; ++i) {
    Result<Fd> fd = connectDaemon(socket, deadline);
    if (!fd) return Fail(fd.error());
    Result<Delivery> d = deliver(fd->get(), data, deadline, reply);
    if (!d) return Fail(d.error());
    if (*d == Delivery::kDone) return reply;
    last = Errorf("the daemon closed the connection before reading the request");
  }
  return Fail(last);
}

// The PAM item as text; empty when unset.
std::string item(pam_handle_t* pamh, int type) {
  const void* v = nullptr;
  if (pam_get_item(pamh, type, &v) != PAM_SUCCESS || v == nullptr) return "";
  return static_cast<const char*>(v);
}

// A signed request in the daemon's wire form.
std::string encode(agent::Request& req, const Secret& key, int64_t timeoutMs) {
  req.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  req.Timeout = timeoutMs;
  req.SignWith(build::kSignaturePrefix, key.value);
  return req.MarshalJSON();
}

class Module {
 public:
  Module(pam_handle_t* pamh, int flags, Options o)
      : pamh_(pamh),
        flags_(flags),
        o_(std::move(o)),
        deadline_(Clock::now() + std::chrono::milliseconds(o_.timeoutMs)) {}

  // What the stack gets when the module itself fails unexpectedly.
  static int FallbackFor(const Options& o) {
    switch (o.mode) {
      case Mode::kPreauth:
        return o.failOpen ? PAM_SUCCESS : PAM_AUTHINFO_UNAVAIL;
      case Mode::kAuthfail:
        return PAM_AUTH_ERR;
      case Mode::kAuthsucc:
        return PAM_SUCCESS;
      case Mode::kNone:
        break;
    }
    return PAM_SERVICE_ERR;
  }

  int Run() {
    switch (o_.mode) {
      case Mode::kPreauth:
        return preauth();
      case Mode::kAuthfail:
        return authfail();
      case Mode::kAuthsucc:
        return authsucc();
      case Mode::kNone:
        break;
    }
    pam_syslog(pamh_, LOG_ERR, "no mode given: use preauth, authfail or authsucc");
    return PAM_SERVICE_ERR;
  }

 private:
  std::string host() {
    std::string h = item(pamh_, PAM_RHOST);
    return h.empty() ? std::string(kDefaultHost) : h;
  }

  void debug(const std::string& text) {
    if (o_.debug) pam_syslog(pamh_, LOG_DEBUG, "%s", text.c_str());
  }

  // The daemon could not decide: fail=open lets the log-in go on, fail=closed refuses it.
  int unavailable(const std::string& user, const std::string& host, const Error& err) {
    pam_syslog(pamh_, LOG_ERR, "check of %s from %s: %s; log-in %s (fail=%s)", user.c_str(),
               host.c_str(), err.message().c_str(), o_.failOpen ? "goes on" : "refused",
               o_.failOpen ? "open" : "closed");
    return o_.failOpen ? PAM_SUCCESS : PAM_AUTHINFO_UNAVAIL;
  }

  int preauth() {
    const char* userp = nullptr;
    int rc = pam_get_user(pamh_, &userp, nullptr);
    if (rc != PAM_SUCCESS) return rc;
    if (userp == nullptr || *userp == '\0') return PAM_USER_UNKNOWN;
    auto st = std::make_unique<State>();
    st->user = userp;
    st->host = host();
    const std::string user = st->user, rhost = st->host;
    // Whatever an earlier round of this handle left is void from here on.
    setState(pamh_, std::make_unique<State>());

    Result<Daemon> daemon = findDaemon(o_);
    if (!daemon) return unavailable(user, rhost, daemon.error());
    agent::Request req;
    req.Type = "check";
    req.Service = item(pamh_, PAM_SERVICE);
    req.User = user;
    req.Host = rhost;
    std::string data = encode(req, daemon->key, o_.timeoutMs);
    if (data.size() > kMaxRequest) {
      return unavailable(user, rhost, Errorf("request of {} bytes", data.size()));
    }
    Result<Fd> fd = connectDaemon(daemon->socket, deadline_);
    if (!fd) return unavailable(user, rhost, fd.error());
    if (Status s = sendRequest(fd->get(), data); !s) return unavailable(user, rhost, s.error());
    Result<Answer> answer = readAnswer(fd->get(), deadline_);
    if (!answer) return unavailable(user, rhost, answer.error());
    if (!answer->reply) {
      return unavailable(user, rhost,
                         Errorf("the daemon closed the connection without a reply (a wrong "
                                "shared key or signature prefix gets none)"));
    }
    const agent::Response& reply = *answer->reply;
    if (reply.Action == agent::kActionOK) {
      debug("preauth: " + user + " from " + rhost + ": QZX_OK");
      st->allowed = true;
      st->conn = std::move(*fd);
      st->daemon = std::move(*daemon);
      st->socketOption = o_.socket;
      st->keyFileOption = o_.keyFile;
      st->configOption = o_.config;
      setState(pamh_, std::move(st));
      return PAM_SUCCESS;
    }
    if (reply.Action == agent::kActionBlocked) {
      pam_syslog(pamh_, LOG_NOTICE, "refused %s from %s: %s", user.c_str(), rhost.c_str(),
                 reply.Message.c_str());
      if ((flags_ & PAM_SILENT) == 0 && !reply.Message.empty()) {
        pam_error(pamh_, "%s", reply.Message.c_str());
      }
      return PAM_AUTH_ERR;
    }
    return unavailable(user, rhost, Errorf("the daemon answered {}", reply.Action));
  }

  // The attempt text of this failure: the fingerprint of the password tried, or, when the stack
  // left no PAM_AUTHTOK or an empty one (a password module that does not keep it, or wipes it
  // in place), a random text of the same form, so that each such failure counts as
  // pam_faillock counts every failure. One fixed text would make every failure of that stack
  // one attempt, which never locks.
  Result<std::string> attemptText(const std::string& user, const Secret& key) {
    const void* token = nullptr;
    if (pam_get_item(pamh_, PAM_AUTHTOK, &token) == PAM_SUCCESS && token != nullptr &&
        *static_cast<const char*>(token) != '\0') {
      return agent::hmacFingerprint(key.value, user, static_cast<const char*>(token));
    }
    Result<std::string> text = randomFingerprint();
    if (!text) return text;
    // Once per transaction: a host may run several password rounds on one handle.
    const void* said = nullptr;
    if (pam_get_data(pamh_, kNoTokenName, &said) != PAM_SUCCESS) {
      pam_set_data(pamh_, kNoTokenName, const_cast<char*>(kNoTokenName), nullptr);
      pam_syslog(pamh_, LOG_DEBUG,
                 "failed log-in of %s: the stack left no password token, each failure counts "
                 "on its own",
                 user.c_str());
    }
    return text;
  }

  int authfail() {
    std::string user = item(pamh_, PAM_USER);
    State* st = getState(pamh_);
    if (st != nullptr) st->allowed = false;
    if (user.empty()) return PAM_AUTH_ERR;
    const std::string rhost = host();
    Result<Daemon> daemon = daemonFor(st, o_);
    if (!daemon) {
      pam_syslog(pamh_, LOG_ERR, "failed log-in of %s from %s not reported: %s", user.c_str(),
                 rhost.c_str(), daemon.error().message().c_str());
      return PAM_AUTH_ERR;
    }
    agent::Request req;
    req.Type = "failed";
    req.Service = item(pamh_, PAM_SERVICE);
    req.User = user;
    req.Host = rhost;
    Result<std::string> attempt = attemptText(user, daemon->key);
    if (!attempt) {
      pam_syslog(pamh_, LOG_ERR, "failed log-in of %s from %s not reported: %s", user.c_str(),
                 rhost.c_str(), attempt.error().message().c_str());
      return PAM_AUTH_ERR;
    }
    req.Hash = std::vector<std::string>{std::move(*attempt)};
    std::string data = encode(req, daemon->key, o_.timeoutMs);
    if (data.size() > kMaxRequest) {
      pam_syslog(pamh_, LOG_ERR, "failed log-in of %s from %s not reported: request of %zu bytes",
                 user.c_str(), rhost.c_str(), data.size());
      return PAM_AUTH_ERR;
    }
    Result<std::optional<agent::Response>> r = sendOutcome(st, daemon->socket, data, deadline_);
    if (!r) {
      pam_syslog(pamh_, LOG_ERR, "failed log-in of %s from %s not reported: %s", user.c_str(),
                 rhost.c_str(), r.error().message().c_str());
    } else {
      debug("authfail: " + user + " from " + rhost + " reported");
    }
    return PAM_AUTH_ERR;
  }

  int authsucc() {
    State* st = getState(pamh_);
    if (st == nullptr || !st->allowed) {
      debug("authsucc: no QZX_OK in this transaction, nothing sent");
      return PAM_SUCCESS;
    }
    st->allowed = false;  // one success per check
    std::string user = item(pamh_, PAM_USER);
    const std::string rhost = host();
    if (user != st->user || rhost != st->host) {
      pam_syslog(pamh_, LOG_WARNING,
                 "success not reported: checked %s from %s, authenticated %s from %s",
                 st->user.c_str(), st->host.c_str(), user.c_str(), rhost.c_str());
      return PAM_SUCCESS;
    }
    Result<Daemon> daemon = daemonFor(st, o_);
    if (!daemon) {
      pam_syslog(pamh_, LOG_ERR, "success of %s from %s not reported: %s", user.c_str(),
                 rhost.c_str(), daemon.error().message().c_str());
      return PAM_SUCCESS;
    }
    agent::Request req;
    req.Type = "success";
    req.Service = item(pamh_, PAM_SERVICE);
    req.User = user;
    req.Host = rhost;
    std::string data = encode(req, daemon->key, o_.timeoutMs);
    Result<std::optional<agent::Response>> r = sendOutcome(st, daemon->socket, data, deadline_);
    if (!r) {
      pam_syslog(pamh_, LOG_ERR, "success of %s from %s not reported: %s", user.c_str(),
                 rhost.c_str(), r.error().message().c_str());
    } else if (*r) {
      pam_syslog(pamh_, LOG_ERR, "success of %s from %s: the daemon answered %s", user.c_str(),
                 rhost.c_str(), (*r)->Action.c_str());
    } else {
      debug("authsucc: " + user + " from " + rhost + " reported");
    }
    return PAM_SUCCESS;
  }

  pam_handle_t* pamh_;
  int flags_;
  Options o_;
  Clock::time_point deadline_;
};

int authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  int fallback = PAM_SERVICE_ERR;
  try {
    Options o = parseOptions(pamh, argc, argv);
    fallback = Module::FallbackFor(o);
    return Module(pamh, flags, std::move(o)).Run();
  } catch (...) {
    pam_syslog(pamh, LOG_ERR, "internal error");
    return fallback;
  }
}

}  // namespace
}  // namespace qv::pam

extern "C" {

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int flags,
                                                               int argc, const char** argv) {
  return qv::pam::authenticate(pamh, flags, argc, argv);
}

__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
  return PAM_SUCCESS;
}

}  // extern "C"
