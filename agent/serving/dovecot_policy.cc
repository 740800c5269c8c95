/*
 * Decides whether an HTTP request is a valid policy call and turns it into an allow answer or a
 * recorded log-in result. Handle runs Open first, which either fills the step's reply, ending the
 * request, or leaves a parsed request that goes on to Allowed or Report. Decisions and records go
 * through the backend reference; nothing else is shared between calls, and the object keeps no
 * per-request state. The free functions and the listener set serve start and reload:
 * LoadPolicySettings yields the address and key, and Acquire turns an address into a listening
 * socket.
 */
#include "agent/serving/dovecot_policy.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/file/file.h"
#include "platform/json/json_string.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace qv::agent {
namespace {

using Json = nlohmann::json;
using http::server::Response;

// Linux shortens a listen backlog to net.core.somaxconn when that is smaller, so this is an upper
// limit.
constexpr int kPolicyBacklog = 1024;

// Deeper nesting than any attribute list has is refused rather than walked.
constexpr int kMaxDepth = 32;

std::array<unsigned char, 32> Sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Fills a PolicyRequest from the parser's events; depth 1 is the top-level object. A callback
// returning false stops the parse with the reason in err_.
class PolicyReader final : public nlohmann::json_sax<Json> {
 public:
  // Fields are written into the referenced request while parsing runs, so it must outlive the
  // reader and may be half filled when the parse fails.
  explicit PolicyReader(PolicyRequest& req) : req_(req) {}

  const std::optional<Error>& err() const { return err_; }

  bool null() override { return depth_ == 0 ? fail("not an object") : other("null"); }
  bool boolean(bool v) override {
    // Below depth 1 a value belongs to some nested member and is skipped; at depth 0 it would be
    // the whole document, which has to be an object.
    if (depth_ != 1) return depth_ == 0 ? fail("not an object") : true;
    if (std::optional<bool>* flag = flagMember()) {
      *flag = v;
      return true;
    }
    return other("boolean");
  }
  bool number_integer(number_integer_t) override { return other("number"); }
  bool number_unsigned(number_unsigned_t) override { return other("number"); }
  bool number_float(number_float_t, const string_t&) override { return other("number"); }
  bool string(string_t& v) override {
    if (depth_ != 1) return depth_ == 0 ? fail("not an object") : true;
    if (std::string* text = textMember()) {
      *text = std::move(v);
      return true;
    }
    return other("string");
  }
  bool binary(binary_t&) override { return other("binary"); }
  bool start_object(std::size_t) override { return enter("object"); }
  bool key(string_t& k) override {
    // Nested names are dropped so that key_ stays the top-level member being read. In
    // {"login":"a","x":{"login":"b"}} the inner string arrives at depth 2 and login remains "a".
    if (depth_ == 1) key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("not an object");
    return enter("array");
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // A reason set earlier by a callback is kept, as it came first.
    if (!err_) err_ = Errorf("invalid JSON at byte {}: {}", position, ex.what());
    return false;
  }

 private:
  std::string* textMember() {
    if (key_ == "login") return &req_.login;
    if (key_ == "pwhash") return &req_.pwhash;
    if (key_ == "remote") return &req_.remote;
    if (key_ == "protocol") return &req_.protocol;
    return nullptr;
  }
  std::optional<bool>* flagMember() {
    if (key_ == "success") return &req_.success;
    if (key_ == "policy_reject") return &req_.policyReject;
    return nullptr;
  }
  // Derived from the two lookups, so a member added to either is type-checked by other() without a
  // further list to update.
  bool known() { return textMember() != nullptr || flagMember() != nullptr; }
  // A value that fills no field: fine for an unknown member, an error for a known one.
  bool other(std::string_view kind) {
    if (depth_ == 0) return fail("not an object");
    // With {"login":5} the number arrives at depth 1 under a known name and fails as "login" must
    // be a string, not a number; with {"ttl":5} the name is unknown and parsing goes on.
    if (depth_ == 1 && known()) {
      return fail(fmt::format("\"{}\" must be a {}, not a {}", key_,
                              textMember() ? "string" : "boolean", kind));
    }
    return true;
  }
  bool enter(std::string_view kind) {
    // Runs before the depth is raised, so that {"login":{}} is judged as a value of login and
    // refused. The top-level object itself, at depth 0, skips this test.
    if (depth_ >= 1 && !other(kind)) return false;
    // The top-level object counts as level 1, so 32 levels pass and the 33rd ends the parse.
    if (++depth_ > kMaxDepth) return fail("nested too deeply");
    return true;
  }
  bool fail(std::string why) {
    if (!err_) err_ = Error(std::move(why));
    return false;
  }

