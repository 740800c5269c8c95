#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/store/database.h"
#include "agent/wire/cpanel_msg.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

// A message as a log text, with the value of any "password:" line hidden: a reply that echoes
// the request would otherwise write the password in clear.
std::string LoggableMessage(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  for (size_t at = 0; at < msg.size();) {
    size_t nl = msg.find('\n', at);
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

std::string Agent::refuseCPanelFtpAuth(const Decision& decision) {
  // A refusal costs the control panel nothing and is no further failed attempt.
  if (syslog) {
    (void)syslog->Err(decision.message);
  } else {
    log::Info(decision.message, {{"type", "syslog"}});
  }
  return std::string(ResponseCPanelAuthFtpdReject);
}

void Agent::recordCPanelFtpAuth(const CPanelAuthMsg& msg, const std::string& ip,
                                const PeerName& procName, std::string_view reply) {
  CPanelAuthMsg verdict;
  verdict.Unmarshal(reply);
  const std::string event =
      StatsRecord(ip) ? fmt::format("cpanel_ftp_auth[{}]", procName()) : std::string();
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
    log::Error(fmt::format("CPanel auth ftpd: bad auth response \"{}\"", verdict.AuthOk),
               {{"response_auth", verdict.AuthOk}, {"response", LoggableMessage(reply)}});
  }
}

}  // namespace qv::agent
