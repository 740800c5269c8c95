/*
 * Stands between the FTP daemon and the control panel's authentication socket. A request is read
 * and parsed, then put to decide: a refusal is answered here, anything else is relayed unchanged
 * and the upstream reply is returned to the daemon. The reply's auth_ok value settles whether a
 * failed attempt is stored or earlier ones are removed, and this happens before the reply is
 * written back. A request that cannot be read, parsed or relayed gets no reply.
 */
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/serving/cpanel_msg.h"
#include "agent/serving/peer.h"
#include "agent/store/database.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

// The returned function holds a reference to conn, so it must not outlive the connection; both
// callers use it up within one CPanelFtpAuthRecv call.
ReadFn ConnReader(net::Conn& conn) {
  return [&conn](char* buf, size_t len) { return conn.Read(buf, len); };
}

// A message as a log text, with the value of any "password:" line hidden: a reply that echoes
// the request would otherwise write the password in clear.
std::string LoggableMessage(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (size_t at = 0; at < msg.size();) {
    size_t nl = msg.find('\n', at);
    // Each piece keeps its newline, so the layout survives: "auth_ok:5\npassword:x\nend\n" becomes
    // "auth_ok:5\npassword:<hidden>\nend\n". A last line without a newline runs to the end of the
    // text and gets none added.
    std::string_view line = msg.substr(at, nl == std::string_view::npos ? nl : nl - at + 1);
    at += line.size();
    if (line.starts_with("password:")) {
      out += "password:<hidden>";
      if (line.ends_with('\n')) out.push_back('\n');
    } else {
      out.append(line);
    }
  }
  return out;
}

}  // namespace

void Agent::ProcessCPanelFtpAuthConn(net::Conn& conn) {
  // With 0 or a negative value no read deadline is set here.
  if (cfg->CPanelFtpAuthInTimeout > 0) {
    conn.SetReadDeadline(std::chrono::steady_clock::now() +
                         std::chrono::seconds(cfg->CPanelFtpAuthInTimeout));
  }
  // The peer's name only goes into statistics events: /proc is read when one is recorded. The
  // credentials are taken now, from the process that connected.
  const Result<int32_t> pid = connProcessPid(conn);
  std::optional<std::string> procName;
  // The first call looks the name up and keeps the text, error texts included, so later calls
  // return the same string. The reference points into procName above and is valid only during this
  // call.
  PeerName name = [&pid, &procName]() -> const std::string& {
    if (procName) return *procName;
    auto process = pid ? proc::LookupProcess(*pid) : Result<proc::ProcessInfo>(Fail(pid.error()));
    if (!process) {
      procName = fmt::format("<procNameErr: {}>", process.error());
    } else if (!process->name) {
      procName = fmt::format("<procNameErr: {}>", process->name.error());
    } else {
      procName = *process->name;
    }
    return *procName;
  };

  auto msg = CPanelFtpAuthRecv(ConnReader(conn));
  if (!msg) {
    logReadError(msg.error());
    return;
  }
  const uint32_t id = RequestId();
  if (log::Enabled(log::Level::kDebug)) {
    CPanelAuthMsg parsed;
    parsed.Unmarshal(*msg);
    log::Debug(fmt::format("--[svc:{}]->>", id),
               {{"request_id", id}, {"account", parsed.Account}, {"peer", parsed.Peer}});
  }

  std::optional<std::string> reply = ProcessCPanelFtpAuthRequest(*msg, name);
  // Without a reply nothing is written to the peer; the reason was logged where the request
  // failed.
  if (!reply) return;
  if (log::Enabled(log::Level::kDebug)) {
    CPanelAuthMsg parsed;
    parsed.Unmarshal(*reply);
    log::Debug(fmt::format("<-[svc:{}]---", id), {{"request_id", id}, {"auth_ok", parsed.AuthOk}});
  }
  if (auto s = conn.Write(*reply); !s) {
    log::Error(fmt::format("connection serve: {}", s.error()), {{"error", s.error()}});
  }
}

