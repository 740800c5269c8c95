#include "agent/watchdog/watchdog_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/msgpack/msgpack.h"

namespace qv::agent {
namespace {

constexpr std::string_view kTimestampsKey = "timestamps";

// Decoding errors read "msgpack: ...", or "msgpack: timestamps: ..." for the one known entry.
Error DecodeError(const Error& e) { return Wrap(e, "msgpack"); }

// Replaces `out` with the array of integers at the cursor.
Status ReadTimestamps(msgpack::Reader& r, std::vector<int64_t>& out) {
  Result<uint32_t> n = r.ArrayHeader();
  if (!n) return Fail(n.error());
  // The header was checked against the bytes left: the input bounds the reservation.
  std::vector<int64_t> stamps;
  stamps.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    Result<int64_t> v = r.Int();
    if (!v) return Fail(v.error());
    stamps.push_back(*v);
  }
  out = std::move(stamps);
  return Ok();
}

// The file's rules: any map; an entry whose key is not the text "timestamps" is skipped,
// whatever its key and value; nothing may follow the map.
Result<FailureWatchdogRecord> DecodeRecord(std::string_view data) {
  msgpack::Reader r(data);
  Result<uint32_t> entries = r.MapHeader();
  if (!entries) return Fail(DecodeError(entries.error()));
  FailureWatchdogRecord record;
  for (uint32_t i = 0; i < *entries; ++i) {
    Result<msgpack::Kind> kind = r.Next();
    if (!kind) return Fail(DecodeError(kind.error()));
    bool known = false;
    if (*kind == msgpack::Kind::kStr) {
      Result<std::string_view> key = r.Str();
      if (!key) return Fail(DecodeError(key.error()));
      known = *key == kTimestampsKey;
    } else if (Status skipped = r.Skip(); !skipped) {
      return Fail(DecodeError(skipped.error()));
    }
    // A repeated key replaces what an earlier one gave.
    Status value = known ? ReadTimestamps(r, record.Timestamps) : r.Skip();
    if (!value) {
      return Fail(DecodeError(known ? Wrap(value.error(), kTimestampsKey) : value.error()));
    }
  }
  if (!r.rest().empty()) return Fail(DecodeError(Errorf("bytes after the record")));
  return record;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError(errno, fmt::format("write {}", path)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Writes the temporary file completely; the caller renames or removes it.
Status WriteTemp(const std::string& tmp, const std::string& path, std::string_view data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SystemError(errno, fmt::format("open {}", tmp)));
  struct stat old {};
  Status st = Ok();
  if (::stat(path.c_str(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
    st = Fail(SystemError(errno, fmt::format("chmod {}", tmp)));
  }
  if (st) st = WriteAll(fd, data, tmp);
  if (st && ::fsync(fd) != 0) st = Fail(SystemError(errno, fmt::format("fsync {}", tmp)));
  if (::close(fd) != 0 && st) st = Fail(SystemError(errno, fmt::format("close {}", tmp)));
  return st;
}

}  // namespace

Result<FailureWatchdogRecord> FailureWatchdogRecord::Decode(std::string_view data) {
  if (data.empty()) return FailureWatchdogRecord{};
  return DecodeRecord(data);
}

std::string FailureWatchdogRecord::Encode() const {
  std::string out;
  out.reserve(16 + 9 * Timestamps.size());
  msgpack::AppendMapHeader(out, 1);
  msgpack::AppendStr(out, kTimestampsKey);
  msgpack::AppendArrayHeader(out, Timestamps.size());
  for (int64_t t : Timestamps) msgpack::AppendInt(out, t);
  return out;
}

Status FailureWatchdogRecord::ReadFromFile(const std::string& path) {
  Result<std::string> data = file::ReadAll(path);
  if (!data) return Fail(data.error());
  Result<FailureWatchdogRecord> decoded = Decode(*data);
  if (!decoded) return Fail(Wrap(decoded.error(), fmt::format("decode {}", path)));
  *this = std::move(*decoded);
  return Ok();
}

Status FailureWatchdogRecord::DumpToFile(const std::string& path) const {
  if (Timestamps.size() > std::numeric_limits<uint32_t>::max()) {
    return Fail(Errorf("write {}: too many time stamps ({})", path, Timestamps.size()));
  }
  // Unique within the process; a leftover of an earlier process with the same pid is reused.
  static std::atomic<uint64_t> counter{0};
  const std::string tmp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter++);
  Status st = WriteTemp(tmp, path, Encode());
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = Fail(SystemError(errno, fmt::format("rename {} to {}", tmp, path)));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace qv::agent
