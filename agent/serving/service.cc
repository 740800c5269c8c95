#include <fmt/format.h>

#include <cerrno>

#include "agent/agent.h"
#include "platform/log/log.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

// A stopping generation waits this long for connections that have not sent their first request
// yet (a client writes right after connecting), then ends every connection's read side.
constexpr auto kFirstRequestGrace = 1s;
// Past this, connections still open are shut down entirely: a handler blocked writing to a
// peer that does not read must not hold a reload.
constexpr auto kDrainLimit = 10s;

// Accept errors that say the process or the system is short of descriptors or memory for the
// moment; the accept is retried after a pause instead of ending the socket's service.
bool IsPassingAcceptError(const Error& err) {
  switch (ErrnoOf(err)) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

constexpr auto kAcceptRetryFirst = 10ms;
constexpr auto kAcceptRetryMax = 500ms;

}  // namespace

Status Agent::Serve(const std::string& path, Handler handler) {
  auto it = acceptList.find(path);
  if (it == acceptList.end() || !it->second) return Fail(Errorf("no listener at {} ", path));
  net::Listener* listener = it->second;
  acceptRoutineWait.Add();
  acceptThreads_.emplace_back([this, listener, handler = std::move(handler)] {
    RunGuarded(opts_.guard, [&] { ServeListener(*listener, handler); });
    acceptRoutineWait.Done();
  });
  return Ok();
}

void Agent::ServeListener(net::Listener& listener, const Handler& handler) {
  std::chrono::milliseconds retry = kAcceptRetryFirst;
  for (;;) {
    auto conn = listener.Accept(&acceptStop_);
    if (!conn) {
      if (IsPassingAcceptError(conn.error())) {
        // The logger's repeat limit keeps a long shortage to one line now and then.
        log::Error(fmt::format("accept: {}", conn.error()), {{"error", conn.error()}});
        // Pending connections stay queued; they are taken once descriptors are free again.
        if (acceptStop_.WaitFor(retry)) return;
        retry = std::min<std::chrono::milliseconds>(retry * 2, kAcceptRetryMax);
        continue;
      }
      if (shouldLogError(&conn.error())) {
        log::Error(fmt::format("accept: {}", conn.error()), {{"error", conn.error()}});
      }
      return;
    }
    retry = kAcceptRetryFirst;
    auto open = std::make_shared<OpenConn>(std::move(*conn));
    {
      MutexLock lock(connListLock);
      connList.insert(open);
      if (Tracker && !Tracker->isClosed()) Tracker->TrackActivity(false);
    }
    connRoutinesWait.Add();
    connPool_->Submit([this, open, handler] {
      RunConnection(open, handler);
      connRoutinesWait.Done();
    });
  }
}

void Agent::RunConnection(const std::shared_ptr<OpenConn>& open, const Handler& handler) {
  RunGuarded(opts_.guard, [&] { handler(*open); });
  MutexLock lock(connListLock);
  if (connList.erase(open) > 0) open->conn->Shutdown();
  if (connList.empty() && Tracker && !Tracker->isClosed()) Tracker->TrackActivity(true);
}

void Agent::awaitNextRequest(OpenConn& open) {
  // Paired with drainConnections: either the handler sees draining_ or Stop sees answered
  // (both sequentially consistent), so no kept-open connection is left waiting.
  open.answered.store(true);
  if (draining_.load()) open.conn->ShutdownRead();
}

void Agent::drainConnections() {
  draining_.store(true);
  auto each = [this](const std::function<void(OpenConn&)>& fn) {
    MutexLock lock(connListLock);
    for (const auto& open : connList) fn(*open);
  };
  // A kept-open connection between requests ends now; a request it already wrote is still read
  // and answered, and its next write fails at once, telling the client to connect again.
  each([](OpenConn& open) {
    if (open.answered.load()) open.conn->ShutdownRead();
  });
  if (!connRoutinesWait.WaitFor(kFirstRequestGrace)) {
    each([](OpenConn& open) { open.conn->ShutdownRead(); });
    if (!connRoutinesWait.WaitFor(kDrainLimit)) {
      each([](OpenConn& open) { open.conn->Shutdown(); });
    }
  }
  connRoutinesWait.Wait();
}

}  // namespace qv::agent
