#include "agent/serving/cpanel.h"

#include <fmt/format.h>

#include "agent/serving/ftp_conn.h"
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

// The FTP proxy's events are named after it, not after a service.
constexpr std::string_view kFtpEventService = "cpanel_ftp_auth";

}  // namespace

void FtpFrontEnd::Open(ServingLoop& sl, SocketCap&, int fd) {
  auto conn = std::make_shared<FtpConn>(*this, sl, fd);
  sl.ftpConns.emplace(conn.get(), conn);
  engine_.ConnOpened(SocketKind::kFtp);
  conn->Start();
}

void FtpFrontEnd::Closed() {
  engine_.ReleaseFtpSlot();
  engine_.ConnClosed(SocketKind::kFtp);
}

std::string FtpFrontEnd::Refuse(const Decision& decision) {
  // A refusal costs the control panel nothing and is no further failed attempt.
  if (syslog_) {
    (void)syslog_->Err(decision.message);
  } else {
    log::Info(decision.message, {{"type", "syslog"}});
  }
  return std::string(ResponseCPanelAuthFtpdReject);
}

void FtpFrontEnd::Record(const CPanelAuthMsg& msg, const std::string& ip, const PeerName& procName,
                         std::string_view reply) {
  CPanelAuthMsg verdict;
  verdict.Unmarshal(reply);
  const LogIn login{ip, msg.Account, kFtpEventService, procName};
  if (verdict.AuthOk == "0" || verdict.AuthOk == "-1") {
    const std::string fingerprint = hmacFingerprint(ctx_.cfg.SharedKey, msg.Account, msg.Password);
    const std::string_view attempt = fingerprint;
    ctx_.recorder.Failed(kFtpOutcomes, login, {&attempt, 1});
  } else if (verdict.AuthOk == "1") {
    (void)ctx_.recorder.Succeeded(kFtpOutcomes, login);
  } else {
    log::Error(fmt::format("CPanel auth ftpd: bad auth response \"{}\"", verdict.AuthOk),
               {{"response_auth", verdict.AuthOk}, {"response", LoggableMessage(reply)}});
  }
}

}  // namespace qv::agent
