#include "platform/log/log.h"

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/text/text.h"

namespace qv::log {
namespace {

bool IsBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Double-quoted with Go's escapes.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = text::ValidSequenceLength(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  if (std::all_of(value.begin(), value.end(), [](char c) { return IsBare(c); })) {
    out.append(value);
  } else {
    AppendQuoted(out, value);
  }
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string Value::Text() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(uint64_t v) const { return fmt::format("{}", v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const qv::Error& v) const { return v.message(); }
    std::string operator()(const Strings& v) const {
      return fmt::format("[{}]", fmt::join(v, " "));
    }
    std::string operator()(const StringMap& v) const {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, val] : v) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + val;
      }
      return out + "]";
    }
    std::string operator()(const Json& v) const { return v.json ? v.json->dump() : "null"; }
    std::string operator()(const Opaque& v) const { return v.text; }
  };
  return std::visit(Visitor{}, v_);
}

const Value* Entry::Find(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

Value* Entry::Find(std::string_view key) {
  for (auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string FormatLine(const Entry& entry) {
  std::string out;
  AppendPair(out, "time", Rfc3339(entry.time));
  AppendPair(out, "level", LevelName(entry.level));
  AppendPair(out, "msg", entry.message);
  std::vector<const Field*> sorted;
  sorted.reserve(entry.fields.size());
  for (const Field& f : entry.fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->first < b->first; });
  for (const Field* f : sorted) AppendPair(out, f->first, f->second.Text());
  out.push_back('\n');
  return out;
}

Logger::Logger()
    : level_(static_cast<int>(Level::kInfo)), exit_func_([](int s) { std::exit(s); }) {}

void Logger::SetOutput(int fd) {
  MutexLock lock(mu_);
  fd_ = fd;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  MutexLock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::SetExitFunc(std::function<void(int)> exit_func) {
  MutexLock lock(mu_);
  exit_func_ = std::move(exit_func);
}

void Logger::SetRateLimit(std::chrono::steady_clock::duration interval) {
  MutexLock lock(mu_);
  rateLimit_ = interval;
  repeats_.clear();
  nextPrune_ = {};
}

void Logger::SetClock(const Clock* clock) {
  MutexLock lock(mu_);
  clock_ = clock;
  repeats_.clear();
  nextPrune_ = {};
}

bool Logger::admit(Entry& entry, Limit limit) {
  if (limit == Limit::kNone || rateLimit_ <= std::chrono::steady_clock::duration::zero() ||
      (limit == Limit::kWarnings && entry.level > Level::kWarn) || entry.level == Level::kFatal) {
    return true;
  }
  std::string key = fmt::format("{}\n{}", static_cast<int>(entry.level), entry.message);
  if (const Value* err = entry.Find("error")) {
    key.push_back('\n');
    key += err->Text();
  }
  const auto now = clock_->Monotonic();
  const auto interval = rateLimit_;
  auto expired = [now, interval](const Repeats& r) { return now - r.since >= interval; };
  auto it = repeats_.find(key);
  if (it == repeats_.end()) {
    if (repeats_.size() >= kMaxTrackedKinds && now >= nextPrune_) {
      // Kinds that went quiet first; a pending count is only given up when nothing else helps.
      std::erase_if(repeats_, [&](const auto& kv) {
        return expired(kv.second) && kv.second.suppressed == 0;
      });
      if (repeats_.size() >= kMaxTrackedKinds) {
        std::erase_if(repeats_, [&](const auto& kv) { return expired(kv.second); });
      }
      // Until the oldest kind left runs out, another pass would find nothing.
      nextPrune_ = std::chrono::steady_clock::time_point::max();
      for (const auto& [k, r] : repeats_) nextPrune_ = std::min(nextPrune_, r.since + interval);
    }
    if (repeats_.size() >= kMaxTrackedKinds) return true;
    repeats_.emplace(std::move(key), Repeats{now, 0});
    return true;
  }
  Repeats& r = it->second;
  if (!expired(r)) {
    ++r.suppressed;
    return false;
  }
  if (r.suppressed > 0) entry.fields.emplace_back("suppressed", r.suppressed);
  r = Repeats{now, 0};
  return true;
}

void Logger::Log(Level level, std::string message, Fields fields, bool limited) {
  log(level, std::move(message), std::move(fields), limited ? Limit::kWarnings : Limit::kNone);
}

void Logger::LogLimited(Level level, std::string message, Fields fields) {
  log(level, std::move(message), std::move(fields), Limit::kAll);
}

void Logger::log(Level level, std::string message, Fields fields, Limit limit) {
  if (!Enabled(level)) return;
  Entry entry{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  std::function<void(int)> exit_func;
  {
    MutexLock lock(mu_);
    if (!admit(entry, limit)) return;
    for (const auto& hook : hooks_) {
      auto levels = hook->Levels();
      if (std::find(levels.begin(), levels.end(), level) != levels.end()) hook->Fire(entry);
    }
    std::string line = FormatLine(entry);
    for (size_t off = 0; off < line.size();) {
      ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (level <= Level::kFatal) exit_func = exit_func_;
  }
  if (exit_func) exit_func(1);
}

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace qv::log
