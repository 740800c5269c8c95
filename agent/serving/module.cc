#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/serving/peer.h"
#include "agent/store/database.h"
#include "agent/wire/request.h"
#include "platform/log/log.h"
#include "qv/build_config.h"

namespace qv::agent {

bool IsAddressLiteral(std::string_view host) {
  if (host.empty()) return true;
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string ToIP(std::string_view host) {
  if (host.empty()) return "";
  std::string h(host);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    return h;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  std::string out;
  char text[INET6_ADDRSTRLEN];
  for (addrinfo* a = res; a != nullptr && out.empty(); a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out = text;
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) out = text;
    }
  }
  freeaddrinfo(res);
  return out;
}

std::optional<Result<bool>> Agent::knownIplistAnswer(const std::string& ip) const {
  std::optional<Result<bool>> white = iplist::AnswerWithoutAsking(ip);
  if (!white) {
    if (auto skipped = iplistSkip_.Skipped()) white = Result<bool>(Fail(std::move(*skipped)));
  }
  return white;
}

Agent::NextStep Agent::openModuleRequest(ModuleConn& conn, std::string_view data, ModuleReply& out,
                                         std::optional<Result<bool>>& white) {
  const uint32_t id = RequestId();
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
  if (!req->CheckSign(build::kSignaturePrefix, cfg->SharedKey)) {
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
  white = knownIplistAnswer(out.ip);
  return white ? NextStep::kDecideCheck : NextStep::kAskIplist;
}

ModuleReply Agent::decideModuleRequest(ModuleConn& conn, ModuleReply pending) {
  const Request& req = *pending.request;
  if (req.Type == "check") {
    pending.ip = ToIP(req.Host);
    std::optional<Result<bool>> white = knownIplistAnswer(pending.ip);
    if (!white) {
      pending.askIplist = true;
      return pending;
    }
    return finishModuleCheck(conn, std::move(pending), std::move(*white));
  }
  auto name = [&conn]() -> const std::string& { return conn.Peer().name; };
  pending.bytes = ProcessModuleRequest(name, req);
  if (pending.bytes && log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("<-[svc:{}]--- {}", pending.id, *pending.bytes),
               {{"process_name", name()}});
  }
  return pending;
}

ModuleReply Agent::finishModuleCheck(ModuleConn& conn, ModuleReply pending, Result<bool> white,
                                     std::optional<RBLResult> listed) {
  const Request& req = *pending.request;
  AnsweredSources sources(std::move(white), *db, cfg->RBLTimeout > 0 ? rbl.get() : nullptr,
                          statRBLCheck, std::move(listed));
  pending.bytes = checkReply(decideWith(kModulePath, sources, pending.ip, req.User));
  if (log::Enabled(log::Level::kDebug)) {
    log::Debug(fmt::format("<-[svc:{}]--- {}", pending.id, *pending.bytes),
               {{"process_name", conn.Peer().name}});
  }
  return pending;
}

std::string Agent::checkReply(Decision d) {
  if (d.verdict == Verdict::kAllow) return ResponseOK();
  if (d.verdict == Verdict::kInternalError) return ResponseFailure();
  return Response{std::string(kActionBlocked), std::move(d.message)}.MarshalJSON();
}

Decision Agent::decide(const DecisionPath& path, std::string_view ip, std::string_view user) {
  LiveSources sources(opts_.iplistSocket, opts_.iplistTimeout, *db,
                      cfg->RBLTimeout > 0 ? rbl.get() : nullptr, statRBLCheck, &iplistSkip_);
  return decideWith(path, sources, ip, user);
}

Decision Agent::decideWith(const DecisionPath& path, DecisionSources& sources, std::string_view ip,
                           std::string_view user) {
  const auto started = clock_.Monotonic();
  Decision d = Decide(path, sources, ip, user);
  if (opts_.metrics) opts_.metrics->Decided(path, d, clock_.Monotonic() - started);
  if (d.verdict == Verdict::kRefuse && d.cause->id == CauseId::kBlocklist) {
    // One line a kind per interval: a listed attacker repeats this at will.
    log::InfoLimited("Refused by blocklist", {{"kind", std::string(d.cause->name)},
                                              {"key", std::string(ip)},
                                              {"user", std::string(user)},
                                              {"path", std::string(path.name)}});
  }
  return d;
}

std::optional<std::string> Agent::ProcessModuleRequest(const PeerName& procName,
                                                       const Request& req) {
  const std::string ip = ToIP(req.Host);
  if (req.Type == "check") return checkReply(decide(kModulePath, ip, req.User));
  const LogIn login{ip, req.User, req.Service, procName};
  if (req.Type == "failed") {
    std::vector<std::string_view> hashes;
    if (req.Hash) hashes.assign(req.Hash->begin(), req.Hash->end());
    recorder_->Failed(kModuleOutcomes, login, hashes);
    return std::nullopt;
  }
  if (req.Type == "success" && !recorder_->Succeeded(kModuleOutcomes, login)) {
    return ResponseFailure();
  }
  return std::nullopt;
}

}  // namespace qv::agent