std::optional<std::string> Agent::ProcessCPanelFtpAuthRequest(std::string_view message,
                                                              const PeerName& procName) {
  CPanelAuthMsg msg;
  msg.Unmarshal(message);
  // An empty password counts as missing, so such a request reaches neither the checks nor the
  // control panel and leaves no recorded attempt.
  if (msg.Account.empty() || msg.Password.empty()) {
    log::Warn("parse request: No user credentials", {{"account_present", !msg.Account.empty()},
                                                     {"password_present", !msg.Password.empty()}});
    return std::nullopt;
  }
  // The checks use the normalised address; the relayed message keeps the peer as received.
  const std::string ip = ToIP(msg.Peer);
  // Both kAllow and kInternalError go on to the relay, where the control panel gives the verdict.
  if (Decision d = decide(kFtpPath, ip, msg.Account); d.verdict == Verdict::kRefuse) {
    return refuseCPanelFtpAuth(d);
  }
  std::optional<std::string> reply = relayCPanelFtpAuth(message);
  // Only an exchange that brought a reply is recorded: a failed connect, write or read says
  // nothing about the password.
  if (reply) recordCPanelFtpAuth(msg, ip, procName, *reply);
  return reply;
}

std::string Agent::refuseCPanelFtpAuth(const Decision& decision) {
  // A refusal costs the control panel nothing and is no further failed attempt.
  if (syslog) {
    (void)syslog->Err(decision.message);
  } else {
    log::Info(decision.message, {{"type", "syslog"}});
  }
  return std::string(ResponseCPanelAuthFtpdReject);
}

std::optional<std::string> Agent::relayCPanelFtpAuth(std::string_view message) {
  const auto timeout = std::chrono::seconds(cfg->CPanelFtpAuthOutTimeout);
  auto upstream = net::DialUnix(cfg->CPanelFtpAuthOutSocket, timeout);
  if (!upstream) {
    log::Error(fmt::format("CPanel auth ftpd connect: {}", upstream.error()),
               {{"error", upstream.error()}});
    return std::nullopt;
  }
  net::Conn& up = **upstream;
  // One deadline covers the write and the whole reply, however many reads it takes. The connect
  // had its own timeout before, so a setting of 5 can hold the caller for about 10 seconds.
  up.SetDeadline(std::chrono::steady_clock::now() + timeout);
  if (auto s = up.Write(message); !s) {
    log::Error(fmt::format("CPanel auth ftpd write: {}", s.error()), {{"error", s.error()}});
    return std::nullopt;
  }
  auto reply = CPanelFtpAuthRecv(ConnReader(up));
  if (!reply) {
    log::Error(fmt::format("CPanel auth ftpd read: {}", reply.error()), {{"error", reply.error()}});
    return std::nullopt;
  }
  return std::move(*reply);
}

void Agent::recordCPanelFtpAuth(const CPanelAuthMsg& msg, const std::string& ip,
                                const PeerName& procName, std::string_view reply) {
  CPanelAuthMsg verdict;
  verdict.Unmarshal(reply);
  // An empty event stands for "no statistics" in both branches below. The peer's name is looked up
  // only when StatsRecord agrees, which spares the /proc read otherwise.
  const std::string event =
      StatsRecord(ip) ? fmt::format("cpanel_ftp_auth[{}]", procName()) : std::string();
  // The database call comes first, but its failure is only logged: the count and the statistics
  // event still follow, and the daemon still gets its reply.
  if (verdict.AuthOk == "0" || verdict.AuthOk == "-1") {
    const std::string fingerprint = hmacFingerprint(cfg->SharedKey, msg.Account, msg.Password);
    if (auto s = db->WriteAttempts(ip, msg.Account, fingerprint); !s) {
      log::Error(fmt::format("write filed attempt: {}", s.error()), {{"error", s.error()}});
    }
    countRecorded(false);
    if (!event.empty()) WriteStat(false, event, ip, msg.Account, fingerprint);
  } else if (verdict.AuthOk == "1") {
    if (auto s = db->RemoveSuccess(ip, msg.Account); !s) {
      log::Error(fmt::format("write filed attempt: {}", s.error()), {{"error", s.error()}});
    }
    countRecorded(true);
    if (!event.empty()) WriteStat(true, event, ip, msg.Account, "e");
  } else {
    // Any other value, a missing auth_ok included, changes neither the database nor the counters.
    log::Error(fmt::format("CPanel auth ftpd: bad auth response \"{}\"", verdict.AuthOk),
               {{"response_auth", verdict.AuthOk}, {"response", LoggableMessage(reply)}});
  }
}

}  // namespace qv::agent
