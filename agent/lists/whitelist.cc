/*
 * Keeps whitelists read from text files in memory and answers membership queries against them. A
 * query calls Update, which looks at the files' modification times when a check is due and reloads
 * under the write lock if one differs; the query then searches under the read lock. A reload runs
 * the reset handler, then streams each file through readWhiteList and ScanLines, which pass
 * trimmed lines to the owning list's handler. That handler fills a container in the owner, while
 * the lock guarding it lives in WhiteList.
 */
#include "agent/lists/whitelist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/file/file.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace qv::agent {
namespace {

constexpr int64_t kCheckInterval = 1'000'000'000;  // ns

int64_t MonotonicNs(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Monotonic().time_since_epoch())
      .count();
}

int64_t MtimeNs(const struct stat& st) {
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

Status ScanLines(const std::function<Result<size_t>(char* buf, size_t n)>& read,
                 const std::function<void(std::string_view)>& line) {
  // Carries an unfinished line from one read to the next, so a line split between two chunks is
  // joined before it is handed on.
  std::string current;
  auto emit = [&] {
    std::string_view l(current);
    if (l.ends_with('\r')) l.remove_suffix(1);
    l = text::TrimSpace(l);
    if (!l.empty()) line(l);
    current.clear();
  };
  // On the heap: queries run the reload on request threads, whose stacks may be small.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto got = read(buf.data(), buf.size());
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    std::string_view chunk(buf.data(), *got);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      // Tested before appending, so the buffered line never exceeds the limit: 65535 bytes pass
      // and one more fails. A carriage return counts too, since it is dropped only in emit.
      if (current.size() + part.size() > kMaxWhiteListLine) {
        return Fail(Errorf("token too long"));
      }
      current.append(part);
      if (nl == std::string_view::npos) break;
      emit();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a line feed; after a final line feed nothing is left here.
  if (!current.empty()) emit();
  return Ok();
}

std::optional<UserIPLine> ParseUserIPLine(std::string_view line) {
  std::vector<std::string_view> fields = text::SplitFields(line);
  if (fields.size() < 2) return std::nullopt;
  // The user is a view into the given line, so the result must not outlive that text.
  UserIPLine out{fields[0], {}};
  for (size_t i = 1; i < fields.size(); ++i) {
    std::string_view f = fields[i];
    if (f.find('/') != std::string_view::npos) {
      if (auto n = cidr::Network::Parse(f)) out.networks.push_back(*n);
    } else if (auto a = cidr::Address::Parse(f)) {
      out.networks.push_back(cidr::Network::Host(*a));
    }
  }
  return out;
}

Result<int64_t> readWhiteList(const std::string& path,
                              const std::function<void(std::string_view)>& loadLine) {
  // Without blocking and only a regular file: a FIFO would hold the request that reloads.
  Result<file::OpenFile> opened = file::OpenRegular(AT_FDCWD, path);
  if (!opened) return Fail(opened.error());
  const struct stat& st = opened->Stat();
  auto tooLarge = [&] {
    return Fail(Errorf("{} is larger than {} bytes", path, kMaxWhiteListBytes));
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxWhiteListBytes) return tooLarge();
  const int fd = opened->fd();
  size_t total = 0;
  Status s = ScanLines(
      [fd, &path, &total, &tooLarge](char* buf, size_t n) -> Result<size_t> {
        for (;;) {
          ssize_t got = ::read(fd, buf, n);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) return Fail(SystemError(errno, "read " + path));
          total += static_cast<size_t>(got);
          // Counted again while reading, because the file can grow after its size was taken.
          if (total > kMaxWhiteListBytes) return tooLarge();
          return static_cast<size_t>(got);
        }
      },
      loadLine);
  if (!s) return Fail(s.error());
  // This time was taken before the content was read, so a write during the read that moves the
  // time is noticed at the next check.
  return MtimeNs(st);
}

WhiteList::WhiteList(std::vector<std::string> paths, ResetFunc reset, LoadLineFunc loadLine,
                     const Clock& clock)
    : clock_(clock), ResetHandler(std::move(reset)), LoadLineHandler(std::move(loadLine)) {
  for (std::string& p : paths) file.push_back({std::move(p), std::nullopt, {}});
  {
    // Not shared yet; the lock only keeps the content's contract in one place.
    WriterLock held(lock);
    reload();
  }
  lastCheckTime.store(MonotonicNs(clock_), std::memory_order_release);
}

std::unique_ptr<WhiteList> NewWhiteList(std::vector<std::string> paths, WhiteList::ResetFunc reset,
                                        WhiteList::LoadLineFunc loadLine, const Clock& clock) {
  return std::make_unique<WhiteList>(std::move(paths), std::move(reset), std::move(loadLine),
                                     clock);
}

