#include "agent/store/record.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>

namespace qv::agent {
namespace {

// ---- encoding -----------------------------------------------------------------------------

void PutBig(std::string& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The shortest signed form; the unsigned forms are never written.
void AppendInt(std::string& b, int64_t v) {
  if (v >= 0 && v <= 127) {
    b.push_back(static_cast<char>(v));
  } else if (v >= -32 && v < 0) {
    b.push_back(static_cast<char>(0xe0 | (v + 32)));
  } else if (v >= -128 && v <= 127) {
    b.push_back(static_cast<char>(0xd0));
    PutBig(b, static_cast<uint64_t>(v), 1);
  } else if (v >= -32768 && v <= 32767) {
    b.push_back(static_cast<char>(0xd1));
    PutBig(b, static_cast<uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    b.push_back(static_cast<char>(0xd2));
    PutBig(b, static_cast<uint64_t>(v), 4);
  } else {
    b.push_back(static_cast<char>(0xd3));
    PutBig(b, static_cast<uint64_t>(v), 8);
  }
}

void AppendMapHeader(std::string& b, size_t n) {
  if (n <= 15) {
    b.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    b.push_back(static_cast<char>(0xde));
    PutBig(b, n, 2);
  } else {
    b.push_back(static_cast<char>(0xdf));
    PutBig(b, n, 4);
  }
}

void AppendStr(std::string& b, std::string_view s) {
  size_t n = s.size();
  if (n <= 31) {
    b.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    b.push_back(static_cast<char>(0xd9));
    PutBig(b, n, 1);
  } else if (n <= 0xffff) {
    b.push_back(static_cast<char>(0xda));
    PutBig(b, n, 2);
  } else {
    b.push_back(static_cast<char>(0xdb));
    PutBig(b, n, 4);
  }
  b.append(s);
}

// ---- decoding -----------------------------------------------------------------------------

std::string_view TypeName(uint8_t t) {
  if (t <= 0x7f || t >= 0xe0) return "int";
  if (t <= 0x8f) return "map";
  if (t <= 0x9f) return "array";
  if (t <= 0xbf) return "str";
  switch (t) {
    case 0xc0:
      return "nil";
    case 0xc2:
    case 0xc3:
      return "bool";
    case 0xc4:
    case 0xc5:
    case 0xc6:
      return "bin";
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return "ext";
    case 0xca:
    case 0xcb:
      return "float";
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
      return "uint";
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      return "int";
    case 0xd9:
    case 0xda:
    case 0xdb:
      return "str";
    case 0xdc:
    case 0xdd:
      return "array";
    case 0xde:
    case 0xdf:
      return "map";
    default:
      return "invalid";
  }
}

// A cursor over the encoded bytes. Every read checks the remaining length first.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}

  std::string_view rest() const { return b_.substr(pos_); }

  Result<uint32_t> MapHeader() {
    auto t = Byte();
    if (!t) return Fail(t.error());
    if (*t >= 0x80 && *t <= 0x8f) return uint32_t{*t & 0x0fu};
    if (*t == 0xde) return Big32(2);
    if (*t == 0xdf) return Big32(4);
    return Fail(TypeError("map", *t));
  }

  // A string or binary value, as map keys may be either.
  Result<std::string_view> StrOrBin() {
    auto t = Peek();
    if (!t) return Fail(t.error());
    if (*t == 0xc4 || *t == 0xc5 || *t == 0xc6) {
      ++pos_;
      auto n = Big32(*t == 0xc4 ? 1 : *t == 0xc5 ? 2 : 4);
      if (!n) return Fail(n.error());
      return Bytes(*n);
    }
    return Str();
  }

  Result<std::string_view> Str() {
    auto t = Byte();
    if (!t) return Fail(t.error());
    Result<uint32_t> n = uint32_t{0};
    if (*t >= 0xa0 && *t <= 0xbf) {
      n = uint32_t{*t & 0x1fu};
    } else if (*t == 0xd9) {
      n = Big32(1);
    } else if (*t == 0xda) {
      n = Big32(2);
    } else if (*t == 0xdb) {
      n = Big32(4);
    } else {
      return Fail(TypeError("str", *t));
    }
    if (!n) return Fail(n.error());
    return Bytes(*n);
  }

  // Any integer form whose value fits a signed 64-bit integer.
  Result<int64_t> Int() {
    auto t = Byte();
    if (!t) return Fail(t.error());
    uint8_t c = *t;
    if (c <= 0x7f) return int64_t{c};
    if (c >= 0xe0) return int64_t{static_cast<int8_t>(c)};
    // 0xcc..0xcf are unsigned, 0xd0..0xd3 signed, of 1, 2, 4 and 8 bytes.
    if (c < 0xcc || c > 0xd3) return Fail(TypeError("int", c));
    bool is_signed = c >= 0xd0;
    int width = 1 << ((c - 0xcc) & 3);
    auto raw = Big64(width);
    if (!raw) return Fail(raw.error());
    uint64_t v = *raw;
    if (!is_signed) {
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail(Errorf("integer overflow: {} does not fit a signed 64-bit integer", v));
      }
      return static_cast<int64_t>(v);
    }
    // Sign-extend from `width` bytes.
    int shift = 64 - 8 * width;
    return static_cast<int64_t>(v << shift) >> shift;
  }

  // Skips one value of any type, nested containers included, without recursion.
  Status Skip() {
    uint64_t pending = 1;
    while (pending > 0) {
      // Every pending value needs at least one byte: stop early on sizes that cannot be met.
      if (pending > b_.size() - pos_) return Fail(ShortError());
      --pending;
      auto t = Byte();
      if (!t) return Fail(t.error());
      uint8_t c = *t;
      Result<uint64_t> skip = uint64_t{0};
      if (c <= 0x7f || c >= 0xe0 || c == 0xc0 || c == 0xc2 || c == 0xc3) {
        continue;
      } else if (c <= 0x8f) {
        pending += 2 * uint64_t{c & 0x0fu};
        continue;
      } else if (c <= 0x9f) {
        pending += c & 0x0fu;
        continue;
      } else if (c <= 0xbf) {
        skip = uint64_t{c & 0x1fu};
      } else {
        switch (c) {
          case 0xc4:
          case 0xd9:
            skip = Big64(1);
            break;
          case 0xc5:
          case 0xda:
            skip = Big64(2);
            break;
          case 0xc6:
          case 0xdb:
            skip = Big64(4);
            break;
          case 0xc7:
            skip = Add(Big64(1), 1);
            break;
          case 0xc8:
            skip = Add(Big64(2), 1);
            break;
          case 0xc9:
            skip = Add(Big64(4), 1);
            break;
          case 0xca:
            skip = uint64_t{4};
            break;
          case 0xcb:
            skip = uint64_t{8};
            break;
          case 0xcc:
          case 0xd0:
            skip = uint64_t{1};
            break;
          case 0xcd:
          case 0xd1:
            skip = uint64_t{2};
            break;
          case 0xce:
          case 0xd2:
            skip = uint64_t{4};
            break;
          case 0xcf:
          case 0xd3:
            skip = uint64_t{8};
            break;
          case 0xd4:
            skip = uint64_t{2};
            break;
          case 0xd5:
            skip = uint64_t{3};
            break;
          case 0xd6:
            skip = uint64_t{5};
            break;
          case 0xd7:
            skip = uint64_t{9};
            break;
          case 0xd8:
            skip = uint64_t{17};
            break;
          case 0xdc:
          case 0xde: {
            auto n = Big64(2);
            if (!n) return Fail(n.error());
            pending += (c == 0xde ? 2 : 1) * *n;
            continue;
          }
          case 0xdd:
          case 0xdf: {
            auto n = Big64(4);
            if (!n) return Fail(n.error());
            pending += (c == 0xdf ? 2 : 1) * *n;
            continue;
          }
          default:
            return Fail(Errorf("invalid type byte 0x{:02x}", c));
        }
      }
      if (!skip) return Fail(skip.error());
      if (*skip > b_.size() - pos_) return Fail(ShortError());
      pos_ += *skip;
    }
    return Ok();
  }

 private:
  static Error ShortError() { return Errorf("unexpected end of data"); }
  static Error TypeError(std::string_view want, uint8_t got) {
    return Errorf("{} expected, found {}", want, TypeName(got));
  }
  static Result<uint64_t> Add(Result<uint64_t> v, uint64_t extra) {
    if (!v) return v;
    return *v + extra;
  }

  Result<uint8_t> Peek() const {
    if (pos_ >= b_.size()) return Fail(ShortError());
    return static_cast<uint8_t>(b_[pos_]);
  }
  Result<uint8_t> Byte() {
    auto t = Peek();
    if (t) ++pos_;
    return t;
  }
  Result<uint64_t> Big64(int bytes) {
    if (b_.size() - pos_ < static_cast<size_t>(bytes)) return Fail(ShortError());
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(b_[pos_++]);
    return v;
  }
  Result<uint32_t> Big32(int bytes) {
    auto v = Big64(bytes);
    if (!v) return Fail(v.error());
    return static_cast<uint32_t>(*v);
  }
  Result<std::string_view> Bytes(uint32_t n) {
    if (b_.size() - pos_ < n) return Fail(ShortError());
    std::string_view s = b_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  std::string_view b_;
  size_t pos_ = 0;
};

// Error texts name the field, like "Attempts: ..." or "Attempts/<text>: ...".
Error FieldError(std::string_view field, const Error& e) { return Wrap(e, field); }

constexpr std::string_view kAutowhitelistSuffix = "|SUCCESS";

bool IsAddressText(std::string_view s) {
  // Address texts are short; anything longer cannot be one.
  constexpr size_t kMax = 64;
  if (s.empty() || s.size() > kMax || s.find('\0') != std::string_view::npos) return false;
  char buf[kMax + 1];
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  unsigned char bytes[16];
  if (inet_pton(AF_INET, buf, bytes) == 1 || inet_pton(AF_INET6, buf, bytes) == 1) return true;
  // An IPv6 text with a zone ("fe80::1%eth0") is an address text too.
  if (char* pct = std::strchr(buf, '%'); pct != nullptr && pct[1] != '\0') {
    *pct = '\0';
    return inet_pton(AF_INET6, buf, bytes) == 1;
  }
  return false;
}

// a + b, held at the int64 limits: absurd settings must not wrap a lock into the past.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Evicts the attempts that stop counting first until `keep` remain, and marks the record with
// the latest second any attempt counted to. True when any went.
bool Evict(Record& r, size_t keep) {
  if (!r.Attempts || r.Attempts->size() <= keep) return false;
  auto& m = *r.Attempts;
  std::vector<std::map<std::string, int64_t>::iterator> its;
  its.reserve(m.size());
  int64_t top = std::numeric_limits<int64_t>::min();
  for (auto it = m.begin(); it != m.end(); ++it) {
    its.push_back(it);
    top = std::max(top, it->second);
  }
  size_t drop = m.size() - keep;
  std::nth_element(its.begin(), its.begin() + static_cast<std::ptrdiff_t>(drop), its.end(),
                   [](const auto& a, const auto& b) { return a->second < b->second; });
  for (size_t i = 0; i < drop; ++i) m.erase(its[i]);
  // A mark of 0 would read as "nothing evicted"; seconds that early never occur in practice.
  r.EvictedUntil = std::max({r.EvictedUntil, top, int64_t{1}});
  return true;
}

}  // namespace

std::string Record::Marshal() const { return MarshalMsg({}); }

std::string Record::MarshalMsg(std::string b) const {
  b.reserve(b.size() + Msgsize());
  b.push_back(static_cast<char>(EvictedUntil != 0 ? 0x83 : 0x82));
  b.push_back(static_cast<char>(0xa1));
  b.push_back('e');
  AppendInt(b, LockExpireAt);
  b.push_back(static_cast<char>(0xa1));
  b.push_back('a');
  if (!Attempts) {
    AppendMapHeader(b, 0);
  } else {
    AppendMapHeader(b, Attempts->size());
    for (const auto& [text, at] : *Attempts) {
      AppendStr(b, text);
      AppendInt(b, at);
    }
  }
  if (EvictedUntil != 0) {
    b.push_back(static_cast<char>(0xa1));
    b.push_back('o');
    AppendInt(b, EvictedUntil);
  }
  return b;
}

Status Record::Unmarshal(std::string_view b) {
  auto rest = UnmarshalMsg(b);
  if (!rest) return Fail(rest.error());
  return Ok();
}

namespace {

// The decoding rules, shared by Record and RecordView. The sink receives the fields in stored
// order: SetLock(v), ResetAttempts() when an attempts table begins, AddAttempt(text, v).
template <typename Sink>
Result<std::string_view> Decode(std::string_view b, Sink& sink) {
  Reader r(b);
  auto entries = r.MapHeader();
  if (!entries) return Fail(entries.error());
  for (uint32_t i = 0; i < *entries; ++i) {
    auto key = r.StrOrBin();
    if (!key) return Fail(key.error());
    if (*key == "a") {
      auto n = r.MapHeader();
      if (!n) return Fail(FieldError("Attempts", n.error()));
      sink.ResetAttempts();
      for (uint32_t j = 0; j < *n; ++j) {
        auto text = r.Str();
        if (!text) return Fail(FieldError("Attempts", text.error()));
        auto at = r.Int();
        if (!at) return Fail(FieldError(fmt::format("Attempts/{}", *text), at.error()));
        sink.AddAttempt(*text, *at);
      }
    } else if (*key == "e") {
      auto v = r.Int();
      if (!v) return Fail(FieldError("LockExpireAt", v.error()));
      sink.SetLock(*v);
    } else if (*key == "o") {
      auto v = r.Int();
      if (!v) return Fail(FieldError("EvictedUntil", v.error()));
      sink.SetEvicted(*v);
    } else {
      auto s = r.Skip();
      if (!s) return Fail(s.error());
    }
  }
  return r.rest();
}

struct RecordSink {
  Record& r;
  void SetLock(int64_t v) { r.LockExpireAt = v; }
  void SetEvicted(int64_t v) { r.EvictedUntil = v; }
  void ResetAttempts() {
    if (r.Attempts) {
      r.Attempts->clear();
    } else {
      r.Attempts.emplace();
    }
  }
  void AddAttempt(std::string_view text, int64_t at) {
    r.Attempts->insert_or_assign(std::string(text), at);
  }
};

struct ViewSink {
  RecordView& v;
  void SetLock(int64_t at) { v.LockExpireAt = at; }
  void SetEvicted(int64_t at) { v.EvictedUntil = at; }
  void ResetAttempts() { v.Attempts.clear(); }
  void AddAttempt(std::string_view text, int64_t at) { v.Attempts.emplace_back(text, at); }
};

}  // namespace

Result<std::string_view> Record::UnmarshalMsg(std::string_view b) {
  RecordSink sink{*this};
  return Decode(b, sink);
}

Status RecordView::Unmarshal(std::string_view b) {
  LockExpireAt = 0;
  EvictedUntil = 0;
  Attempts.clear();
  ViewSink sink{*this};
  auto rest = Decode(b, sink);
  if (!rest) return Fail(rest.error());
  return Ok();
}

size_t Record::Msgsize() const {
  size_t n = EvictedUntil != 0 ? 30 : 19;
  if (Attempts) {
    for (const auto& [text, at] : *Attempts) n += 14 + text.size();
  }
  return n;
}

std::string Record::Summary() const {
  size_t n = Attempts ? Attempts->size() : 0;
  std::string s = fmt::format("lock={} attempts={}", LockExpireAt, n);
  if (n > 0) {
    auto [lo, hi] =
        std::minmax_element(Attempts->begin(), Attempts->end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; });
    fmt::format_to(std::back_inserter(s), " until={}..{}", lo->second, hi->second);
  }
  if (EvictedUntil != 0) fmt::format_to(std::back_inserter(s), " evicted-until={}", EvictedUntil);
  return s;
}

bool operator==(const Record& a, const Record& b) {
  if (a.LockExpireAt != b.LockExpireAt || a.EvictedUntil != b.EvictedUntil) return false;
  if (!a.HasAttempts() || !b.HasAttempts()) return a.HasAttempts() == b.HasAttempts();
  return *a.Attempts == *b.Attempts;
}

bool ExpireRecord(Record& r, int64_t now, size_t keep) {
  bool changed = false;
  if (r.Attempts) {
    changed = std::erase_if(*r.Attempts, [now](const auto& a) { return a.second < now; }) > 0;
  }
  if (r.LockExpireAt != 0 && r.LockExpireAt < now) {
    r.LockExpireAt = 0;
    changed = true;
  }
  // Every forgotten attempt has stopped counting and no lock runs that it may have shortened:
  // the record is exact again.
  if (r.EvictedUntil != 0 && r.EvictedUntil < now && r.LockExpireAt == 0) {
    r.EvictedUntil = 0;
    changed = true;
  }
  if (Evict(r, keep)) changed = true;
  return changed;
}

bool AddAttempt(Record& r, std::string_view attempt, int64_t now, const LockConfig& settings,
                size_t keep) {
  if (settings.Attempts > 0) keep = std::max(keep, static_cast<size_t>(settings.Attempts));
  bool changed = ExpireRecord(r, now, keep);
  if (!r.Attempts) r.Attempts.emplace();
  int64_t at = SatAdd(now, settings.Period);
  auto [it, inserted] = r.Attempts->try_emplace(std::string(attempt), at);
  if (inserted) {
    changed = true;
  } else if (r.EvictedUntil != 0 && it->second < at) {
    // The text may have been forgotten and sent again: where the full record would have let
    // its first second pass and counted it anew, this one must not count it for less.
    it->second = at;
    changed = true;
  }
  if (r.EvictedUntil != 0 && r.EvictedUntil < it->second) {
    r.EvictedUntil = it->second;
    changed = true;
  }
  if (Evict(r, keep)) changed = true;
  if (static_cast<int64_t>(r.Attempts->size()) >= settings.Attempts) {
    int64_t until = SatAdd(now, settings.Timeout);
    // A running lock is not prolonged, and starting one keeps the attempts. A record that
    // forgot attempts cannot tell when the full record's lock started, so it holds the lock
    // from the latest failure that would start one.
    if (r.LockExpireAt == 0 || (r.EvictedUntil != 0 && r.LockExpireAt < until)) {
      r.LockExpireAt = until;
      changed = true;
    }
  }
  return changed;
}

std::string KeyUserName(std::string_view user) {
  bool encode = user.starts_with('~') || user.find_first_of("/|") != std::string_view::npos ||
                IsAddressText(user);
  if (!encode) return std::string(user);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(1 + 2 * user.size());
  out.push_back('~');
  for (unsigned char c : user) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

std::string UserKey(std::string_view user) { return KeyUserName(user); }

std::string IPKey(std::string_view ip) { return std::string(ip); }

std::string UserIPKey(std::string_view ip, std::string_view user) {
  std::string key(ip);
  key.push_back('/');
  key += KeyUserName(user);
  return key;
}

std::string AutowhitelistKey(std::string_view ip, std::string_view user) {
  std::string key = UserIPKey(ip, user);
  key += kAutowhitelistSuffix;
  return key;
}

}  // namespace qv::agent
