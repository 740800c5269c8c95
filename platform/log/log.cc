#include "platform/log/log.h"

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/text/text.h"

namespace qv::log {
namespace {

// Bytes a value may hold and still be written unquoted: ASCII letters, digits and "-._/@^+".
constexpr std::array<bool, 256> kBare = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._/@^+")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The length of the bare prefix of `s`.
size_t BarePrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && kBare[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// Go's escapes inside double quotes: printable ASCII stands for itself, but for '"' and '\';
// other bytes that are not part of valid UTF-8 become \x and two hex digits.
struct QuotedEscapes {
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  static constexpr std::array<char, 128> kLetters =
      text::EscapeLetters("\"\"\\\\\aa\bb\ff\nn\rr\tt\vv");

  // Other control bytes and DEL.
  static void Byte(std::string& out, unsigned char c) {
    const char esc[4] = {'\\', 'x', text::HexDigit(c >> 4), text::HexDigit(c)};
    out.append(esc, 4);
  }
  static void Sequence(std::string& out, std::string_view seq) { out.append(seq); }
  static void Invalid(std::string& out, unsigned char c) { Byte(out, c); }
};

// Double-quoted with Go's escapes. The first `from` bytes are known to be plain.
void AppendQuoted(std::string& out, std::string_view s, size_t from = 0) {
  out.push_back('"');
  out.append(s.data(), from);
  text::AppendEscaped<QuotedEscapes>(out, s.substr(from));
  out.push_back('"');
}

// Every pair but the first ("time") follows a space.
void AppendKey(std::string& out, std::string_view key) {
  out.push_back(' ');
  out.append(key);
  out.push_back('=');
}

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  AppendKey(out, key);
  const size_t bare = BarePrefix(value);
  if (bare == value.size()) {
    out.append(value);
  } else {
    AppendQuoted(out, value, bare);
  }
}

template <typename Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Digits of `v`, at least `width` of them.
void AppendPadded(std::string& out, long v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v < 0 ? -v : v);
  if (v < 0) out.push_back('-');
  for (int n = static_cast<int>(end - buf); n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

// The key and the value's text form (Value::Text), without building the text where the value
// already holds it.
void AppendField(std::string& out, std::string_view key, const Value& value) {
  const Value::Variant& v = value.variant();
  if (const auto* s = std::get_if<std::string>(&v)) return AppendPair(out, key, *s);
  if (const auto* e = std::get_if<qv::Error>(&v)) return AppendPair(out, key, e->message());
  if (const auto* i = std::get_if<int64_t>(&v)) {
    AppendKey(out, key);
    return AppendInt(out, *i);
  }
  if (const auto* u = std::get_if<uint64_t>(&v)) {
    AppendKey(out, key);
    return AppendInt(out, *u);
  }
  if (const auto* b = std::get_if<bool>(&v)) {
    AppendKey(out, key);
    out.append(*b ? "true" : "false");
    return;
  }
  if (const auto* o = std::get_if<Value::Opaque>(&v)) return AppendPair(out, key, o->text);
  AppendPair(out, key, value.Text());
}

// The first pair: the entry's time in RFC 3339 form, local time, within the quotes the value
// needs (its ':' is never bare).
void FormatTime(std::string& out, std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  out.append("time=\"");
  AppendPadded(out, long{tm.tm_year} + 1900, 4);
  out.push_back('-');
  AppendPadded(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendPadded(out, tm.tm_mday, 2);
  out.push_back('T');
  AppendPadded(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_min, 2);
  out.push_back(':');
  AppendPadded(out, tm.tm_sec, 2);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.append("Z\"");
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  off = off < 0 ? -off : off;
  AppendPadded(out, off / 3600, 2);
  out.push_back(':');
  AppendPadded(out, (off % 3600) / 60, 2);
  out.push_back('"');
}

// The time pair of the second a thread formatted last: lines come many a second, and the local
// time conversion is a good part of a line's cost. The text of a second changes only with the
// zone, and tzset(), which changes the zone, sets the globals in the key.
struct TimeKey {
  std::time_t secs = -1;
  long zone = 0;
  int daylight = 0;
  const char* names[2] = {nullptr, nullptr};
  bool operator==(const TimeKey&) const = default;
};
TimeKey CurrentTimeKey(std::time_t secs) {
  return TimeKey{secs, ::timezone, ::daylight, {::tzname[0], ::tzname[1]}};
}

struct TimeText {
  TimeKey key;
  char text[48];
  size_t size = 0;
};
thread_local TimeText lastTime;  // no destructor: usable to the thread's very end

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  if (lastTime.size > 0 && lastTime.key == CurrentTimeKey(secs)) {
    out.append(lastTime.text, lastTime.size);
    return;
  }
  const size_t start = out.size();
  FormatTime(out, secs);
  const size_t size = out.size() - start;
  if (size > sizeof lastTime.text) return;
  // Keyed after the conversion, which sets the zone's globals the first time.
  lastTime.key = CurrentTimeKey(secs);
  std::memcpy(lastTime.text, out.data() + start, size);
  lastTime.size = size;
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

void AppendLine(std::string& out, const Entry& entry) {
  AppendTime(out, entry.time);
  AppendPair(out, "level", LevelName(entry.level));
  AppendPair(out, "msg", entry.message);
  // Fields sorted by key, equal keys in the order given; most entries have a handful.
  constexpr size_t kInline = 16;
  std::array<const Field*, kInline> inlineSorted;
  std::vector<const Field*> heapSorted;
  const Field** sorted = inlineSorted.data();
  if (entry.fields.size() > kInline) {
    heapSorted.resize(entry.fields.size());
    sorted = heapSorted.data();
  }
  const size_t n = entry.fields.size();
  for (size_t i = 0; i < n; ++i) sorted[i] = &entry.fields[i];
  auto byKey = [](const Field* a, const Field* b) { return a->first < b->first; };
  if (n <= kInline) {
    // An insertion sort: stable, and without the buffer std::stable_sort allocates.
    for (size_t i = 1; i < n; ++i) {
      const Field* f = sorted[i];
      size_t j = i;
      for (; j > 0 && byKey(f, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
      sorted[j] = f;
    }
  } else {
    std::stable_sort(sorted, sorted + n, byKey);
  }
  for (size_t i = 0; i < n; ++i) AppendField(out, sorted[i]->first, sorted[i]->second);
  out.push_back('\n');
}

std::string FormatLine(const Entry& entry) {
  std::string out;
  out.reserve(256);
  AppendLine(out, entry);
  return out;
}

int JournalPriority(Level level) {
  switch (level) {
    case Level::kPanic:
      return 0;
    case Level::kFatal:
      return 2;
    case Level::kError:
      return 3;
    case Level::kWarn:
      return 4;
    case Level::kInfo:
      return 6;
    case Level::kDebug:
    case Level::kTrace:
      return 7;
  }
  return 6;
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  std::string_view v(journalStream);
  size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0, ino = 0;
  auto parse = [](std::string_view s, unsigned long long& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  if (!parse(v.substr(0, colon), dev) || !parse(v.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

Logger::Logger() : level_(static_cast<int>(Level::kInfo)), exit_func_([](int s) { std::exit(s); }) {
  SetOutput(2);
}

void Logger::SetOutput(int fd) {
  // systemd names the journal's stream when it connects standard error to it.
  bool journal = IsJournalStream(fd, std::getenv("JOURNAL_STREAM"));
  // Writes to a regular file do not interleave (the kernel holds the file's lock through each);
  // pipes, sockets and terminals promise that only for short writes, if at all.
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  WriterLock lock(outMu_);
  fd_ = fd;
  journal_ = journal;
  serialise_ = !regular;
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  uint32_t levels = 0;
  for (Level l : hook->Levels()) levels |= uint32_t{1} << static_cast<int>(l);
  MutexLock lock(mu_);
  hooks_.push_back(HookSlot{std::move(hook), levels});
  hookLevels_.fetch_or(levels);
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
  std::string key;
  key.reserve(entry.message.size() + 64);
  key.push_back(static_cast<char>('0' + static_cast<int>(entry.level)));
  key.push_back('\n');
  key += entry.message;
  if (const Value* err = entry.Find("error")) {
    key.push_back('\n');
    if (const auto* e = err->get<qv::Error>()) {
      key += e->message();
    } else {
      key += err->Text();
    }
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

namespace {

// Room before the line for the journal's "<N>" prefix, so that the prefix needs no copy.
constexpr size_t kPrefixRoom = 3;

// Whether the thread's buffer is gone (it is at the thread's exit); a flag without destructor
// stays readable after that.
thread_local bool lineBufferGone = false;
struct LineBuffer {
  std::string text;
  ~LineBuffer() { lineBufferGone = true; }
};
thread_local LineBuffer lineBuffer;

void WriteAll(int fd, const char* data, size_t size) {
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// The batch of the calling thread, if it holds one.
thread_local LineBatch* threadBatch = nullptr;

}  // namespace

void Logger::writeOut(const char* data, size_t size) {
  if (serialise_) {
    MutexLock one(writeMu_);
    WriteAll(fd_, data, size);
  } else {
    WriteAll(fd_, data, size);
  }
}

void Logger::write(const Entry& entry) {
  std::string spare;
  std::string& line = lineBufferGone ? spare : lineBuffer.text;
  line.assign(kPrefixRoom, '<');
  AppendLine(line, entry);
  {
    ReaderLock out(outMu_);
    const char* data = line.data() + kPrefixRoom;
    size_t size = line.size() - kPrefixRoom;
    if (journal_) {
      line[1] = static_cast<char>('0' + JournalPriority(entry.level));
      line[2] = '>';
      data = line.data();
      size = line.size();
    }
    writeOut(data, size);
  }
  // A rare long line gives its memory back.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

void Logger::gather(LineBatch& batch, const Entry& entry) {
  if (batch.logger_ != this) {
    batch.flush();
    batch.logger_ = this;
  }
  std::string& text = batch.text_;
  ReaderLock out(outMu_);
  if (journal_) {
    text.push_back('<');
    text.push_back(static_cast<char>('0' + JournalPriority(entry.level)));
    text.push_back('>');
  }
  AppendLine(text, entry);
  if (text.size() >= LineBatch::kLimit) {
    writeOut(text.data(), text.size());
    text.clear();
  }
}

LineBatch::LineBatch() { threadBatch = this; }

LineBatch::~LineBatch() {
  flush();
  threadBatch = nullptr;
}

void LineBatch::Flush() {
  if (threadBatch != nullptr) threadBatch->flush();
}

void LineBatch::flush() {
  if (text_.empty()) return;
  {
    ReaderLock out(logger_->outMu_);
    logger_->writeOut(text_.data(), text_.size());
  }
  text_.clear();
  if (text_.capacity() > 64 * 1024) std::string().swap(text_);
}

void Logger::log(Level level, std::string message, Fields fields, Limit limit) {
  if (!Enabled(level)) return;
  Entry entry{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  const uint32_t bit = uint32_t{1} << static_cast<int>(level);
  // A line under no repeat limit, taken by no hook and not fatal needs nothing mu_ guards.
  const bool limited = limit == Limit::kAll || (limit == Limit::kWarnings && level <= Level::kWarn);
  if (!limited && level > Level::kFatal && (hookLevels_.load() & bit) == 0) {
    if (threadBatch != nullptr) {
      gather(*threadBatch, entry);
    } else {
      write(entry);
    }
    return;
  }
  // The thread's gathered lines come before this one.
  LineBatch::Flush();
  std::function<void(int)> exit_func;
  {
    MutexLock lock(mu_);
    if (!admit(entry, limit)) return;
    for (const HookSlot& slot : hooks_) {
      if ((slot.levels & bit) != 0) slot.hook->Fire(entry);
    }
    write(entry);
    if (level <= Level::kFatal) exit_func = exit_func_;
  }
  if (exit_func) exit_func(1);
}

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace qv::log
