// The process-wide levelled logger: entries with a constant message and key/value fields,
// written as one key=value line each, and handed to hooks. Safe for concurrent use; hooks and
// the write run under the logger's lock, one entry at a time, so a hook must not log.
//
// Repeated lines are rate-limited at warning level and above (fatal excepted): the first entry
// of a kind (same level, message and error text) goes out, later ones of that kind within the
// interval are counted and dropped before the hooks see them, and the first one after the
// interval carries the count of those dropped in the field "suppressed".
//
// A line costs one formatted buffer (the thread's own) and one write; a line below the level
// costs a load and a compare, and the lazy forms (Trace([&] { return Line{...}; })) do not even
// build it. A line that no hook takes and no repeat limit applies to (most debug and trace
// lines) is formatted and written without the logger's lock; while the output is a regular
// file, the kernel keeps each line's write whole, so such lines are not serialised either. Lines
// written to the systemd journal's stream (JOURNAL_STREAM names the output descriptor) begin
// with the journal's "<N>" priority prefix, so the journal keeps each line's level. A thread
// that handles many short events in turn (an event loop's) gathers its plain lines in a
// LineBatch and writes them together.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "platform/sync/mutex.h"

namespace qv::log {

// Most severe first; kPanic is above fatal and unused by the daemon.
enum class Level : int { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// A field value. `Json` is a value that renders itself as JSON; `Opaque` carries any object
// (for hooks that know its type) with its text form.
class Value {
 public:
  // Shared so that this header needs only the forward declaration of nlohmann::json.
  struct Json {
    std::shared_ptr<const nlohmann::json> json;
  };
  struct Opaque {
    std::any object;
    std::string text;
  };
  using Strings = std::vector<std::string>;
  using StringMap = std::map<std::string, std::string>;
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               qv::Error, Strings, StringMap, Json, Opaque>;

  Value() = default;
  Value(bool v) : v_(v) {}
  Value(int v) : v_(int64_t{v}) {}
  Value(long v) : v_(int64_t{v}) {}
  Value(long long v) : v_(int64_t{v}) {}
  Value(unsigned v) : v_(uint64_t{v}) {}
  Value(unsigned long v) : v_(uint64_t{v}) {}
  Value(unsigned long long v) : v_(uint64_t{v}) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(qv::Error v) : v_(std::move(v)) {}
  Value(Strings v) : v_(std::move(v)) {}
  Value(StringMap v) : v_(std::move(v)) {}
  Value(Json v) : v_(std::move(v)) {}
  Value(Opaque v) : v_(std::move(v)) {}

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }

  // The plain text form (Go's %v): an error its message, a list "[a b]", a map "map[k:v]".
  std::string Text() const;

 private:
  Variant v_;
};

using Field = std::pair<std::string, Value>;
using Fields = std::vector<Field>;

struct Entry {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;

  // The field under `key`, or null.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
};

class Hook {
 public:
  virtual ~Hook() = default;
  // The levels whose entries the logger hands to Fire.
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(Entry& entry) = 0;
};

// A message and its fields, as the lazy logging forms build them.
struct Line {
  std::string message;
  Fields fields;
};

// One line: time, level, msg, then the fields sorted by key; values quoted when they hold any
// character other than ASCII letters, digits and "-._/@^+".
std::string FormatLine(const Entry& entry);
// The same line appended to `out`.
void AppendLine(std::string& out, const Entry& entry);

// The syslog priority the journal files a line of `level` under: error 3, warning 4, info 6,
// debug and trace 7 (fatal 2, panic 0).
int JournalPriority(Level level);
// Whether `fd` is the stream systemd's JOURNAL_STREAM value ("DEVICE:INODE", decimal) names.
bool IsJournalStream(int fd, const char* journalStream);

class Logger;

// Gathers the plain lines (those the Logger writes without its lock) that the thread holding it
// logs, and writes them with one write when Flush is called, when it ends, once 16 KB have
// gathered, and before the thread logs any other line (so its lines keep their order). A
// thread's lines therefore reach the output late by at most what it does between two flushes:
// its owner flushes before it waits, and before a peer can see the outcome of what the lines
// describe (a reply, a close, a hand-over to another thread). One per thread, on its stack;
// batches do not nest.
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  // Writes what the calling thread's batch holds; nothing on a thread without one.
  static void Flush();

 private:
  friend class Logger;
  static constexpr size_t kLimit = 16 * 1024;
  void flush();

  Logger* logger_ = nullptr;  // whose output `text_` is for
  std::string text_;
};

class Logger {
 public:
  // Interval of the repeat limit unless SetRateLimit changes it.
  static constexpr std::chrono::seconds kDefaultRateLimit{10};
  // Kinds of line the limit tracks at once; beyond that, new kinds pass untracked.
  static constexpr size_t kMaxTrackedKinds = 1024;

  Logger();

  void SetLevel(Level level) { level_.store(static_cast<int>(level)); }
  Level level() const { return static_cast<Level>(level_.load()); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= level_.load(); }

