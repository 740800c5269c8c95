// File-backed whitelists: the user list (names never subject to the user lock) and the
// user-and-address list (pairs of a name and address ranges never subject to the user-IP lock).
// A list reads its file when built and notices changes by itself: each query first runs a cheap
// change check, at most once a second, and re-reads the file when its modification time has
// changed. Queries (In) are safe from any number of threads at once; a query never waits for
// another thread's change check, only for a reload in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/cidr/cidr.h"
#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/sync/mutex.h"

namespace qv::agent {

// The longest line a whitelist file may hold, line feed excluded.
inline constexpr size_t kMaxWhiteListLine = 65535;
// The largest whitelist file read: a larger one fails the read like a read error.
inline constexpr size_t kMaxWhiteListBytes = 64 << 20;

// ---- file format helpers (exposed for tests and fuzzing) -----------------------------------

// Reads lines through `read` (which fills up to n bytes and returns the count, 0 at the end) and
// hands each line that is not empty after trimming, trimmed, to `line`. A line ends at a line
// feed (a carriage return before it is dropped) or at the end. Fails on a read error or on a
// line longer than kMaxWhiteListLine bytes; the lines handed over before stay handed over.
Status ScanLines(const std::function<Result<size_t>(char* buf, size_t n)>& read,
                 const std::function<void(std::string_view)>& line);

// One line of the user-and-address file: the user and its valid ranges (may be none). nullopt
// for a line with fewer than two fields.
struct UserIPLine {
  std::string_view user;
  std::vector<cidr::Network> networks;
};
std::optional<UserIPLine> ParseUserIPLine(std::string_view line);

// ---- lists ---------------------------------------------------------------------------------

// WhiteList: the reloadable base of both lists: its files with the modification times of their
// last successful reads, the change-check token and the read/write lock of the content.
class WhiteList {
 public:
  using ResetFunc = std::function<void()>;
  using LoadLineFunc = std::function<void(std::string_view)>;

  // Records the paths as never read, reloads once and starts the one-second check interval.
  // The handlers run under the write lock.
  WhiteList(std::vector<std::string> paths, ResetFunc reset, LoadLineFunc loadLine,
            const Clock& clock);

  // The change check: at most once a second, and in one thread at a time; reloads when a
  // file's modification time has changed.
  void Update() EXCLUDES(lock);

  // Readers: queries. Writer: a reload.
  SharedMutex lock;

 private:
  struct File {
    std::string path;
    std::optional<int64_t> mtime;  // ns; nullopt until a read succeeded
    std::string lastError;         // of the last failed read, said once
  };
  static constexpr int64_t kNoToken = INT64_MIN;

  void reload() REQUIRES(lock);
  bool isNeedUpdate() const;

  const Clock& clock_;
  const ResetFunc ResetHandler;  // may be empty
  const LoadLineFunc LoadLineHandler;
  // Touched only by the holder of the check token (and the constructor); recorded times change
  // only under the write lock.
  std::vector<File> file;
  // The time (monotonic ns) of the last change check; kNoToken while a thread holds the token.
  std::atomic<int64_t> lastCheckTime{kNoToken};
};

// Builds a list over `paths`; its first content is loaded before it returns.
std::unique_ptr<WhiteList> NewWhiteList(std::vector<std::string> paths, WhiteList::ResetFunc reset,
                                        WhiteList::LoadLineFunc loadLine, const Clock& clock);

// Reads one file (a regular file, opened without blocking, of at most kMaxWhiteListBytes),
// handing every counted line to `loadLine`; the result is the file's modification time (ns), or
// the error that stopped the reading.
Result<int64_t> readWhiteList(const std::string& path,
                              const std::function<void(std::string_view)>& loadLine);

class UserWhiteList {
 public:
  UserWhiteList(const std::string& path, const Clock& clock);
  // True when the name is listed exactly (byte for byte). "root" always is.
  bool In(std::string_view user);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  void reset() REQUIRES(list->lock);
  void loadLine(std::string_view line) REQUIRES(list->lock);

  std::unordered_set<std::string, Hash, std::equal_to<>> users GUARDED_BY(list->lock);
  const std::unique_ptr<WhiteList> list;  // last: building it loads into the members above
};

class UserIPWhiteList {
 public:
  UserIPWhiteList(const std::string& path, const Clock& clock);
  // True when the address (IPv4, IPv4-mapped or IPv6 text) lies in one of the user's ranges of
  // the address's family.
  bool In(std::string_view user, std::string_view ip);

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  void reset() REQUIRES(list->lock);
  void loadLine(std::string_view line) REQUIRES(list->lock);

  std::unordered_map<std::string, cidr::Set, Hash, std::equal_to<>> users GUARDED_BY(list->lock);
  const std::unique_ptr<WhiteList> list;  // last: building it loads into the members above
};

// Null when `path` is empty (no list: nobody is whitelisted). The path is taken whole.
std::unique_ptr<UserWhiteList> NewUserWhiteList(const std::string& path,
                                                const Clock& clock = RealClock());
std::unique_ptr<UserIPWhiteList> NewUserIPWhiteList(const std::string& path,
                                                    const Clock& clock = RealClock());

}  // namespace qv::agent
