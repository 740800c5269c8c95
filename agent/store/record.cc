#include "agent/store/record.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>

#include "platform/msgpack/msgpack.h"
#include "platform/text/text.h"

namespace qv::agent {
namespace {

// Error texts name the field, like "Attempts: ..." or "Attempts[<position>]: ..."; never an
// attempt's text, which is a password digest and may reach the log.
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
  msgpack::AppendMapHeader(b, EvictedUntil != 0 ? 3 : 2);
  msgpack::AppendStr(b, "e");
  msgpack::AppendInt(b, LockExpireAt);
  msgpack::AppendStr(b, "a");
  msgpack::AppendMapHeader(b, Attempts ? Attempts->size() : 0);
  if (Attempts) {
    for (const auto& [text, at] : *Attempts) {
      msgpack::AppendStr(b, text);
      msgpack::AppendInt(b, at);
    }
  }
  if (EvictedUntil != 0) {
    msgpack::AppendStr(b, "o");
    msgpack::AppendInt(b, EvictedUntil);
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
  msgpack::Reader r(b);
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
        if (!at) return Fail(FieldError(fmt::format("Attempts[{}]", j), at.error()));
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

// The form Marshal writes: a map of 2 or 3 entries, "e" and its integer, "a" and a table of
// strings and integers, and "o" and its integer as the third entry. Any other form, or bytes
// that end too early, give false and leave the view partly filled, for Decode to read instead.
// The strict reads are the ones Decode's reader makes first, so what this accepts Decode reads
// to the same view: the shortcut of a store walk that looks at every record, not a second set of
// rules.
bool RecordView::readMarshalled(std::string_view b) {
  LockExpireAt = 0;
  EvictedUntil = 0;
  Attempts.clear();
  msgpack::StrictReader r(b);
  uint32_t entries = 0, n = 0;
  if (!r.MapHeader(entries) || (entries != 2 && entries != 3)) return false;
  if (!r.StrEqual("e") || !r.Int(LockExpireAt) || !r.StrEqual("a") || !r.MapHeader(n)) {
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    std::string_view text;
    int64_t at = 0;
    if (!r.Str(text) || !r.Int(at)) return false;
    Attempts.emplace_back(text, at);
  }
  return entries == 2 || (r.StrEqual("o") && r.Int(EvictedUntil));
}

Status RecordView::decode(std::string_view b) {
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
  std::string out;
  out.reserve(1 + 2 * user.size());
  out.push_back('~');
  text::AppendHex(out, std::span(reinterpret_cast<const uint8_t*>(user.data()), user.size()));
  return out;
}

std::string UserKey(std::string_view user) { return KeyUserName(user); }

std::string IPKey(std::string_view ip) { return std::string(ip); }

std::string IPLockAddress(std::string_view ip, int64_t ipv6Prefix) {
  if (ipv6Prefix <= 0 || ipv6Prefix > 128 || ip.find(':') == std::string_view::npos) {
    return std::string(ip);
  }
  std::string text(ip);
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1 || IN6_IS_ADDR_V4MAPPED(&addr)) return text;
  for (int bit = static_cast<int>(ipv6Prefix); bit < 128; ++bit) {
    addr.s6_addr[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &addr, out, sizeof out) == nullptr) return text;
  return out;
}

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

namespace {

// The user name a key carries: the "~" form decoded, every other name as it stands.
std::optional<std::string> DecodeKeyUserName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name that the key form would have encoded, stored as it stands, was made by no writer.
  if (!name.starts_with('~')) {
    if (KeyUserName(name) != name) return std::nullopt;
    return std::string(name);
  }
  name.remove_prefix(1);
  if (name.empty() || name.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(name.size() / 2);
  for (size_t i = 0; i < name.size(); i += 2) {
    int hi = nibble(name[i]), lo = nibble(name[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // Only names that need it are encoded; any other "~" form was made by no writer either.
  if (KeyUserName(out) != std::string("~") + std::string(name)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ParsedKey> ParseKey(std::string_view key) {
  ParsedKey parsed;
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) {
    if (key.empty()) return std::nullopt;
    if (IsAddressText(key)) {
      parsed.kind = KeyKind::kIP;
      parsed.ip = std::string(key);
      return parsed;
    }
    auto user = DecodeKeyUserName(key);
    if (!user) return std::nullopt;
    parsed.user = std::move(*user);
    return parsed;
  }
  parsed.ip = std::string(key.substr(0, slash));
  std::string_view user = key.substr(slash + 1);
  parsed.kind = KeyKind::kUserIP;
  if (user.ends_with(kAutowhitelistSuffix)) {
    parsed.kind = KeyKind::kAutowhitelist;
    user.remove_suffix(kAutowhitelistSuffix.size());
  }
  auto decoded = DecodeKeyUserName(user);
  if (parsed.ip.empty() || !decoded) return std::nullopt;
  parsed.user = std::move(*decoded);
  return parsed;
}

}  // namespace qv::agent
