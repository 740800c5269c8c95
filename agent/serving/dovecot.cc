#include "agent/serving/dovecot.h"

#include "agent/serving/address.h"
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

void DovecotFrontEnd::Start(PolicyListenerSet* lent, const std::string& readerGroup) {
  // A listener kept from an earlier generation is closed when this one serves none, so Dovecot
  // meets a closed port (and decides at once) rather than a queue nobody reads.
  auto closeKept = [&] {
    if (lent) lent->CloseAll();
  };
  if (ctx_.cfg.DovecotPolicyListen.empty()) return closeKept();
  auto off = [&](const Error& err) {
    log::Error(fmt::format("dovecot policy listener not started: {}", err),
               {{"error", err}, {"address", ctx_.cfg.DovecotPolicyListen}});
    closeKept();
  };
  auto settings =
      LoadPolicySettings(ctx_.cfg.DovecotPolicyListen, ctx_.cfg.DovecotPolicyKeyFile, readerGroup);
  if (!settings) return off(settings.error());
  PolicyListenerSet* listeners = lent;
  if (listeners == nullptr) {
    ownListeners_ = std::make_unique<PolicyListenerSet>();
    listeners = ownListeners_.get();
  }
  auto listener = listeners->Acquire(settings->addr);
  if (!listener) return off(listener.error());
  PolicyBackend& backend = *this;
  policy_ = std::make_unique<DovecotPolicy>(settings->key, backend);
  server_ = engine_.ServeHttp(
      **listener,
      [this](http::server::Request req, const http::server::PeerInfo& peer, loop::EventLoop& loop,
             http::server::Reply reply) { startRequest(req, peer, loop, std::move(reply)); },
      PolicyServerOptions(ctx_.cfg), engine_.Waits());
}

void DovecotFrontEnd::startRequest(const http::server::Request& req,
                                   const http::server::PeerInfo& peer, loop::EventLoop& loop,
                                   http::server::Reply reply) {
  auto step = std::make_shared<PolicyStep>(policy_->Open(req, peer));
  if (step->reply) return reply(std::move(*step->reply));
  // The whole request on the wait pool: a host name to resolve first (Dovecot sends the
  // client's address, so this is rare).
  if (!IsAddressLiteral(step->request.remote)) {
    engine_.Waits().Submit([this, step, reply = std::move(reply)] {
      answer(reply, [&] {
        return step->allow
                   ? policy_->Allowed(*step, Check(step->request.remote, step->request.login))
                   : policy_->Report(*step);
      });
    });
    return;
  }
  // A report writes to the store, as the module's "failed" and "success" do on the loop.
  if (!step->allow) {
    return answer(reply, [&] { return policy_->Report(*step); });
  }
  // A check as the module's: the IP-list daemon asked by this loop without blocking.
  const std::string ip = step->request.remote;
  if (auto white = ctx_.KnownIplistAnswer(ip)) {
    return decideCheck(loop, std::move(step), std::move(*white), std::move(reply));
  }
  ctx_.QueryIplist(
      loop, ip,
      [this, &loop, step = std::move(step), reply = std::move(reply)](Result<bool> white) mutable {
        decideCheck(loop, std::move(step), std::move(white), std::move(reply));
      });
}

void DovecotFrontEnd::decideCheck(loop::EventLoop& loop, std::shared_ptr<PolicyStep> step,
                                  Result<bool> white, http::server::Reply reply) {
  auto finish = [this, step, white, reply](std::optional<RBLResult> listed) {
    answer(reply, [&] {
      return policy_->Allowed(
          *step, ctx_.DecideAnswered(kModulePath, white, std::move(listed), step->request.remote,
                                     step->request.login));
    });
  };
  // A white address is let through before the blocklists are asked.
  if ((white && *white) || !ctx_.WaitsOnNameServers(step->request.remote))
    return finish(std::nullopt);
  ServingLoop* sl = engine_.LoopOf(loop);
  if (dns::LoopResolver* resolver = sl ? engine_.LoopResolver(*sl) : nullptr) {
    ctx_.rbl->CheckOnLoop(*resolver, step->request.remote,
                          [finish](RBLResult listed) { finish(std::move(listed)); });
    return;
  }
  engine_.Waits().Submit([finish] { finish(std::nullopt); });
}

void DovecotFrontEnd::answer(const http::server::Reply& reply,
                             const std::function<http::server::Response()>& work) {
  // A fatal error the failure guard absorbs is answered as the store's failure is.
  std::optional<http::server::Response> out;
  RunGuarded(ctx_.guard, [&] { out = work(); });
  reply(out ? std::move(*out) : http::server::Response::Text(500, "Internal error"));
}

Decision DovecotFrontEnd::Check(std::string_view host, std::string_view user) {
  return ctx_.Decide(kModulePath, ToIP(host), user);
}

void DovecotFrontEnd::Failed(std::string_view service, std::string_view host, std::string_view user,
                             std::string_view digest) {
  const std::string ip = ToIP(host);
  ctx_.recorder.Failed(kModuleOutcomes, {ip, user, service, dovecotPeer}, {&digest, 1});
}

Status DovecotFrontEnd::Succeeded(std::string_view service, std::string_view host,
                                  std::string_view user) {
  const std::string ip = ToIP(host);
  return ctx_.recorder.Succeeded(kModuleOutcomes, {ip, user, service, dovecotPeer});
}

void DovecotFrontEnd::StopAccepting() {
  if (server_) server_->StopAccepting();
}

void DovecotFrontEnd::Stop() {
  if (server_) server_->Stop();
}

}  // namespace qv::agent
