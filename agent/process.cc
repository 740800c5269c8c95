#include "agent/process.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "agent/notify.h"
#include "agent/watchdog/watchdog.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

// Records the failure in the watchdog, then ends the process with the fatal entry. A store held
// by another process is no failure of this daemon: the one holding it serves.
[[noreturn]] void Fatal(std::string_view what, const Error& err) {
  if (!HasKind(err, kStoreHeld)) failureWatchdog().RecordFailure(RealClock().Now());
  log::Fatal(fmt::format("{}: {}", what, err), {{"error", err}});
  std::_Exit(1);
}

// Every open connection costs a descriptor, and systemd's default soft limit (1024) is far
// below what a busy server's log-ins need; the hard limit is what the unit allows.
void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    Error err = SystemError(errno, "setrlimit");
    log::Warn(fmt::format("raise open file limit: {}", err), {{"error", err}});
  }
}

}  // namespace

Process::Process(ProcessOptions opts) : opts_(std::move(opts)), sockets_(opts_.agent.systemdDir) {}

Process::~Process() { reap(true); }

Result<Database*> Process::database(const Config& cfg) {
  std::string path = Database::StorePath(cfg);
  // The store cannot be opened twice, and reopening it at every reload would risk its records
  // on a passing failure (a full disk, an unwritable folder): an unchanged one stays open.
  if (db_ && path == dbPath_) {
    db_->Reconfigure(cfg);
    return db_.get();
  }
  if (db_) {
    stopFleet();
    Status closed = db_->Close();
    db_.reset();
    if (!closed) return Fail(Wrap(closed.error(), "database close"));
  }
  const AgentOptions& a = opts_.agent;
  // The store repairs itself where it can; what it returns (held by another process, an I/O
  // error) must not be touched and ends the start.
  auto opened = Database::Open(cfg, *a.clock, a.guard);
  if (!opened) return Fail(Wrap(opened.error(), "database failover"));
  db_ = std::move(*opened);
  dbPath_ = std::move(path);
  return db_.get();
}

void Process::stopFleet() {
  if (fleet_) fleet_->Stop();
  fleet_.reset();
}

std::shared_ptr<fleet::FleetService> Process::fleet(const Config& cfg, Database& db) {
  if (fleet_ && fleetDb_ == &db && fleetConfig_ && fleet::SameFleetSettings(*fleetConfig_, cfg)) {
    return fleet_;
  }
  stopFleet();
  fleetConfig_ = cfg;
  fleetDb_ = &db;
  if (cfg.FleetNatsUrls.empty()) return nullptr;
  auto started = fleet::FleetService::Start(cfg, db, *opts_.agent.clock);
  if (!started) {
    log::Error(fmt::format("fleet off, log-ins protected locally: {}", started.error()),
               {{"error", started.error()}});
    return nullptr;
  }
  fleet_ = std::move(*started);
  return fleet_;
}

Status Process::closeAll() {
  sockets_.CloseAll();
  policyListeners_.CloseAll();
  stopFleet();
  if (!db_) return Ok();
  Status closed = db_->Close();
  db_.reset();
  if (!closed) return Fail(Wrap(closed.error(), "database close"));
  return Ok();
}

void Process::retire(std::unique_ptr<Agent> agent) {
  Retiring& r = retiring_.emplace_back();
  r.agent = std::move(agent);
  r.thread = std::thread([this, &r] {
    RunGuarded(opts_.agent.guard, [&r] { r.agent->Retire(); });
    r.done.store(true);
  });
}

void Process::reap(bool all) {
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    if (!all && !it->done.load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = retiring_.erase(it);
  }
}

int Process::Run(SignalQueue& signals) {
  RaiseOpenFileLimit();
  AgentOptions agent_opts = opts_.agent;
  agent_opts.sockets = &sockets_;
  agent_opts.policyListeners = &policyListeners_;
  std::unique_ptr<Agent> previous;  // stopped accepting at the last reload
  for (;;) {
    auto loaded = ConfigLoad(opts_.configPath);
    if (!loaded) Fatal("start", loaded.error());
    failureWatchdog().Configure(loaded->FailureWatchdogLimit, loaded->FailureWatchdogPeriod,
                                loaded->FailureWatchdogEnabled);
    reap(false);

    // Another store directory closes the store the older generations use: they end first.
    if (previous && Database::StorePath(*loaded) != dbPath_) {
      reap(true);
      if (auto s = previous->Stop(); !s) Fatal("stop", s.error());
      previous.reset();
    }

    if (opts_.errorReporting) agent_opts.sentryHook = opts_.errorReporting(*loaded);
    auto gen = std::make_unique<Agent>(agent_opts);
    if (auto s = gen->StartLogging(std::move(*loaded)); !s) Fatal("start", s.error());
    auto db = database(gen->Configuration());
    if (!db) Fatal("start", db.error());
    auto fleetService = fleet(gen->Configuration(), **db);
    if (auto s = gen->Start(**db, fleetService); !s) Fatal("start", s.error());
    if (previous) retire(std::move(previous));
    NotifyReady();

    log::Debug("Starting quorvane-pam");
    std::optional<int> sig = signals.Wait(gen->IdleSignal());
    bool stop = true;
    if (!sig) {
      log::Debug("Stopping quorvane-pam due to idleness");
    } else if (*sig == SIGHUP) {
      log::Debug("Received SIGHUP, rereading config file");
      stop = false;
    } else {
      log::Debug(
          fmt::format("Stopping quorvane-pam due to signal {}", SignalQueue::Describe(*sig)));
    }

    stop ? NotifyStopping() : NotifyReloading();
    if (!stop) {
      gen->StopAccepting();
      // As after every stop, reading the next configuration logs to standard error at info
      // level; the retiring generation's last lines go there too until its successor starts.
      log::Default().SetLevel(log::Level::kInfo);
      log::Default().SetOutput(2);
      previous = std::move(gen);
      continue;
    }
    gen->StopAccepting();
    reap(true);
    if (auto s = gen->Stop(true); !s) Fatal("stop", s.error());
    gen.reset();
    if (auto s = closeAll(); !s) Fatal("stop", s.error());
    return 0;
  }
}

}  // namespace qv::agent