  // Where lines go; the descriptor is not owned and must outlive its use (2 is standard error).
  // Lines carry the journal's priority prefix while `fd` is the stream the JOURNAL_STREAM
  // environment variable names (read here).
  void SetOutput(int fd) EXCLUDES(outMu_);
  void AddHook(std::shared_ptr<Hook> hook) EXCLUDES(mu_);
  // Called after a fatal entry is written; the default exits the process with the status.
  void SetExitFunc(std::function<void(int)> exit_func) EXCLUDES(mu_);
  // The repeat limit's interval; zero turns the limit off.
  void SetRateLimit(std::chrono::steady_clock::duration interval) EXCLUDES(mu_);
  // The clock of the repeat limit (its monotonic reading); must outlive its use.
  void SetClock(const Clock* clock) EXCLUDES(mu_);

  // `limited` false exempts the entry from the repeat limit: for the few lines that must appear
  // each time their event happens (a start on the built-in key), never for lines a request or
  // a failing peer can repeat.
  void Log(Level level, std::string message, Fields fields = {}, bool limited = true) EXCLUDES(mu_);
  // Builds the line with `build` (returning a Line) only when `level` is enabled.
  template <typename Build>
  void LogLazy(Level level, Build&& build) {
    if (!Enabled(level)) return;
    Line line = build();
    Log(level, std::move(line.message), std::move(line.fields));
  }
  // Under the repeat limit at any level: for lines below warning that outside parties can
  // repeat at will (a refusal per request).
  void LogLimited(Level level, std::string message, Fields fields = {}) EXCLUDES(mu_);

 private:
  struct Repeats {
    std::chrono::steady_clock::time_point since;  // when the kind's last line went out
    uint64_t suppressed = 0;                      // dropped since then
  };

  struct HookSlot {
    std::shared_ptr<Hook> hook;
    uint32_t levels = 0;  // bit (1 << level) for each level the hook takes
  };

  enum class Limit { kNone, kWarnings, kAll };
  void log(Level level, std::string message, Fields fields, Limit limit) EXCLUDES(mu_);
  // Whether `entry` goes out; adds "suppressed" to the first line after a dropped run.
  bool admit(Entry& entry, Limit limit) REQUIRES(mu_);
  // Formats `entry` into the calling thread's buffer and writes it to the output.
  void write(const Entry& entry) EXCLUDES(outMu_);
  // Formats `entry` onto the end of `batch`, which it writes once it is full.
  void gather(LineBatch& batch, const Entry& entry) EXCLUDES(outMu_);
  void writeOut(const char* data, size_t size) REQUIRES_SHARED(outMu_);
  friend class LineBatch;

  std::atomic<int> level_;
  // Lock order: mu_, then outMu_, then writeMu_.
  Mutex mu_;
  // Held shared for each write, so that SetOutput returns only once no write uses the old
  // descriptor.
  SharedMutex outMu_;
  int fd_ GUARDED_BY(outMu_) = 2;
  bool journal_ GUARDED_BY(outMu_) = false;   // fd_ is the journal's stream
  bool serialise_ GUARDED_BY(outMu_) = true;  // fd_ is no regular file: one write at a time
  Mutex writeMu_;
  std::vector<HookSlot> hooks_ GUARDED_BY(mu_);
  // The union of the hooks' level bits, read without mu_ to tell which lines need it.
  std::atomic<uint32_t> hookLevels_{0};
  std::function<void(int)> exit_func_ GUARDED_BY(mu_);
  std::chrono::steady_clock::duration rateLimit_ GUARDED_BY(mu_) = kDefaultRateLimit;
  const Clock* clock_ GUARDED_BY(mu_) = &RealClock();
  std::unordered_map<std::string, Repeats> repeats_ GUARDED_BY(mu_);
  // While the table is full: when the next pass over it can free a place.
  std::chrono::steady_clock::time_point nextPrune_ GUARDED_BY(mu_);
};

// The process-wide logger.
Logger& Default();

inline bool Enabled(Level level) { return Default().Enabled(level); }
inline void Fatal(std::string m, Fields f = {}) {
  Default().Log(Level::kFatal, std::move(m), std::move(f));
}
inline void Error(std::string m, Fields f = {}) {
  Default().Log(Level::kError, std::move(m), std::move(f));
}
inline void Warn(std::string m, Fields f = {}) {
  Default().Log(Level::kWarn, std::move(m), std::move(f));
}
// A warning exempt from the repeat limit (see Logger::Log).
inline void WarnEveryTime(std::string m, Fields f = {}) {
  Default().Log(Level::kWarn, std::move(m), std::move(f), false);
}
inline void Info(std::string m, Fields f = {}) {
  Default().Log(Level::kInfo, std::move(m), std::move(f));
}
// An info line under the repeat limit (see Logger::LogLimited).
inline void InfoLimited(std::string m, Fields f = {}) {
  Default().LogLimited(Level::kInfo, std::move(m), std::move(f));
}
inline void Debug(std::string m, Fields f = {}) {
  Default().Log(Level::kDebug, std::move(m), std::move(f));
}
inline void Trace(std::string m, Fields f = {}) {
  Default().Log(Level::kTrace, std::move(m), std::move(f));
}
// The lazy forms: `build` returns a Line and runs only when the level is enabled, so a line
// below the level costs neither its formatting nor its fields.
template <typename Build>
requires std::is_invocable_r_v<Line, Build>
inline void Debug(Build&& build) { Default().LogLazy(Level::kDebug, std::forward<Build>(build)); }
template <typename Build>
requires std::is_invocable_r_v<Line, Build>
inline void Trace(Build&& build) { Default().LogLazy(Level::kTrace, std::forward<Build>(build)); }

}  // namespace qv::log
