// DovecotFrontEnd: Dovecot's authentication policy as a generation serves it — the listener on
// the engine's loops (off when not configured or when its address or key cannot be used), its
// allows decided as module checks and its reports recorded as the module's outcomes. Start,
// StopAccepting and Stop run on the generation's owner thread; requests on the loops and the
// wait pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/serving/dovecot_policy.h"
#include "agent/serving/front_end.h"
#include "agent/serving/loops.h"
#include "platform/http/loop_server.h"

namespace qv::agent {

class DovecotFrontEnd final : private PolicyBackend {
 public:
  // `ctx` and `engine` must outlive it.
  DovecotFrontEnd(const FrontEndContext& ctx, Engine& engine) : ctx_(ctx), engine_(engine) {}
  ~DovecotFrontEnd() override { Stop(); }

  // Serves the configured listener, taken from `lent` (the process's; null: one of its own),
  // with the key file readable by `readerGroup`; a bad address or key file leaves it off with
  // an error line, the other front ends unaffected.
  void Start(PolicyListenerSet* lent, const std::string& readerGroup);
  void StopAccepting();
  void Stop();

 private:
  // A policy request read on `loop`: refused, recorded or decided there as a module request
  // is (the IP-list daemon and the blocklists asked without blocking), or on the wait pool
  // when it must resolve a host name or the loop cannot ask the blocklists' name server.
  void startRequest(const http::server::Request& req, const http::server::PeerInfo& peer,
                    loop::EventLoop& loop, http::server::Reply reply);
  void decideCheck(loop::EventLoop& loop, std::shared_ptr<PolicyStep> step, Result<bool> white,
                   http::server::Reply reply);
  // `reply` gets what `work` answers, run under the failure guard.
  void answer(const http::server::Reply& reply,
              const std::function<http::server::Response()>& work);
  // PolicyBackend: Dovecot's requests decided and recorded like the module's.
  Decision Check(std::string_view host, std::string_view user) override;
  void Failed(std::string_view service, std::string_view host, std::string_view user,
              std::string_view digest) override;
  Status Succeeded(std::string_view service, std::string_view host, std::string_view user) override;

  // constant after construction
  const FrontEndContext& ctx_;
  Engine& engine_;

  // set by Start (absent when off): the listener when no process lends one, the policy and
  // its server
  std::unique_ptr<PolicyListenerSet> ownListeners_;
  std::unique_ptr<DovecotPolicy> policy_;
  std::unique_ptr<http::server::LoopServer> server_;
};

}  // namespace qv::agent