void WhiteList::reload() {
  // All files share one content, so a change in one of them clears everything and reads them all
  // again.
  if (ResetHandler) ResetHandler();
  for (File& f : file) {
    auto mtime = readWhiteList(f.path, LoadLineHandler);
    if (mtime) {
      f.mtime = *mtime;
      // Forgetting the error after a success lets the same failure be logged again if it comes
      // back later.
      f.lastError.clear();
      continue;
    }
    // A missing file is an empty list, as always; anything else (a FIFO, a directory, a file
    // far too large) is said once until it changes.
    const std::string& text = mtime.error().message();
    if (ErrnoOf(mtime.error()) == ENOENT || text == f.lastError) continue;
    f.lastError = text;
    log::Warn(fmt::format("whitelist {} not read: {}", f.path, mtime.error()),
              {{"error", mtime.error()}, {"filename", f.path}});
  }
}

bool WhiteList::isNeedUpdate() const {
  for (const File& f : file) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) {
      // A file once read and now gone keeps its recorded time, so each check reloads until it
      // returns.
      if (f.mtime) return true;
      continue;
    }
    // Compares for difference, not for newer, so a file restored with an older time is picked up
    // too.
    if (!f.mtime || *f.mtime != MtimeNs(st)) return true;
  }
  return false;
}

void WhiteList::Update() {
  // One atomic step both takes the token and fetches the last check time, so two threads cannot
  // both get it.
  int64_t last = lastCheckTime.exchange(kNoToken, std::memory_order_acq_rel);
  if (last == kNoToken) return;  // another thread is checking: use the current content
  int64_t now = MonotonicNs(clock_);
  if (now < last + kCheckInterval) {
    // Puts the old time back, not the current one; otherwise steady queries would keep postponing
    // the check. After a check at 5.0 s, a query at 5.4 s restores 5.0, and one at 6.0 s checks.
    lastCheckTime.store(last, std::memory_order_release);
    return;
  }
  if (isNeedUpdate()) {
    // Only the reload needs the write lock; the file checks above run while other queries go on
    // reading.
    WriterLock held(lock);
    reload();
  }
  lastCheckTime.store(now, std::memory_order_release);
}

UserWhiteList::UserWhiteList(const std::string& path, const Clock& clock)
    : list(NewWhiteList(
          {path}, [this]() NO_THREAD_SAFETY_ANALYSIS { reset(); },
          [this](std::string_view line) NO_THREAD_SAFETY_ANALYSIS { loadLine(line); }, clock)) {}

// Runs at every reload, so "root" is listed even if the file is missing or unreadable.
void UserWhiteList::reset() { users = {"root"}; }

void UserWhiteList::loadLine(std::string_view line) { users.emplace(line); }

bool UserWhiteList::In(std::string_view user) {
  // Must come before the read lock is taken: Update may take the same lock for writing, and would
  // then wait for its own caller.
  list->Update();
  ReaderLock held(list->lock);
  return users.find(user) != users.end();
}

UserIPWhiteList::UserIPWhiteList(const std::string& path, const Clock& clock)
    : list(NewWhiteList(
          {path}, [this]() NO_THREAD_SAFETY_ANALYSIS { reset(); },
          [this](std::string_view line) NO_THREAD_SAFETY_ANALYSIS { loadLine(line); }, clock)) {}

void UserIPWhiteList::reset() { users.clear(); }

void UserIPWhiteList::loadLine(std::string_view line) {
  auto parsed = ParseUserIPLine(line);
  if (!parsed) return;
  auto it = users.find(parsed->user);
  // Lines repeating a user add to the same set. A user without valid ranges still gets an entry,
  // whose empty set matches nothing.
  if (it == users.end()) it = users.emplace(std::string(parsed->user), cidr::Set{}).first;
  for (const cidr::Network& n : parsed->networks) it->second.Insert(n);
}

bool UserIPWhiteList::In(std::string_view user, std::string_view ip) {
  list->Update();
  auto address = cidr::Address::Parse(ip);
  if (!address) return false;
  ReaderLock held(list->lock);
  auto it = users.find(user);
  return it != users.end() && it->second.Contains(*address);
}

std::unique_ptr<UserWhiteList> NewUserWhiteList(const std::string& path, const Clock& clock) {
  if (path.empty()) return nullptr;
  return std::make_unique<UserWhiteList>(path, clock);
}

std::unique_ptr<UserIPWhiteList> NewUserIPWhiteList(const std::string& path, const Clock& clock) {
  if (path.empty()) return nullptr;
  return std::make_unique<UserIPWhiteList>(path, clock);
}

}  // namespace qv::agent
