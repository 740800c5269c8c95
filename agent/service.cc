/*
 * Runs the accept loops and the life of each connection. Serve starts one guarded thread per call,
 * whose loop enters every accepted connection in connList under connListLock before the pool gets
 * it; RunConnection takes it out again after the handler. Where a tracker is present and open, it
 * hears of each opening and of the list becoming empty.
 */
#include <fmt/format.h>

#include "agent/agent.h"
#include "platform/log/log.h"

namespace qv::agent {

Status Agent::Serve(const std::string& path, Handler handler) {
  auto it = acceptList.find(path);
  if (it == acceptList.end() || !it->second) return Fail(Errorf("no listener at {} ", path));
  net::Listener* listener = it->second.get();
  acceptRoutineWait.Add();
  acceptThreads_.emplace_back([this, listener, handler = std::move(handler)] {
    RunGuarded(opts_.guard, [&] { ServeListener(*listener, handler); });
    acceptRoutineWait.Done();
  });
  return Ok();
}

void Agent::ServeListener(net::Listener& listener, const Handler& handler) {
  for (;;) {
    auto conn = listener.Accept();
    if (!conn) {
      if (shouldLogError(&conn.error())) {
        log::Error(fmt::format("accept: {}", conn.error()), {{"error", conn.error()}});
      }
      return;
    }
    {
      MutexLock lock(connListLock);
      connList.insert(*conn);
      if (Tracker && !Tracker->isClosed()) Tracker->TrackActivity(false);
    }
    // Counted before Submit, so that a quick task cannot call Done ahead of its Add.
    connRoutinesWait.Add();
    connPool_->Submit([this, c = *conn, handler] {
      RunConnection(c, handler);
      connRoutinesWait.Done();
    });
  }
}

void Agent::RunConnection(const std::shared_ptr<net::Conn>& conn, const Handler& handler) {
  RunGuarded(opts_.guard, [&] { handler(*conn); });
  MutexLock lock(connListLock);
  // With an erase count of 0 the entry was already gone from the list, and Shutdown is left out.
  if (connList.erase(conn) > 0) conn->Shutdown();
  if (connList.empty() && Tracker && !Tracker->isClosed()) Tracker->TrackActivity(true);
}

}  // namespace qv::agent
