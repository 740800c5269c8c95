#include "agent/agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log/log.h"

namespace qv::agent {

Agent::Agent(AgentOptions opts) : opts_(std::move(opts)), clock_(*opts_.clock) {}

Agent::~Agent() {
  // Start failed or Stop was never called: the process is ending, but threads are still
  // ended and joined before their objects go.
  for (auto& [path, listener] : acceptList) listener->Close();
  for (auto& t : acceptThreads_) {
    if (t.joinable()) t.join();
  }
  {
    MutexLock lock(connListLock);
    for (const auto& conn : connList) conn->Shutdown();
  }
  connPool_.reset();
  if (logFd_ >= 0) {
    log::Default().SetOutput(2);
    ::close(logFd_);
  }
}

Status Agent::Start(const Config& config) {
  cfg = &config;

  if (!cfg->LogFilename.empty()) {
    logFd_ = ::open(cfg->LogFilename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
    if (logFd_ < 0) {
      return Fail(Errorf("log open: {}", SystemError(errno, "open " + cfg->LogFilename)));
    }
    log::Default().SetOutput(logFd_);
  }

  log::Default().SetLevel(cfg->LogFilename.empty() ? log::Level::kInfo : log::Level::kTrace);

  auto writer = log::SyslogWriter::Connect(80, "pam_zentrok", opts_.syslogPaths);
  if (writer) {
    syslog = std::move(*writer);
  } else {
    log::Error(fmt::format("new syslog instance: {}", writer.error()), {{"error", writer.error()}});
  }

  connPool_ = std::make_unique<ThreadPool>();

  auto listeners = GetListeners({cfg->Socket, cfg->CPanelFtpAuthInSocket}, opts_.systemdDir);
  if (!listeners) return Fail(Wrap(listeners.error(), "failed to listen on sockets"));
  if (auto s = ModifyDovecotSocket(cfg->Socket); !s) {
    return Fail(Wrap(s.error(), fmt::format("failed to modify dovecot socket {}", cfg->Socket)));
  }
  acceptList = std::move(*listeners);

  if (cfg->IdleTimeout > 0 && IsRunningSystemd(opts_.systemdDir)) {
    Tracker = std::make_unique<ConnTracker>(std::chrono::seconds(cfg->IdleTimeout));
    Tracker->Start();
  }

  if (auto s = Serve(cfg->Socket, [this](net::Conn& c) { ProcessModuleConn(c); }); !s) {
    return Fail(Errorf("listen: {}", s.error()));
  }
  return Ok();
}

Status Agent::Stop() {
  for (auto& [path, listener] : acceptList) listener->Close();
  acceptRoutineWait.Wait();
  for (auto& t : acceptThreads_) t.join();
  acceptThreads_.clear();

  {
    MutexLock lock(connListLock);
    for (const auto& conn : connList) conn->Shutdown();
    connList.clear();
  }
  connRoutinesWait.Wait();

  if (Tracker) Tracker->Stop();

  if (syslog) syslog->Close();

  log::Default().SetLevel(log::Level::kInfo);
  log::Default().SetOutput(2);
  return Ok();
}

}  // namespace qv::agent
