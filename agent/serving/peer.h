// Peer identification of a Unix-socket connection: the process at the other end, through the
// socket's credentials (those of the process that connected) and /proc, both read only when a
// name is needed.
// The free functions are thread-safe; PeerCache's contract is at the type.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/net/unix.h"
#include "platform/proc/process.h"
#include "platform/sync/mutex.h"

namespace qv::agent {

// The peer's process id from the SO_PEERCRED credentials `cred` (or the error of reading them).
Result<int32_t> connProcessPid(const Result<ucred>& cred);
Result<int32_t> connProcessPid(const net::Conn& conn);
Result<proc::ProcessInfo> ConnProcess(const net::Conn& conn);

// What the logs and event names say of the peer of one request.
struct PeerDescription {
  std::optional<proc::ProcessInfo> process;
  std::string name;
  std::string path;

  // Whether the identified process still runs (false when it was never identified).
  bool Exists() const;
};

// The description read from /proc now, every time.
PeerDescription ReadPeerDescription(const Result<ucred>& cred);

// Recent peers' descriptions, so that the two connections of a log-in (and the many of a
// long-lived peer) read /proc once. An entry is used only while the process it was read from
// has not exited, which a pidfd held with it tells: a pid reused by a later process never gets
// the earlier one's name. And only for `ttl`, since a process may rename itself or run another
// program. At most `capacity` entries, each holding a descriptor; the oldest goes first. Peers
// that could not be described are not kept. Thread-safe.
class PeerCache {
 public:
  static constexpr size_t kDefaultCapacity = 128;
  static constexpr std::chrono::milliseconds kDefaultTtl{1000};

  PeerCache(size_t capacity, std::chrono::nanoseconds ttl, const Clock& clock);

  // The same description as ReadPeerDescription, from the cache while it holds.
  PeerDescription Describe(const Result<ucred>& cred) EXCLUDES(mu_);

  size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    int pid;
    Clock::MonoTime expires;
    proc::ProcessHandle handle;
    PeerDescription description;
  };
  using Order = std::list<std::shared_ptr<const Entry>>;

  void insert(int pid, proc::ProcessHandle handle, const PeerDescription& description)
      EXCLUDES(mu_);

  const size_t capacity_;
  const std::chrono::nanoseconds ttl_;
  const Clock& clock_;
  mutable Mutex mu_;
  Order order_ GUARDED_BY(mu_);  // oldest first, which is also soonest to expire
  std::unordered_map<int, Order::iterator> byPid_ GUARDED_BY(mu_);
};

// The process-wide cache (default capacity and ttl, the real clock).
PeerCache& DefaultPeerCache();

// The description through DefaultPeerCache.
PeerDescription DescribePeer(const Result<ucred>& cred);

}  // namespace qv::agent
