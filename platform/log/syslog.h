// SyslogWriter: a connection to the local system log (a datagram socket such as /dev/log)
// that writes RFC 3164 lines "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG". A write waits at most
// kSendTimeout for a system log that does not take lines. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"

namespace qv::log {

class SyslogWriter {
 public:
  static constexpr int kSeverityErr = 3;
  // The longest a write waits for room in a system log that has stopped reading.
  static constexpr std::chrono::milliseconds kSendTimeout{1000};

  // `facility` is the facility code shifted (LOG_AUTHPRIV is 10 << 3 = 80). The first of
  // `paths` that accepts a connection is used.
  static Result<std::unique_ptr<SyslogWriter>> Connect(int facility, std::string tag,
                                                       const std::vector<std::string>& paths = {
                                                           "/dev/log", "/var/run/syslog",
                                                           "/var/run/log"});
  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Writes `msg` at severity err with the writer's facility; fails (the line is lost) when the
  // system log has taken nothing for kSendTimeout.
  Status Err(std::string_view msg);
  Status Write(int severity, std::string_view msg);
  void Close();

 private:
  SyslogWriter(int fd, int facility, std::string tag)
      : fd_(fd), facility_(facility), tag_(std::move(tag)) {}

  std::mutex mu_;
  int fd_;  // guarded by mu_; -1 once closed
  const int facility_;
  const std::string tag_;
};

}  // namespace qv::log
