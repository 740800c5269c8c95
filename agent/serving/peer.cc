/*
 * Names the process behind a socket's credentials and remembers recent answers.
 * ReadPeerDescription reads /proc afresh, while PeerCache::Describe first tries an entry that is
 * unexpired and whose process still runs. On a miss it opens a process handle, reads, and stores
 * the result only if that handle still reports a running process. The list and the pid map change
 * together under one mutex, which is not held during /proc reads.
 */
#include "agent/serving/peer.h"

#include <fmt/format.h>

namespace qv::agent {

Result<int32_t> connProcessPid(const Result<ucred>& cred) {
  if (!cred) return Fail(Errorf("GetsockoptUcred: {}", cred.error()));
  // Linux reports pid 0 for a peer outside the reader's pid namespace; there is no process to look
  // up.
  if (cred->pid == 0) return Fail(Error("Something went wrong: cred.Pid = 0"));
  return static_cast<int32_t>(cred->pid);
}

Result<int32_t> connProcessPid(const net::Conn& conn) { return connProcessPid(conn.PeerCred()); }

Result<proc::ProcessInfo> ConnProcess(const net::Conn& conn) {
  auto pid = connProcessPid(conn);
  if (!pid) return Fail(pid.error());
  return proc::LookupProcess(*pid);
}

bool PeerDescription::Exists() const { return process && proc::StillRuns(*process); }

// Has no error return: the error text takes the place of the name or path, and `process` stays
// empty if the look-up as a whole failed.
PeerDescription ReadPeerDescription(const Result<ucred>& cred) {
  PeerDescription d;
  auto pid = connProcessPid(cred);
  auto p = pid ? proc::LookupProcess(*pid) : Result<proc::ProcessInfo>(Fail(pid.error()));
  if (!p) {
    d.name = p.error().message();
    d.path = fmt::format("ConnProcessError: {}", p.error());
    return d;
  }
  d.name = p->name ? *p->name : fmt::format("ProcessNameError: {}", p->name.error());
  d.path = p->exe ? *p->exe : fmt::format("ProcessPathError: {}", p->exe.error());
  // Moved last, because the name and path above are still read from `p`.
  d.process = std::move(*p);
  return d;
}

PeerCache::PeerCache(size_t capacity, std::chrono::nanoseconds ttl, const Clock& clock)
    : capacity_(capacity), ttl_(ttl), clock_(clock) {}

PeerDescription PeerCache::Describe(const Result<ucred>& cred) {
  auto pid = connProcessPid(cred);
  if (!pid || capacity_ == 0) return ReadPeerDescription(cred);
  const Clock::MonoTime now = clock_.Monotonic();
  std::shared_ptr<const Entry> hit;
  {
    MutexLock lock(mu_);
    // The expiry instant itself is too late: with a ttl of 1 s, an entry made at 10 s is no longer
    // used at 11 s.
    if (auto it = byPid_.find(*pid); it != byPid_.end() && (*it->second)->expires > now) {
      hit = *it->second;
    }
  }
  // Asked outside the lock; the shared entry keeps its descriptor open meanwhile.
  if (hit && hit->handle.Running()) return hit->description;

  // The handle first: when its process is still running after the read, what /proc gave under
  // the pid was that process's.
  Result<proc::ProcessHandle> handle = proc::ProcessHandle::Open(*pid);
  PeerDescription d = ReadPeerDescription(cred);
  if (handle && d.process && handle->Running()) insert(*pid, std::move(*handle), d);
  return d;
}

void PeerCache::insert(int pid, proc::ProcessHandle handle, const PeerDescription& description) {
  MutexLock lock(mu_);
  // Timed under the lock, so that the order of entries is that of their expiry.
  const Clock::MonoTime now = clock_.Monotonic();
  auto entry =
      std::make_shared<const Entry>(Entry{pid, now + ttl_, std::move(handle), description});
  // The front expires soonest, so the sweep can stop at the first live entry. The map is erased
  // first, as its key is read from the entry about to be popped.
  while (!order_.empty() && order_.front()->expires <= now) {
    byPid_.erase(order_.front()->pid);
    order_.pop_front();
  }
  // An entry for this pid can remain if its process exited, or if another thread missed and
  // inserted at the same time; the newer one replaces it.
  if (auto it = byPid_.find(entry->pid); it != byPid_.end()) {
    order_.erase(it->second);
    byPid_.erase(it);
  }
  // With capacity 2 and entries a, b, inserting c drops a. Describe turns capacity 0 away, so the
  // list is not empty here.
  if (order_.size() >= capacity_) {
    byPid_.erase(order_.front()->pid);
    order_.pop_front();
  }
  order_.push_back(std::move(entry));
  // Uses the parameter, since `entry` has just been moved from.
  byPid_[pid] = std::prev(order_.end());
}

size_t PeerCache::size() const {
  MutexLock lock(mu_);
  return order_.size();
}

PeerCache& DefaultPeerCache() {
  // Never destroyed: connections may be described while the process exits.
  static PeerCache* cache =
      new PeerCache(PeerCache::kDefaultCapacity, PeerCache::kDefaultTtl, RealClock());
  return *cache;
}

PeerDescription DescribePeer(const Result<ucred>& cred) {
  return DefaultPeerCache().Describe(cred);
}

}  // namespace qv::agent
