// FtpFrontEnd: the FTP proxy's side of a generation — the FTP daemon's connections (FtpConn)
// decided like a module check, refused with a system-log line or relayed to the control panel,
// and the control panel's verdict recorded. Built and started by the generation's owner thread;
// its members run on the loops and the wait pool at once.
#pragma once

#include <string>
#include <string_view>

#include "agent/serving/engine.h"
#include "agent/serving/front_end.h"
#include "agent/serving/loops.h"
#include "agent/wire/cpanel_msg.h"
#include "platform/log/syslog.h"

namespace qv::agent {

class FtpFrontEnd final : public ConnOpener {
 public:
  // `ctx`, `engine` and `syslog` (null: refusals go to the log) must outlive it.
  FtpFrontEnd(const FrontEndContext& ctx, Engine& engine, log::SyslogWriter* syslog)
      : ctx_(ctx), engine_(engine), syslog_(syslog) {}

  // ConnOpener: an FTP daemon's connection on `sl`; its place in the cap is taken by the
  // acceptor.
  void Open(ServingLoop& sl, SocketCap& cap, int fd) override;
  void AcceptFailed() override { engine_.ReleaseFtpSlot(); }

  // What FtpConn asks besides the relay: refuse with a decision's message, record the control
  // panel's verdict `reply` on `msg`, and the end of a connection.
  std::string Refuse(const Decision& decision);
  void Record(const CPanelAuthMsg& msg, const std::string& ip, const PeerName& procName,
              std::string_view reply);
  void Closed();
  const FrontEndContext& ctx() const { return ctx_; }
  Engine& engine() { return engine_; }

 private:
  // constant after construction
  const FrontEndContext& ctx_;
  Engine& engine_;
  log::SyslogWriter* const syslog_;
};

}  // namespace qv::agent
