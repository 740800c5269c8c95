// IdleHolder: another local user holding idle TCP connections open to a loopback port, as an
// unprivileged user can: a child process (of uid 65534 when the caller is root) that opens them,
// sends nothing, and connects again whenever one is closed, until the holder is destroyed. For
// one thread; fork it before the caller's own threads hold locks it needs.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qv::testsupport {

// A TCP connection to 127.0.0.1:`port` (blocking connect), or -1.
int DialLoopback(uint16_t port);

class IdleHolder {
 public:
  // Returns once the child has tried every connection.
  IdleHolder(uint16_t port, int connections);
  // Kills and reaps the child.
  ~IdleHolder();
  IdleHolder(const IdleHolder&) = delete;
  IdleHolder& operator=(const IdleHolder&) = delete;

  // The uid the connections come from.
  uid_t uid() const { return uid_; }

 private:
  pid_t pid_ = -1;
  uid_t uid_;
};

}  // namespace qv::testsupport