  PolicyRequest& req_;
  int depth_ = 0;
  std::string key_;
  std::optional<Error> err_;
};

// The value of `name` in a query string ("a=1&command=allow"), or empty.
std::string_view QueryValue(std::string_view query, std::string_view name) {
  // For "a=1&command=allow" and "command", the pair "a=1" is too short, its four characters with
  // the '&' are dropped, and "command=allow" has '=' at index 7, giving "allow". The first match
  // wins, values are not percent-decoded, and the result is a view into the query.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The size test must come first: it guarantees that pair[name.size()] exists. The '=' test
    // keeps a longer name such as "commands" from matching.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// A refusal is an HTTP 200 too; the verdict travels in the body's status, so -1 starts the body
// with {"status":-1,"msg":.
Response AllowReply(int status, std::string_view msg) {
  std::string body = fmt::format("{{\"status\":{},\"msg\":", status);
  json::AppendString(body, msg);
  body += '}';
  return Response::Json(200, std::move(body));
}

}  // namespace

Result<PolicyRequest> ParsePolicyRequest(std::string_view body) {
  // The parser skips a byte order mark and stops at a NUL byte; neither belongs in the body.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) {
    return Fail(Errorf("invalid JSON: stray byte order mark or NUL"));
  }
  PolicyRequest req;
  PolicyReader reader(req);
  // Strict mode makes text after the closing brace an error instead of ignoring it.
  bool ok = Json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  // The fallback covers a failed parse for which the reader holds no reason.
  if (!ok) return Fail(reader.err().value_or(Errorf("invalid JSON")));
  return req;
}

// Only the key's digest is stored, so apiKey need not outlive the constructor; the backend is held
// by reference and must outlive this object.
DovecotPolicy::DovecotPolicy(std::string_view apiKey, PolicyBackend& backend)
    : keyDigest_(Sha256(apiKey)), backend_(backend) {}

bool DovecotPolicy::keyMatches(const http::server::Request& req) const {
  std::optional<std::string_view> given = req.Header(kPolicyKeyHeader);
  if (!given) return false;
  // Digests of equal length, so the comparison takes the same time whatever was sent.
  std::array<unsigned char, 32> digest = Sha256(*given);
  return CRYPTO_memcmp(digest.data(), keyDigest_.data(), digest.size()) == 0;
}

// Tests run from cheap to costly, and the body is parsed only after the key has matched. Callers
// must look at reply first: when it is set, the other members still have their defaults.
PolicyStep DovecotPolicy::Open(const http::server::Request& req,
                               const http::server::PeerInfo& peer) const {
  PolicyStep step;
  if (req.method != "POST") {
    Response r = Response::Text(405, "only POST is served");
    // HTTP requires a 405 answer to name the methods that are accepted.
    r.headers.emplace_back("Allow", "POST");
    step.reply = std::move(r);
    return step;
  }
  if (!keyMatches(req)) {
    log::Warn("dovecot policy: request without the right API key", {{"peer", peer.address}});
    step.reply = Response::Text(401, "wrong or missing API key");
    return step;
  }
  const std::string_view command = QueryValue(req.query, "command");
  if (command != "allow" && command != "report") {
    step.reply = Response::Text(400, "command must be allow or report");
    return step;
  }
  auto parsed = ParsePolicyRequest(req.body);
  if (!parsed) {
    log::Warn(fmt::format("dovecot policy: bad request: {}", parsed.error()),
              {{"error", parsed.error()}, {"peer", peer.address}});
    step.reply = Response::Text(400, fmt::format("bad request: {}", parsed.error()));
    return step;
  }
  step.allow = command == "allow";
  step.request = std::move(*parsed);
  // Read from step.request because *parsed has just been moved from.
  step.service = step.request.protocol.empty() ? "dovecot" : step.request.protocol;
  return step;
}

Response DovecotPolicy::Allowed(const PolicyStep& step, const Decision& d) const {
  const PolicyRequest& p = step.request;
  log::Debug("dovecot policy allow", {{"user", p.login},
                                      {"host", p.remote},
                                      {"service", step.service},
                                      {"refused", d.verdict == Verdict::kRefuse}});
  // A verdict that returns from no case ends in the 500 below, so it is never taken for an allow.
  switch (d.verdict) {
    case Verdict::kAllow:
      return AllowReply(0, "");
    case Verdict::kRefuse:
      return AllowReply(-1, d.message);
    case Verdict::kInternalError:
      break;
  }
  // Dovecot's auth_policy_reject_on_fail decides, as fail=open|closed does for the module.
  return Response::Text(500, "Internal error");
}

Response DovecotPolicy::Report(const PolicyStep& step) const {
  // A report: the body is not read by Dovecot.
  const PolicyRequest& p = step.request;
  // Logged before the checks, so a report lacking "success" appears here as success=false and is
  // then answered 400.
  log::Debug("dovecot policy report", {{"user", p.login},
                                       {"host", p.remote},
                                       {"service", step.service},
                                       {"success", p.success.value_or(false)},
                                       {"policy_reject", p.policyReject.value_or(false)}});
  if (!p.success) return Response::Text(400, "report without \"success\"");
  // Our own refusal: the attempt was never tried against the password.
  if (p.policyReject.value_or(false)) return Response::Json(200, "{}");
  if (*p.success) {
    // Recording a success can fail and is then answered 500; Failed returns nothing, so a failure
    // report is acknowledged either way.
    if (auto s = backend_.Succeeded(step.service, p.remote, p.login); !s) {
      return Response::Text(500, "Internal error");
    }
    return Response::Json(200, "{}");
  }
  if (p.pwhash.empty()) {
    // Dovecot sends no digest without auth_policy_hash_nonce; a failure without one cannot be
    // counted among distinct passwords.
    log::Warn("dovecot policy: failed log-in reported without pwhash; set auth_policy_hash_nonce",
              {{"user", p.login}, {"host", p.remote}});
    return Response::Json(200, "{}");
  }
  backend_.Failed(step.service, p.remote, p.login, p.pwhash);
  return Response::Json(200, "{}");
}

