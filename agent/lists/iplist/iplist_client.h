// The IP-list daemon client: asks the suite's IP-list daemon over its Unix socket whether it
// sorts an address into its white category. Stateless: every call makes its own connection
// and one exchange, so any number of threads may call it at once. Query blocks on a
// platform/net connection; QueryOnLoop runs the same exchange on an event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/loop/event_loop.h"
#include "platform/sync/mutex.h"
#include "qv/build_config.h"

namespace qv::agent::iplist {

// The bound of one whole exchange: connect, write and both reads.
inline constexpr std::chrono::milliseconds kQueryTimeout{1000};
// Sent as allowToUseCache: the daemon may answer from its own cache.
inline constexpr bool kUseCache = true;

// true: the daemon puts `ip` in CATEGORY_WHITE; false: not white (another category, not
// found, or an empty address, which is never asked about); an error: `ip` is no address, the
// exchange failed or ran past `timeout`, or the daemon reported an error.
Result<bool> Query(std::string_view ip,
                   const std::string& socket_path = std::string(build::kVexdSocket),
                   std::chrono::milliseconds timeout = kQueryTimeout);

// The answer Query gives `ip` without contacting the daemon (an empty address: false; text that
// is no address: the parse error), or nullopt when the daemon must be asked.
std::optional<Result<bool>> AnswerWithoutAsking(std::string_view ip);

// Query's exchange driven by `loop` without blocking: connect, write and reads wait for the
// loop's readiness events, and one loop timer bounds the whole exchange at `timeout`. `done`
// gets exactly what Query would answer and runs on the loop's thread, once. Call on the loop's
// thread, for an `ip` that AnswerWithoutAsking leaves to the daemon.
void QueryOnLoop(loop::EventLoop& loop, std::string ip, const std::string& socket_path,
                 std::chrono::milliseconds timeout, std::function<void(Result<bool>)> done);

// After the daemon's socket is missing or refuses connections, the same failure is answered
// for `window` without trying again: the answer (not white) is the same, and a connect a check
// is no use. The window is measured on `clock`'s monotonic reading. Thread-safe.
class SkipWindow {
 public:
  explicit SkipWindow(const Clock& clock,
                      std::chrono::milliseconds window = std::chrono::seconds(1))
      : clock_(clock), window_(window) {}
  // The failure to answer with while the window is open.
  std::optional<Error> Skipped() const EXCLUDES(mu_);
  // Opens the window after `answer` when it is such a failure.
  void Observe(const Result<bool>& answer) EXCLUDES(mu_);

 private:
  const Clock& clock_;
  const Clock::MonoTime::duration window_;
  std::atomic<int64_t> untilNs_{0};  // of the monotonic reading; checked without the lock
  mutable Mutex mu_;
  std::optional<Error> failure_ GUARDED_BY(mu_);
};

// Reads a reply from bytes as they would come off the socket: the 16-bit big-endian length,
// that many bytes of SearchIPResponse (bytes after them are not read), then the verdict as
// Query gives it. A stream that ends early is an end-of-stream error.
Result<bool> DecodeReply(std::string_view stream);

}  // namespace qv::agent::iplist
