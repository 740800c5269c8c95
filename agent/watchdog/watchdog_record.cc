#include "agent/watchdog/watchdog_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "platform/file/file.h"

namespace qv::agent {
namespace {

constexpr std::string_view kTimestampsKey = "timestamps";

Error DecodeError(std::string_view what) { return Error(fmt::format("msgpack: {}", what)); }

// One MessagePack value's header. For strings, binaries, extensions and floats the payload
// follows (`payload` bytes); arrays and maps are followed by `items` values.
struct Head {
  enum Type { kInt, kUint, kNil, kBool, kFloat, kStr, kBin, kExt, kArray, kMap } type = kNil;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  uint64_t payload = 0;
  uint64_t items = 0;
};

// Decodes the record from outside bytes. Nothing recurses: nested values are skipped by
// counting the values still owed. Every declared count or length is checked against the bytes
// that are left before it is used, so no allocation exceeds what the input can fill.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  Result<FailureWatchdogRecord> Record() {
    FailureWatchdogRecord record;
    Result<Head> top = ReadHead();
    if (!top) return Fail(top.error());
    if (top->type != Head::kMap) return Fail(DecodeError("the record is not a map"));
    if (Status st = CheckCount(top->items); !st) return Fail(st.error());
    for (uint64_t i = 0; i < top->items; ++i) {
      Result<bool> is_timestamps = ReadKey();
      if (!is_timestamps) return Fail(is_timestamps.error());
      Status st = *is_timestamps ? ReadTimestamps(&record.Timestamps) : SkipValues(1);
      if (!st) return Fail(st.error());
    }
    if (pos_ != data_.size()) return Fail(DecodeError("bytes after the record"));
    return record;
  }

 private:
  size_t left() const { return data_.size() - pos_; }

  Result<uint64_t> BigEndian(size_t n) {
    if (left() < n) return Fail(DecodeError("unexpected end of data"));
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    pos_ += n;
    return v;
  }

  Status Skip(uint64_t n) {
    if (left() < n) return Fail(DecodeError("unexpected end of data"));
    pos_ += n;
    return Ok();
  }

  // Every value takes at least one byte, so a count beyond the bytes left cannot be met.
  Status CheckCount(uint64_t items) const {
    if (items > left()) return Fail(DecodeError("unexpected end of data"));
    return Ok();
  }

  Result<Head> ReadHead() {
    Result<uint64_t> byte = BigEndian(1);
    if (!byte) return Fail(byte.error());
    const uint8_t c = static_cast<uint8_t>(*byte);
    Head h{};
    // Reads an n-byte big-endian length into `field`.
    auto length = [&](size_t n, uint64_t& field) -> Status {
      Result<uint64_t> v = BigEndian(n);
      if (!v) return Fail(v.error());
      field = *v;
      return Ok();
    };
    Status st = Ok();
    if (c <= 0x7f) {
      h.type = Head::kInt;
      h.int_value = c;
    } else if (c <= 0x8f) {
      h.type = Head::kMap;
      h.items = c & 0x0f;
    } else if (c <= 0x9f) {
      h.type = Head::kArray;
      h.items = c & 0x0f;
    } else if (c <= 0xbf) {
      h.type = Head::kStr;
      h.payload = c & 0x1f;
    } else if (c >= 0xe0) {
      h.type = Head::kInt;
      h.int_value = static_cast<int8_t>(c);
    } else {
      switch (c) {
        case 0xc0:
          h.type = Head::kNil;
          break;
        case 0xc2:
        case 0xc3:
          h.type = Head::kBool;
          break;
        case 0xc4:
        case 0xc5:
        case 0xc6:
          h.type = Head::kBin;
          st = length(size_t{1} << (c - 0xc4), h.payload);
          break;
        case 0xc7:
        case 0xc8:
        case 0xc9:
          h.type = Head::kExt;
          st = length(size_t{1} << (c - 0xc7), h.payload);
          h.payload += 1;  // the extension's type byte
          break;
        case 0xca:
        case 0xcb:
          h.type = Head::kFloat;
          h.payload = c == 0xca ? 4 : 8;
          break;
        case 0xcc:
        case 0xcd:
        case 0xce:
        case 0xcf:
          h.type = Head::kUint;
          st = length(size_t{1} << (c - 0xcc), h.uint_value);
          break;
        case 0xd0:
        case 0xd1:
        case 0xd2:
        case 0xd3: {
          const size_t n = size_t{1} << (c - 0xd0);
          uint64_t raw = 0;
          st = length(n, raw);
          // Sign-extend from n bytes.
          const unsigned shift = static_cast<unsigned>(64 - 8 * n);
          h.type = Head::kInt;
          h.int_value = static_cast<int64_t>(raw << shift) >> shift;
          break;
        }
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:
          h.type = Head::kExt;
          h.payload = 1 + (uint64_t{1} << (c - 0xd4));
          break;
        case 0xd9:
        case 0xda:
        case 0xdb:
          h.type = Head::kStr;
          st = length(size_t{1} << (c - 0xd9), h.payload);
          break;
        case 0xdc:
        case 0xdd:
          h.type = Head::kArray;
          st = length(c == 0xdc ? 2 : 4, h.items);
          break;
        case 0xde:
        case 0xdf:
          h.type = Head::kMap;
          st = length(c == 0xde ? 2 : 4, h.items);
          break;
        default:  // 0xc1 is never used
          return Fail(DecodeError(fmt::format("invalid code {:#04x}", c)));
      }
    }
    if (!st) return Fail(st.error());
    return h;
  }

