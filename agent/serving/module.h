// ModuleFrontEnd: the module socket's side of a generation — its requests decoded, verified and
// decided on the loop that read them (on the wait pool when they wait on name servers), their
// outcomes recorded. Built and started by the generation's owner thread; its members run on the
// loops and the wait pool at once, sharing only what the context and the engine make safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/serving/engine.h"
#include "agent/serving/front_end.h"
#include "agent/serving/loops.h"
#include "agent/wire/request.h"

namespace qv::agent {

class ModuleFrontEnd final : public ConnOpener {
 public:
  // `ctx` and `engine` must outlive it.
  ModuleFrontEnd(const FrontEndContext& ctx, Engine& engine) : ctx_(ctx), engine_(engine) {}

  // ConnOpener: a module connection on `sl`.
  void Open(ServingLoop& sl, SocketCap& cap, int fd) override;

  // What ModuleConn asks: a request read on `conn` (loop thread): decoded and verified there,
  // its IP-list query made there, and decided there unless it waits on name servers.
  void StartRequest(const std::shared_ptr<ModuleConn>& conn, std::string_view data);
  // The IP-list daemon asked by the connection's loop for `pending`'s check, decided once it
  // answered (or the bound passed).
  void AskIplist(std::shared_ptr<ModuleConn> conn, ModuleReply pending);
  void Closed() { engine_.ConnClosed(SocketKind::kModule); }
  bool Draining() const { return engine_.Draining(); }
  const Config& cfg() const { return ctx_.cfg; }
  const Clock& clock() const { return ctx_.clock; }

  // The reply bytes for a verified module request, or nullopt when none is sent.
  std::optional<std::string> ProcessModuleRequest(const PeerName& procName, const Request& req);

 private:
  enum class NextStep { kClose, kAskIplist, kDecideCheck, kDecide };
  // The steps that wait on nothing: number, log, decode, signature; for a check of an address
  // also the IP-list answer when it is known without asking (`white`).
  NextStep openRequest(ModuleConn& conn, std::string_view data, ModuleReply& out,
                       std::optional<Result<bool>>& white);
  // The rest of a request that openRequest left to the decision.
  ModuleReply decideRequest(ModuleConn& conn, ModuleReply pending);
  // Runs `work` on the connection's loop (the caller) and hands it the reply.
  void onLoop(const std::shared_ptr<ModuleConn>& conn, const std::function<ModuleReply()>& work);
  // Runs `work` on the wait pool, writes what it can of the reply there, and gives the rest
  // back to the connection's loop.
  void offLoop(std::shared_ptr<ModuleConn> conn, std::function<ModuleReply()> work);
  // The second half of a check whose IP-list answer is known: decided on the loop, after the
  // blocklists were asked without blocking when they must be (on the wait pool when the loop
  // cannot ask them).
  void decideCheck(const std::shared_ptr<ModuleConn>& conn, ModuleReply pending,
                   Result<bool> white);
  // A check's reply from the IP-list answer `white`, logged as every reply.
  // `listed`: the blocklists' answer when they were asked already.
  ModuleReply finishCheck(ModuleConn& conn, ModuleReply pending, Result<bool> white,
                          std::optional<RBLResult> listed = std::nullopt);

  // constant after construction
  const FrontEndContext& ctx_;
  Engine& engine_;
};

}  // namespace qv::agent
