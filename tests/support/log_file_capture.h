// Captures what the process-wide logger writes while a test runs, in a temporary file: the
// lines exactly as they would reach the log, with a fresh repeat limit. For one test thread; the
// logger's output goes back to standard error when it ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log/log.h"

namespace qv::testsupport {

class LogFileCapture {
 public:
  LogFileCapture() {
    char tmpl[] = "/tmp/qv-log-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    log::Default().SetOutput(fd_);
    // A fresh repeat limit: an earlier test's identical warning must not withhold this one's.
    log::Default().SetRateLimit(log::Logger::kDefaultRateLimit);
  }
  ~LogFileCapture() {
    log::Default().SetOutput(2);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  LogFileCapture(const LogFileCapture&) = delete;
  LogFileCapture& operator=(const LogFileCapture&) = delete;

  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace qv::testsupport
