#include "agent/serving/module.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/serving/address.h"
#include "agent/serving/peer.h"
#include "agent/store/database.h"
#include "agent/wire/request.h"
#include "platform/log/log.h"
#include "qv/build_config.h"

namespace qv::agent {
namespace {

// The module's reply to a check decided `d`.
std::string checkReply(Decision d) {
  if (d.verdict == Verdict::kAllow) return ResponseOK();
  if (d.verdict == Verdict::kInternalError) return ResponseFailure();
  return Response{std::string(kActionBlocked), std::move(d.message)}.MarshalJSON();
}

}  // namespace

void ModuleFrontEnd::Open(ServingLoop& sl, SocketCap& cap, int fd) {
  auto conn = std::make_shared<ModuleConn>(*this, sl, cap, fd);
  sl.conns.emplace(conn.get(), conn);
  engine_.ConnOpened(SocketKind::kModule);
  conn->Start();
}

void ModuleFrontEnd::AskIplist(std::shared_ptr<ModuleConn> conn, ModuleReply pending) {
  loop::EventLoop& loop = conn->servingLoop().loop;
  std::string ip = pending.ip;
  ctx_.QueryIplist(
      loop, std::move(ip),
      [this, conn = std::move(conn), pending = std::move(pending)](Result<bool> white) mutable {
        decideCheck(conn, std::move(pending), std::move(white));
      });
}

ModuleFrontEnd::NextStep ModuleFrontEnd::openRequest(ModuleConn& conn, std::string_view data,
                                                     ModuleReply& out,
                                                     std::optional<Result<bool>>& white) {
  const uint32_t id = engine_.RequestId();
  // The peer is described from the credentials taken at accept, and only for what names it:
  // the /proc look-up is a large part of a request's cost, and a check that logs nothing needs
  // no name. It is kept for the connection's later requests.
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("--[svc:{}]->> {}", id, RedactedRequestText(data)),
               {{"process_name", conn.Peer().name}});
  }

  auto req = Request::Decode(data);
  if (!req) {
    log::Error(fmt::format("parse request: {}", req.error()),
               {{"error", req.error()}, {"data", RedactedRequestText(data)}, {"len", data.size()}});
    return NextStep::kClose;
  }
  if (!req->CheckSign(build::kSignaturePrefix, ctx_.cfg.SharedKey)) {
    const PeerDescription& peer = conn.Peer();
    log::Error("Incorrect signature", {{"data", RedactedRequestText(data)},
                                       {"request", req->Text()},
                                       {"process_name", peer.name},
                                       {"process_path", peer.path}});
    return NextStep::kClose;
  }
  out.id = id;
  out.request = std::move(*req);
  const Request& r = *out.request;
  // A check of an address (the usual case) goes on here: the IP-list daemon is asked first,
  // by this loop unless its answer is known without asking. A host name to resolve goes to the
  // wait pool; the other requests write to the store, on this loop.
  if (r.Type != "check" || !IsAddressLiteral(r.Host)) return NextStep::kDecide;
  out.ip = r.Host;
  white = ctx_.KnownIplistAnswer(out.ip);
  return white ? NextStep::kDecideCheck : NextStep::kAskIplist;
}

ModuleReply ModuleFrontEnd::decideRequest(ModuleConn& conn, ModuleReply pending) {
  const Request& req = *pending.request;
  if (req.Type == "check") {
    pending.ip = ToIP(req.Host);
    std::optional<Result<bool>> white = ctx_.KnownIplistAnswer(pending.ip);
    if (!white) {
      pending.askIplist = true;
      return pending;
    }
    return finishCheck(conn, std::move(pending), std::move(*white));
  }
  auto name = [&conn]() -> const std::string& { return conn.Peer().name; };
  pending.bytes = ProcessModuleRequest(name, req);
  if (pending.bytes && log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("<-[svc:{}]--- {}", pending.id, *pending.bytes),
               {{"process_name", name()}});
  }
  return pending;
}

ModuleReply ModuleFrontEnd::finishCheck(ModuleConn& conn, ModuleReply pending, Result<bool> white,
                                        std::optional<RBLResult> listed) {
  const Request& req = *pending.request;
  pending.bytes = checkReply(
      ctx_.DecideAnswered(kModulePath, std::move(white), std::move(listed), pending.ip, req.User));
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("<-[svc:{}]--- {}", pending.id, *pending.bytes),
               {{"process_name", conn.Peer().name}});
  }
  return pending;
}

