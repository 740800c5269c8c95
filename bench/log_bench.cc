// Cost of a logged error with the repeat limit, beside the same logger with the limit off, in
// one loop: the first error of a kind and every one after the interval are written; a repeat
// within it is only counted. Also the worst case for the limit: every error a new kind, so
// the table of kinds stays full. Lines go to /dev/null; one counting hook stands in for error
// reporting.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "platform/log/log.h"

namespace {

using qv::log::Level;
using Steady = std::chrono::steady_clock;

class CountingHook : public qv::log::Hook {
 public:
  std::vector<Level> Levels() const override { return {Level::kError, Level::kWarn}; }
  void Fire(qv::log::Entry&) override { ++fired; }
  uint64_t fired = 0;
};

struct Bench {
  explicit Bench(bool limited) : fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {
    logger.SetOutput(fd);
    logger.AddHook(hook);
    logger.SetClock(&clock);
    if (!limited) logger.SetRateLimit(std::chrono::seconds(0));
  }
  ~Bench() { ::close(fd); }
  int fd;
  qv::ManualClock clock;
  qv::log::Logger logger;
  std::shared_ptr<CountingHook> hook = std::make_shared<CountingHook>();
};

void Log(Bench& b, const std::string& msg, const qv::Error& err) {
  b.logger.Log(Level::kError, msg, {{"error", err}});
}

// A full disk: the same error from every write. The clock moves 1 ms per error, so one in
// 10,000 starts a new interval and is written.
void BM_RepeatedError(benchmark::State& state) {
  Bench limited(true), baseline(false);
  const qv::Error err("write /var/lib/quorvane/db/000005.log: No space left on device");
  const std::string msg = "write filed attempt: " + err.message();
  Steady::duration limitedTime{}, baselineTime{};
  for (auto _ : state) {
    auto t0 = Steady::now();
    Log(limited, msg, err);
    auto t1 = Steady::now();
    Log(baseline, msg, err);
    auto t2 = Steady::now();
    limitedTime += t1 - t0;
    baselineTime += t2 - t1;
    limited.clock.Advance(std::chrono::milliseconds(1));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["limited_ns"] = std::chrono::duration<double, std::nano>(limitedTime).count() / n;
  state.counters["baseline_ns"] =
      std::chrono::duration<double, std::nano>(baselineTime).count() / n;
  state.counters["ratio"] = state.counters["limited_ns"] / state.counters["baseline_ns"];
  state.counters["lines_per_1000"] = 1000.0 * static_cast<double>(limited.hook->fired) / n;
}
BENCHMARK(BM_RepeatedError);

// Every error a kind of its own (a different address in each), so nothing is suppressed and
// the table of kinds is full: what the limit costs at its worst.
void BM_DistinctErrors(benchmark::State& state) {
  Bench limited(true), baseline(false);
  Steady::duration limitedTime{}, baselineTime{};
  uint64_t i = 0;
  for (auto _ : state) {
    const qv::Error err("dial 192.0." + std::to_string(i++ % 65536) + ": refused");
    const std::string msg = "RBL check: " + err.message();
    auto t0 = Steady::now();
    Log(limited, msg, err);
    auto t1 = Steady::now();
    Log(baseline, msg, err);
    auto t2 = Steady::now();
    limitedTime += t1 - t0;
    baselineTime += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["limited_ns"] = std::chrono::duration<double, std::nano>(limitedTime).count() / n;
  state.counters["baseline_ns"] =
      std::chrono::duration<double, std::nano>(baselineTime).count() / n;
  state.counters["ratio"] = state.counters["limited_ns"] / state.counters["baseline_ns"];
}
BENCHMARK(BM_DistinctErrors);

}  // namespace

BENCHMARK_MAIN();
