#include "platform/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/text/text.h"

namespace qv::proc {
namespace {

Error NoSuchProcess() { return Error("process does not exist", kind::kNotFound, ESRCH); }

// An open /proc/PID directory. Files opened through it belong to that very process: once it
// is gone, reads fail with ESRCH even when the pid has been reused, so the parts of one lookup
// cannot come from two processes.
class ProcDir {
 public:
  explicit ProcDir(int fd) : fd_(fd) {}
  ~ProcDir() { ::close(fd_); }
  ProcDir(const ProcDir&) = delete;
  ProcDir& operator=(const ProcDir&) = delete;

  static Result<int> Open(int pid) {
    if (pid <= 0) return Fail(NoSuchProcess());
    std::string path = fmt::format("/proc/{}", pid);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ESRCH) return Fail(NoSuchProcess());
      return Fail(SystemError(errno, fmt::format("open {}", path)));
    }
    return fd;
  }

  Result<std::string> Read(const char* name) const { return file::ReadAllAt(fd_, name); }

  Result<std::string> ReadLink(const char* name) const {
    std::string out(256, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(fd_, name, out.data(), out.size());
      if (n < 0) return Fail(SystemError(errno, fmt::format("readlink {}", name)));
      if (static_cast<size_t>(n) < out.size()) {
        out.resize(static_cast<size_t>(n));
        return out;
      }
      out.resize(out.size() * 2);
    }
  }

 private:
  int fd_;
};

// The start time from the text of /proc/PID/stat: "pid (comm) state ppid ...". The command
// name may hold blanks and ')', so the fields are counted from the last ')'.
Result<uint64_t> ParseStartTime(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Fail(Errorf("malformed stat: no command name"));
  std::string_view rest = stat.substr(close + 1);
  // After the name come fields 3 (state), 4, ... 22 (start time).
  constexpr int kStartTimeIndex = 22 - 3;
  for (int index = 0;; ++index) {
    size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    size_t end = rest.find_first_of(" \n");
    std::string_view token = rest.substr(0, end);
    if (index == kStartTimeIndex) {
      uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec != std::errc() || ptr != token.data() + token.size()) {
        return Fail(Errorf("malformed stat: start time {:?}", token));
      }
      return value;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return Fail(Errorf("malformed stat: too few fields"));
}

// Reading stat fails with ESRCH once the process behind the directory has been reaped.
Error StatError(const Error& err) { return err.errnum() == ESRCH ? NoSuchProcess() : err; }

}  // namespace

Result<ProcessInfo> LookupProcess(int pid) {
  Result<int> fd = ProcDir::Open(pid);
  if (!fd) return Fail(fd.error());
  ProcDir dir(*fd);
  Result<std::string> stat = dir.Read("stat");
  if (!stat) return Fail(StatError(stat.error()));
  Result<uint64_t> start = ParseStartTime(*stat);
  if (!start) return Fail(start.error());

  ProcessInfo info;
  info.pid = pid;
  info.start_time = *start;
  info.name = dir.Read("comm");
  if (info.name) *info.name = std::string(text::TrimAsciiSpace(*info.name));
  info.exe = dir.ReadLink("exe");
  return info;
}

bool StillRuns(const ProcessInfo& info) {
  Result<int> fd = ProcDir::Open(info.pid);
  if (!fd) return false;
  ProcDir dir(*fd);
  Result<std::string> stat = dir.Read("stat");
  if (!stat) return false;
  Result<uint64_t> start = ParseStartTime(*stat);
  return start && *start == info.start_time;
}

Result<ProcessHandle> ProcessHandle::Open(int pid) {
  if (pid <= 0) return Fail(NoSuchProcess());
  // glibc's pidfd_open wrapper lacks C linkage in its header, hence the raw call.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return Fail(NoSuchProcess());
    return Fail(SystemError(errno, "pidfd_open"));
  }
  return ProcessHandle(fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::Running() const {
  if (fd_ < 0) return false;
  // A pidfd turns readable when its process exits.
  pollfd pfd{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&pfd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

}  // namespace qv::proc