Response DovecotPolicy::Handle(const http::server::Request& req,
                               const http::server::PeerInfo& peer) const {
  PolicyStep step = Open(req, peer);
  // The reply is moved out of the local step, which is not used afterwards.
  if (step.reply) return std::move(*step.reply);
  if (!step.allow) return Report(step);
  return Allowed(step, backend_.Check(step.request.remote, step.request.login));
}

Result<net::HostPort> ParsePolicyListen(std::string_view text) {
  auto addr = net::SplitHostPort(text);
  if (!addr) return Fail(addr.error());
  if (!net::IsLoopbackHost(addr->host)) {
    return Fail(
        Errorf("address {:?} is not a loopback address: the API key would cross the "
               "network in clear",
               std::string(text)));
  }
  // Binding port 0 lets the kernel pick any free port, which Dovecot's configured URL could not
  // know.
  if (addr->port == 0) return Fail(Errorf("address {:?}: port 0", std::string(text)));
  return addr;
}

// The file is opened once, and both the checks and the read use that open file, not the path
// again, so replacing the path in between cannot swap in content that was not checked.
Result<Secret> ReadPolicyKey(const std::string& path, gid_t readerGid) {
  file::ReadOptions options;
  options.maxBytes = 4096;
  options.followSymlink = false;
  Result<file::OpenFile> opened = file::OpenRegular(AT_FDCWD, path, options);
  if (!opened) return Fail(opened.error());
  const struct stat& st = opened->Stat();
  auto refuse = [&](std::string_view why) {
    // The mask drops the file type bits: a regular file's st_mode of 0100644 is shown as 0644.
    return Fail(Errorf("key file {} {} (mode {:04o}, owner {}:{}); make it root:dovecot 0640", path,
                       why, st.st_mode & 07777, st.st_uid, st.st_gid));
  };
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return refuse("is owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("is writable by group or others");
  if (st.st_mode & S_IROTH) return refuse("is readable by others");
  // Mode 0640 passes with group root or readerGid; with 0600 the group does not matter, because
  // its read bit is off.
  if ((st.st_mode & S_IRGRP) && st.st_gid != 0 && st.st_gid != readerGid) {
    return refuse("is readable by a group other than dovecot");
  }
  options.name = path;
  auto content = file::ReadSecretFrom(opened->fd(), options);
  if (!content) return Fail(content.error());
  // key is a view into content, which must stay alive until the Secret is built. A file of white
  // space alone trims to nothing and is refused as empty.
  std::string_view key = text::TrimAsciiSpace(*content);
  if (key.empty()) return Fail(Errorf("key file {} is empty", path));
  return Secret(key);
}

namespace {

// The group's id, or (gid_t)-1 (no group) when there is no such group.
gid_t GroupId(const std::string& name) {
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(16 * 1024);
  // getgrnam_r returns 0 with found null for an unknown name, and an error such as ERANGE when the
  // entry exceeds the 16 KiB buffer. Both give -1, after which ReadPolicyKey accepts group read
  // for root's group only.
  if (::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || !found) {
    return static_cast<gid_t>(-1);
  }
  return grp.gr_gid;
}

}  // namespace

Result<PolicySettings> LoadPolicySettings(std::string_view listen, const std::string& keyFile,
                                          const std::string& readerGroup) {
  // The address is checked first, so a bad one is reported without the key file being opened.
  auto addr = ParsePolicyListen(listen);
  if (!addr) return Fail(addr.error());
  auto key = ReadPolicyKey(keyFile, GroupId(readerGroup));
  if (!key) return Fail(key.error());
  return PolicySettings{*addr, std::move(*key)};
}

// The returned pointer stays owned by the set and is valid until CloseAll or an Acquire for
// another address.
Result<net::Listener*> PolicyListenerSet::Acquire(const net::HostPort& addr) {
  const std::string name = fmt::format("{}:{}", addr.host, addr.port);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    // Hosts compare as text, so another spelling of the same address counts as different; closing
    // the old socket before binding frees its port. If the bind then fails, the set is left empty.
    it = it->first == name ? std::next(it) : listeners_.erase(it);
  }
  if (auto it = listeners_.find(name); it != listeners_.end()) return it->second.get();
  // The queue of the policy cap's size: a burst of another user's connections must not fill
  // it and make Dovecot's wait for a second connect attempt.
  auto made = net::ListenTcp(addr, kPolicyBacklog);
  if (!made) return Fail(made.error());
  // Stored only after success, so a failed attempt leaves no null entry for a later Acquire to
  // return.
  return (listeners_[name] = std::move(*made)).get();
}

}  // namespace qv::agent
