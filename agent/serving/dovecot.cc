// The Agent's side of Dovecot's authentication policy: the listener of a generation, and the
// module's check, failure and success that its requests map onto.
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
  auto settings =
      LoadPolicySettings(cfg->DovecotPolicyListen, cfg->DovecotPolicyKeyFile, opts_.dovecotGroup);
  if (!settings) return off(settings.error());
  PolicyListenerSet* listeners = opts_.policyListeners;
  if (listeners == nullptr) {
    ownPolicyListeners_ = std::make_unique<PolicyListenerSet>();
    listeners = ownPolicyListeners_.get();
  }
  auto listener = listeners->Acquire(settings->addr);
  if (!listener) return off(listener.error());
  PolicyBackend& backend = *this;
  dovecotPolicy_ = std::make_unique<DovecotPolicy>(settings->key, backend);
  policyServer_ = serveHttp(
      **listener,
      [this](http::server::Request req, const http::server::PeerInfo& peer, loop::EventLoop& loop,
             http::server::Reply reply) { startPolicyRequest(req, peer, loop, std::move(reply)); },
      PolicyServerOptions(*cfg), *waits_);
}

void Agent::startPolicyRequest(const http::server::Request& req, const http::server::PeerInfo& peer,
                               loop::EventLoop& loop, http::server::Reply reply) {
  auto step = std::make_shared<PolicyStep>(dovecotPolicy_->Open(req, peer));
  if (step->reply) return reply(std::move(*step->reply));
  // The whole request on the wait pool: a host name to resolve first (Dovecot sends the
  // client's address, so this is rare).
  if (!IsAddressLiteral(step->request.remote)) {
    waits_->Submit([this, step, reply = std::move(reply)] {
      answerPolicy(reply, [&] {
        return step->allow ? dovecotPolicy_->Allowed(
                                 *step, Check(step->request.remote, step->request.login))
                           : dovecotPolicy_->Report(*step);
      });
    });
    return;
  }
  // A report writes to the store, as the module's "failed" and "success" do on the loop.
  if (!step->allow) {
    return answerPolicy(reply, [&] { return dovecotPolicy_->Report(*step); });
  }
  // A check as the module's: the IP-list daemon asked by this loop without blocking.
  const std::string ip = step->request.remote;
  if (auto white = knownIplistAnswer(ip)) {
    return decidePolicyCheck(loop, std::move(step), std::move(*white), std::move(reply));
  }
  iplist::QueryOnLoop(
      loop, ip, opts_.iplistSocket, opts_.iplistTimeout,
      [this, &loop, step = std::move(step), reply = std::move(reply)](Result<bool> white) mutable {
        iplistSkip_.Observe(white);
        decidePolicyCheck(loop, std::move(step), std::move(white), std::move(reply));
      });
}

void Agent::decidePolicyCheck(loop::EventLoop& loop, std::shared_ptr<PolicyStep> step,
                              Result<bool> white, http::server::Reply reply) {
  auto finish = [this, step, white, reply](std::optional<RBLResult> listed) {
    answerPolicy(reply, [&] {
      AnsweredSources sources(white, *db, cfg->RBLTimeout > 0 ? rbl.get() : nullptr, statRBLCheck,
                              std::move(listed));
      return dovecotPolicy_->Allowed(
          *step, decideWith(kModulePath, sources, step->request.remote, step->request.login));
    });
  };
  // A white address is let through before the blocklists are asked.
  if ((white && *white) || !waitsOnNameServers(step->request.remote)) return finish(std::nullopt);
  ServingLoop* sl = nullptr;
  for (auto& l : loops_) {
    if (&l->loop == &loop) sl = l.get();
  }
  if (dns::LoopResolver* resolver = sl ? loopResolver(*sl) : nullptr) {
    rbl->CheckOnLoop(*resolver, step->request.remote,
                     [finish](RBLResult listed) { finish(std::move(listed)); });
    return;
  }
  waits_->Submit([finish] { finish(std::nullopt); });
}

void Agent::answerPolicy(const http::server::Reply& reply,
                         const std::function<http::server::Response()>& work) {
  // A fatal error the failure guard absorbs is answered as the store's failure is.
  std::optional<http::server::Response> out;
  RunGuarded(opts_.guard, [&] { out = work(); });
  reply(out ? std::move(*out) : http::server::Response::Text(500, "Internal error"));
}

Decision Agent::Check(std::string_view host, std::string_view user) {
  return decide(kModulePath, ToIP(host), user);
}

void Agent::Failed(std::string_view service, std::string_view host, std::string_view user,
                   std::string_view digest) {
  const std::string ip = ToIP(host);
  recorder_->Failed(kModuleOutcomes, {ip, user, service, dovecotPeer}, {&digest, 1});
}

Status Agent::Succeeded(std::string_view service, std::string_view host, std::string_view user) {
  const std::string ip = ToIP(host);
  return recorder_->Succeeded(kModuleOutcomes, {ip, user, service, dovecotPeer});
}

}  // namespace qv::agent
