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

#include <fmt/format.h>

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

// A written line as the request path logs it at trace level with `log` set: a message and four
// fields, one of them quoted, one an error. No hook: the formatting and the write alone.
void BM_WrittenLine(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  qv::log::Logger logger;
  logger.SetOutput(fd);
  logger.SetLevel(Level::kTrace);
  const qv::Error err("dial unix /run/vexd.sock: connect: no such file or directory");
  for (auto _ : state) {
    logger.Log(Level::kTrace, "<--[db]--- user:alice",
               {{"record", "lock=0 attempts=2 until=1700000100..1700000290"},
                {"request_id", uint64_t{123456}},
                {"process_name", "sshd"},
                {"error", err}});
  }
  ::close(fd);
}
BENCHMARK(BM_WrittenLine);

// A trace line below the level, its message and fields built by the caller as before the lazy
// forms (the call itself then returns at once).
void BM_BelowLevelBuilt(benchmark::State& state) {
  qv::log::Logger logger;
  uint64_t id = 0;
  for (auto _ : state) {
    logger.Log(Level::kTrace, fmt::format("<--[db]--- user:{}", ++id),
               {{"record", "lock=0 attempts=2 until=1700000100..1700000290"}});
  }
}
BENCHMARK(BM_BelowLevelBuilt);

// The same line through the lazy form: nothing is built below the level.
void BM_BelowLevelLazy(benchmark::State& state) {
  qv::log::Logger logger;
  uint64_t id = 0;
  for (auto _ : state) {
    logger.LogLazy(Level::kTrace, [&] {
      return qv::log::Line{fmt::format("<--[db]--- user:{}", ++id),
                           {{"record", "lock=0 attempts=2 until=1700000100..1700000290"}}};
    });
  }
  benchmark::DoNotOptimize(id);
}
BENCHMARK(BM_BelowLevelLazy);

}  // namespace

BENCHMARK_MAIN();
