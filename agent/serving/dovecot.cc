// The Agent's side of Dovecot's authentication policy: the listener of a generation, and the
// module's check, failure and success that its requests map onto.
#include <grp.h>

#include <vector>

#include "agent/agent.h"
#include "agent/serving/dovecot_policy.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

// The name Dovecot's requests carry in place of a module's process name.
const std::string& dovecotPeer() {
  static const std::string name = "dovecot";
  return name;
}

// The group's id, or (gid_t)-1 (no group) when there is no such group.
gid_t GroupId(const std::string& name) {
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(16 * 1024);
  if (::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || !found) {
    return static_cast<gid_t>(-1);
  }
  return grp.gr_gid;
}

http::server::LoopServerOptions PolicyServerOptions(const Config& cfg) {
  http::server::LoopServerOptions o;
  o.name = "dovecot policy";
  // Dovecot keeps up to 100 connections open to its policy server and closes its idle ones
  // after a few seconds, well within the idle time, so an idle connection is ended by Dovecot
  // and not while it sends a request. Past the cap, the one idle the longest goes: another
  // local user holding connections open takes Dovecot's place for a moment at most.
  o.maxConnections = static_cast<size_t>(cfg.PolicyMaxConnections);
  return o;
}

}  // namespace

void Agent::startDovecotPolicy() {
  // A listener kept from an earlier generation is closed when this one serves none, so Dovecot
  // meets a closed port (and decides at once) rather than a queue nobody reads.
  auto closeKept = [&] {
    if (opts_.policyListeners) opts_.policyListeners->CloseAll();
  };
  if (cfg->DovecotPolicyListen.empty()) return closeKept();
  auto off = [&](const Error& err) {
    log::Error(fmt::format("dovecot policy listener not started: {}", err),
               {{"error", err}, {"address", cfg->DovecotPolicyListen}});
    closeKept();
  };
  auto addr = ParsePolicyListen(cfg->DovecotPolicyListen);
  if (!addr) return off(addr.error());
  auto key = ReadPolicyKey(cfg->DovecotPolicyKeyFile, GroupId(opts_.dovecotGroup));
  if (!key) return off(key.error());
  PolicyListenerSet* listeners = opts_.policyListeners;
  if (listeners == nullptr) {
    ownPolicyListeners_ = std::make_unique<PolicyListenerSet>();
    listeners = ownPolicyListeners_.get();
  }
  auto listener = listeners->Acquire(*addr);
  if (!listener) return off(listener.error());
  PolicyBackend& backend = *this;
  dovecotPolicy_ = std::make_unique<DovecotPolicy>(*key, backend);
  // A request that would wait on an outside party (the IP-list daemon, a name server, a host
  // name to resolve) is decided on the wait pool, the others on the loop that read them.
  const DovecotPolicy* policy = dovecotPolicy_.get();
  policyServer_ = serveHttp(
      **listener,
      [policy](const http::server::Request& req, const http::server::PeerInfo& peer) {
        return policy->Handle(req, peer);
      },
      PolicyServerOptions(*cfg), *waits_,
      [policy](const http::server::Request& req) { return !policy->Waits(req); });
}

bool Agent::Waits(std::string_view host, bool check) const {
  if (!IsAddressLiteral(host)) return true;
  if (!check) return false;
  const std::string ip(host);
  return !knownIPListAnswer(ip) || waitsOnNameServers(ip);
}

Decision Agent::Check(std::string_view host, std::string_view user) {
  return decide(kModulePath, ToIP(host), user);
}

void Agent::Failed(std::string_view service, std::string_view host, std::string_view user,
                   std::string_view digest) {
  Request req;
  req.Type = "failed";
  req.Service = std::string(service);
  req.User = std::string(user);
  req.Host = std::string(host);
  req.Hash = std::vector<std::string>{std::string(digest)};
  (void)ProcessModuleRequest(dovecotPeer, req);  // "failed" has no reply
}

Status Agent::Succeeded(std::string_view service, std::string_view host, std::string_view user) {
  Request req;
  req.Type = "success";
  req.Service = std::string(service);
  req.User = std::string(user);
  req.Host = std::string(host);
  // A "success" answers only when it could not be recorded.
  if (ProcessModuleRequest(dovecotPeer, req)) return Fail(Error("Internal error"));
  return Ok();
}

}  // namespace qv::agent