  // Skips `pending` whole values, however deeply nested.
  Status SkipValues(uint64_t pending) {
    while (pending > 0) {
      --pending;
      Result<Head> h = ReadHead();
      if (!h) return Fail(h.error());
      if (Status st = Skip(h->payload); !st) return st;
      uint64_t owed = h->type == Head::kMap ? 2 * h->items : h->items;
      // The values owed must still fit in the bytes left; this also bounds `pending`.
      if (owed > left() || pending > left() - owed) {
        return Fail(DecodeError("unexpected end of data"));
      }
      pending += owed;
    }
    return Ok();
  }

  // Reads a map key; true when it is the text "timestamps". Keys of other types are skipped.
  Result<bool> ReadKey() {
    const size_t start = pos_;
    Result<Head> h = ReadHead();
    if (!h) return Fail(h.error());
    if (h->type != Head::kStr) {
      pos_ = start;
      if (Status st = SkipValues(1); !st) return Fail(st.error());
      return false;
    }
    if (left() < h->payload) return Fail(DecodeError("unexpected end of data"));
    std::string_view key = data_.substr(pos_, h->payload);
    pos_ += h->payload;
    return key == kTimestampsKey;
  }

  Status ReadTimestamps(std::vector<int64_t>* out) {
    Result<Head> h = ReadHead();
    if (!h) return Fail(h.error());
    if (h->type != Head::kArray) return Fail(DecodeError("timestamps: not an array"));
    if (Status st = CheckCount(h->items); !st) return st;
    std::vector<int64_t> stamps;
    stamps.reserve(h->items);
    for (uint64_t i = 0; i < h->items; ++i) {
      Result<Head> v = ReadHead();
      if (!v) return Fail(v.error());
      if (v->type == Head::kInt) {
        stamps.push_back(v->int_value);
      } else if (v->type == Head::kUint &&
                 v->uint_value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        stamps.push_back(static_cast<int64_t>(v->uint_value));
      } else if (v->type == Head::kUint) {
        return Fail(DecodeError("timestamps: integer overflows int64"));
      } else {
        return Fail(DecodeError("timestamps: not an integer"));
      }
    }
    // A repeated key replaces what an earlier one gave.
    *out = std::move(stamps);
    return Ok();
  }

  std::string_view data_;
  size_t pos_ = 0;
};

void PutBigEndian(std::string* out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The shortest signed MessagePack form of `v`.
void PutInt(std::string* out, int64_t v) {
  if (v >= -32 && v <= 127) {
    out->push_back(static_cast<char>(static_cast<uint8_t>(v)));
  } else if (v >= -128 && v < 0) {
    out->push_back(static_cast<char>(0xd0));
    PutBigEndian(out, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768 && v <= 32767) {
    out->push_back(static_cast<char>(0xd1));
    PutBigEndian(out, static_cast<uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    out->push_back(static_cast<char>(0xd2));
    PutBigEndian(out, static_cast<uint64_t>(v), 4);
  } else {
    out->push_back(static_cast<char>(0xd3));
    PutBigEndian(out, static_cast<uint64_t>(v), 8);
  }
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
  return Reader(data).Record();
}

std::string FailureWatchdogRecord::Encode() const {
  std::string out;
  out.reserve(16 + 9 * Timestamps.size());
  out.push_back(static_cast<char>(0x81));
  out.push_back(static_cast<char>(0xa0 | kTimestampsKey.size()));
  out.append(kTimestampsKey);
  const uint64_t n = Timestamps.size();
  if (n <= 15) {
    out.push_back(static_cast<char>(0x90 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xdc));
    PutBigEndian(&out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdd));
    PutBigEndian(&out, n, 4);
  }
  for (int64_t t : Timestamps) PutInt(&out, t);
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
