// Dovecot's authentication policy, served over HTTP on a loopback port: Dovecot asks
// "command=allow" before (and again after) checking a password and tells "command=report" how
// the log-in ended. An allow is decided like a module "check", a report recorded like a module
// "failed" or "success", through the same store, so a user locked over IMAP is locked for SSH
// too. DovecotPolicy is immutable after construction and serves several connections at once;
// the backend must be safe for that.
#pragma once

#include <sys/types.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/decision/decision.h"
#include "platform/error/result.h"
#include "platform/file/secret.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"

namespace qv::agent {

// The members of a policy request that the daemon uses (Dovecot's default request attributes);
// others are ignored.
struct PolicyRequest {
  std::string login;
  std::string pwhash;
  std::string remote;
  std::string protocol;
  // Set only in reports.
  std::optional<bool> success;
  std::optional<bool> policyReject;
};

// Reads the JSON body of a policy request: one object whose known members hold strings
// ("login", "pwhash", "remote", "protocol") or booleans ("success", "policy_reject"); other
// members, nested ones included, are skipped. Errors say what is wrong.
Result<PolicyRequest> ParsePolicyRequest(std::string_view body);

// What a policy request does in the daemon: the module's check, failure and success.
class PolicyBackend {
 public:
  virtual ~PolicyBackend() = default;
  // The decision of a module "check" for `user` at `host`.
  virtual Decision Check(std::string_view host, std::string_view user) = 0;
  // Records a failed log-in with one password digest, as a module "failed" does.
  virtual void Failed(std::string_view service, std::string_view host, std::string_view user,
                      std::string_view digest) = 0;
  // Records a successful log-in, as a module "success" does; an error when it could not.
  virtual Status Succeeded(std::string_view service, std::string_view host,
                           std::string_view user) = 0;
};

// A policy request read and checked (method, key, command, body): the reply that ends it
// already, or what its allow or report goes on with.
struct PolicyStep {
  std::optional<http::server::Response> reply;
  bool allow = false;  // else a report
  PolicyRequest request;
  std::string service;  // the protocol, "dovecot" without one
};

class DovecotPolicy {
 public:
  DovecotPolicy(std::string_view apiKey, PolicyBackend& backend);

  // Open, then the backend's check for an allow (Allowed) or the report's recording (Report).
  http::server::Response Handle(const http::server::Request& req,
                                const http::server::PeerInfo& peer) const;
  // The steps of Handle, for a caller that decides an allow itself (without blocking):
  PolicyStep Open(const http::server::Request& req, const http::server::PeerInfo& peer) const;
  http::server::Response Allowed(const PolicyStep& step, const Decision& d) const;
  http::server::Response Report(const PolicyStep& step) const;

 private:
  bool keyMatches(const http::server::Request& req) const;

  // Constant after construction.
  std::array<unsigned char, 32> keyDigest_;
  PolicyBackend& backend_;
};

// The header that carries the API key (what Dovecot sends for an api header without a name).
inline constexpr std::string_view kPolicyKeyHeader = "X-API-Key";

// The address of "dovecot_policy_listen": HOST:PORT with a loopback host, since the key and
// the log-ins cross it in clear.
Result<net::HostPort> ParsePolicyListen(std::string_view text);

// Reads the API key from `path` (surrounding white space dropped) after checking that only root
// (or the daemon's own user) and the group `readerGid` can read it and nobody else can write
// it: a regular file owned by root or this user, not group- or world-writable, not
// world-readable, and group-readable only for root's group or `readerGid`.
Result<Secret> ReadPolicyKey(const std::string& path, gid_t readerGid);

// What serving the policy needs, read as a start reads it: the address of `listen` and the key
// of `keyFile`, readable by the group `readerGroup`. Its errors leave the listener off.
struct PolicySettings {
  net::HostPort addr;
  Secret key;
};
Result<PolicySettings> LoadPolicySettings(std::string_view listen, const std::string& keyFile,
                                          const std::string& readerGroup);

// The policy listeners, which belong to the process: a reload with the same address keeps its
// socket, so Dovecot never finds the port closed. Used from one thread at a time.
class PolicyListenerSet {
 public:
  // The listener for `addr`, made when new; listeners of other addresses are closed (their
  // servers must have stopped accepting).
  Result<net::Listener*> Acquire(const net::HostPort& addr);
  // Closes every listener.
  void CloseAll() { listeners_.clear(); }

 private:
  std::map<std::string, std::unique_ptr<net::Listener>> listeners_;
};

}  // namespace qv::agent
