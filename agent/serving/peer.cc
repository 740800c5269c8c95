#include "agent/serving/peer.h"

#include <fmt/format.h>

namespace qv::agent {

Result<int32_t> connProcessPid(const Result<ucred>& cred) {
  if (!cred) return Fail(Errorf("GetsockoptUcred: {}", cred.error()));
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

PeerDescription DescribePeer(const Result<ucred>& cred) {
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
  d.process = std::move(*p);
  return d;
}

}  // namespace qv::agent
