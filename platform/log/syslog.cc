/*
 * Finds a local socket that accepts a connection and sends it one formatted line per call. Connect
 * hands the socket to the new writer, which owns it until Close or destruction. The mutex is held
 * for the whole send, so Close cannot take the descriptor away midway.
 */
#include "platform/log/syslog.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qv::log {

Result<std::unique_ptr<SyslogWriter>> SyslogWriter::Connect(int facility, std::string tag,
                                                            const std::vector<std::string>& paths) {
  Error last("Unix syslog delivery error", kind::kSystem);
  for (const std::string& path : paths) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path must leave room for the closing zero byte, so one that would fill sun_path is
    // skipped.
    if (path.size() >= sizeof addr.sun_path) continue;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Connect refuses a socket of the wrong type, so both types are tried on a path before the
    // next path.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        // Writes happen on the FTP refusal path: a stalled system log must not hold it.
        timeval tv{kSendTimeout.count() / 1000,
                   static_cast<suseconds_t>(kSendTimeout.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return std::unique_ptr<SyslogWriter>(new SyslogWriter(fd, facility, std::move(tag)));
      }
      ::close(fd);
    }
  }
  return Fail(last);
}

SyslogWriter::~SyslogWriter() { Close(); }

void SyslogWriter::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status SyslogWriter::Err(std::string_view msg) { return Write(kSeverityErr, msg); }

Status SyslogWriter::Write(int severity, std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  // Facility 80 with severity 3 gives <83>; the mask keeps the severity out of the facility bits.
  std::string line =
      fmt::format("<{}>{} {}[{}]: {}", facility_ | (severity & 7), stamp, tag_, ::getpid(), msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Fail(Error("syslog writer closed", kind::kClosed));
  // MSG_NOSIGNAL makes a vanished reader an error return instead of a SIGPIPE.
  if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) < 0) {
    return Fail(SystemError(errno, "write syslog"));
  }
  return Ok();
}

}  // namespace qv::log