std::optional<std::string> ModuleFrontEnd::ProcessModuleRequest(const PeerName& procName,
                                                                const Request& req) {
  const std::string ip = ToIP(req.Host);
  if (req.Type == "check") return checkReply(ctx_.Decide(kModulePath, ip, req.User));
  const LogIn login{ip, req.User, req.Service, procName};
  if (req.Type == "failed") {
    std::vector<std::string_view> hashes;
    if (req.Hash) hashes.assign(req.Hash->begin(), req.Hash->end());
    ctx_.recorder.Failed(kModuleOutcomes, login, hashes);
    return std::nullopt;
  }
  if (req.Type == "success" && !ctx_.recorder.Succeeded(kModuleOutcomes, login)) {
    return ResponseFailure();
  }
  return std::nullopt;
}

void ModuleFrontEnd::onLoop(const std::shared_ptr<ModuleConn>& conn,
                            const std::function<ModuleReply()>& work) {
  ModuleReply reply;
  // A fatal error the failure guard absorbs leaves no reply: the connection is closed.
  RunGuarded(ctx_.guard, [&] { reply = work(); });
  conn->replied(std::move(reply));
}

void ModuleFrontEnd::offLoop(std::shared_ptr<ModuleConn> conn, std::function<ModuleReply()> work) {
  // The request's lines so far come before those the wait pool writes for it.
  log::LineBatch::Flush();
  engine_.Waits().Submit([this, conn = std::move(conn), work = std::move(work)]() mutable {
    ModuleReply reply;
    RunGuarded(ctx_.guard, [&] {
      reply = work();
      conn->SendFromWorker(reply);
    });
    ServingLoop& sl = conn->servingLoop();
    sl.loop.Post([conn = std::move(conn), reply = std::move(reply)]() mutable {
      conn->replied(std::move(reply));
    });
  });
}

void ModuleFrontEnd::StartRequest(const std::shared_ptr<ModuleConn>& conn, std::string_view data) {
  ModuleReply out;
  std::optional<Result<bool>> white;
  NextStep next = NextStep::kClose;
  RunGuarded(ctx_.guard, [&] { next = openRequest(*conn, data, out, white); });
  switch (next) {
    case NextStep::kClose:
      conn->replied(ModuleReply{});
      return;
    case NextStep::kAskIplist:
      out.askIplist = true;
      conn->replied(std::move(out));  // the loop asks, then decideCheck
      return;
    case NextStep::kDecideCheck:
      decideCheck(conn, std::move(out), std::move(*white));
      return;
    case NextStep::kDecide:
      if (out.request->Type == "check") {
        // A host name to resolve first.
        offLoop(conn, [this, c = conn.get(), out = std::move(out)]() mutable {
          return decideRequest(*c, std::move(out));
        });
        return;
      }
      onLoop(conn, [&] { return decideRequest(*conn, std::move(out)); });
      return;
  }
}

void ModuleFrontEnd::decideCheck(const std::shared_ptr<ModuleConn>& conn, ModuleReply pending,
                                 Result<bool> white) {
  // A white address is let through before the blocklists are asked.
  if ((white && *white) || !ctx_.WaitsOnNameServers(pending.ip)) {
    onLoop(conn, [&] { return finishCheck(*conn, std::move(pending), std::move(white)); });
    return;
  }
  if (dns::LoopResolver* resolver = engine_.LoopResolver(conn->servingLoop())) {
    std::string ip = pending.ip;
    ctx_.rbl->CheckOnLoop(*resolver, std::move(ip),
                          [this, conn, pending = std::move(pending),
                           white = std::move(white)](RBLResult listed) mutable {
                            onLoop(conn, [&] {
                              return finishCheck(*conn, std::move(pending), std::move(white),
                                                 std::move(listed));
                            });
                          });
    return;
  }
  offLoop(conn,
          [this, c = conn.get(), pending = std::move(pending), white = std::move(white)]() mutable {
            return finishCheck(*c, std::move(pending), std::move(white));
          });
}

}  // namespace qv::agent
