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
#include "agent/serving/request.h"
#include "agent/store/database.h"
#include "platform/log/log.h"
#include "qv/build_config.h"

namespace qv::agent {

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

void Agent::ProcessModuleConn(OpenConn& open) {
  net::Conn& conn = *open.conn;
  std::array<char, 2048> buf;  // one receive buffer for the whole connection
  // The peer is looked up at the first request and kept for the connection's later ones: the
  // look-up reads /proc several times (a large part of a request's cost), and the credentials
  // it starts from are those of the process that connected, which a later look-up could only
  // find gone or, after pid reuse, confuse with another process.
  std::optional<PeerDescription> described;
  for (;;) {
    if (cfg->ModuleInTimeout > 0) {
      conn.SetReadDeadline(std::chrono::steady_clock::now() +
                           std::chrono::seconds(cfg->ModuleInTimeout));
    }
    auto n = conn.Read(buf.data(), buf.size());
    if (!n) {
      logReadError(n.error());
      return;
    }
    const uint32_t id = RequestId();
    if (!described) described = DescribePeer(conn);
    const PeerDescription& peer = *described;
    const std::string_view data(buf.data(), *n);
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug(fmt::format("--[svc:{}]->> {}", id, RedactedRequestText(data)),
                 {{"process_name", peer.name}});
    }

    auto req = Request::Decode(data);
    if (!req) {
      log::Error(fmt::format("parse request: {}", req.error()),
                 {{"error", req.error()}, {"data", RedactedRequestText(data)}, {"len", *n}});
      return;
    }
    if (!req->CheckSign(build::kSignaturePrefix, cfg->SharedKey)) {
      log::Error("Incorrect signature", {{"data", RedactedRequestText(data)},
                                         {"request", req->Text()},
                                         {"process_name", peer.name},
                                         {"process_path", peer.path}});
      return;
    }

    std::optional<std::string> reply = ProcessModuleRequest(peer.name, *req);
    if (!reply) return;
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug(fmt::format("<-[svc:{}]--- {}", id, *reply), {{"process_name", peer.name}});
    }
    if (auto s = conn.Write(*reply); !s) {
      auto overdue =
          std::chrono::duration_cast<std::chrono::milliseconds>(req->GetOverdueBy(clock_.Now()));
      log::Fields fields = {{"error", s.error()},
                            {"overdue_by", static_cast<int64_t>(overdue.count())},
                            {"process_name", peer.name},
                            {"process_path", peer.path},
                            {"process_exist", peer.Exists()}};
      std::string msg = fmt::format("connection serve: {}", s.error());
      if (ErrnoOf(s.error()) == EPIPE) {
        log::Debug(std::move(msg), std::move(fields));
      } else {
        log::Error(std::move(msg), std::move(fields));
      }
      return;
    }
    awaitNextRequest(open);
  }
}

Decision Agent::decide(const DecisionPath& path, std::string_view ip, std::string_view user) {
  LiveSources sources(opts_.vexdSocket, opts_.vexdTimeout, *db,
                      cfg->RBLTimeout > 0 ? rbl.get() : nullptr, statRBLCheck);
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

std::optional<std::string> Agent::ProcessModuleRequest(const std::string& procName,
                                                       const Request& req) {
  const std::string ip = ToIP(req.Host);
  const std::string event = fmt::format("{}[{}]", req.Service, procName);

  if (req.Type == "check") {
    Decision d = decide(kModulePath, ip, req.User);
    if (d.verdict == Verdict::kAllow) return ResponseOK();
    if (d.verdict == Verdict::kInternalError) return ResponseFailure();
    return Response{std::string(kActionBlocked), std::move(d.message)}.MarshalJSON();
  }

  if (req.Type == "failed") {
    if (opts_.metrics) opts_.metrics->Reported("failed");
    if (!req.Hash) return std::nullopt;
    std::vector<std::string_view> hashes(req.Hash->begin(), req.Hash->end());
    if (auto s = db->WriteAttempts(ip, req.User, hashes); !s) {
      log::Error(fmt::format("write filed attempt: {}", s.error()), {{"error", s.error()}});
    }
    for (const std::string& hash : *req.Hash) WriteStat(false, event, ip, req.User, hash);
    return std::nullopt;
  }

  if (req.Type == "success") {
    if (opts_.metrics) opts_.metrics->Reported("success");
    if (auto s = db->RemoveSuccess(ip, req.User); !s) {
      log::Error(fmt::format("write filed attempt: {}", s.error()), {{"error", s.error()}});
      return ResponseFailure();
    }
    WriteStat(true, event, ip, req.User, "e");
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qv::agent
