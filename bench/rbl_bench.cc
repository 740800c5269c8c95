// Blocklist checks answered from the cache, alone and from 8 threads, and the cache's memory
// at its default capacity of 65,535 entries. The checker has no zones, so the one load of each
// address is answered without DNS traffic and every measured Check is a cache hit.
//
// Then checks that miss the cache, against a local stub that answers every query at once with
// "no such name": the checker's kept resolver channels beside a new resolver (and so a new
// channel) for every check, the way each check set up its DNS client before. The CPU column is
// the checking thread's own time (the stub runs on its own thread).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/decision/rbl.h"
#include "bench/dns_stub.h"
#include "platform/cache/arc_cache.h"

namespace qv::agent {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kCapacity = 65535;
constexpr size_t kPerThread = 4096;

RBLConfig CachedConfig() {
  return RBLConfig{.ResolverAddr = "127.0.0.1:53",
                   .RBLServers = {},
                   .RequestTimeout = 1s,
                   .CacheInRBLTimeout = 600s,
                   .CacheNotInRBLTimeout = 60s,
                   .CacheErrorTimeout = 60s,
                   .CacheSize = kCapacity};
}

std::string V4(size_t i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
}
std::string V6(size_t i) { return fmt::format("2001:db8:4a5b::{:x}:{:x}", i >> 16, i & 0xffff); }

// One warm checker for all runs: 8 threads' worth of distinct addresses, already loaded.
struct Warm {
  Warm() : rbl(NewRBL(CachedConfig())) {
    for (size_t i = 0; i < 8 * kPerThread; ++i) {
      addrs.push_back(V4(i));
      rbl->Check(addrs.back());
    }
  }
  std::unique_ptr<RBL> rbl;
  std::vector<std::string> addrs;
};

Warm& WarmChecker() {
  static Warm warm;
  return warm;
}

void BM_CachedCheckSameAddress(benchmark::State& state) {
  Warm& w = WarmChecker();
  for (auto _ : state) {
    RBLResult r = w.rbl->Check("10.0.0.1");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedCheckSameAddress)->Threads(1)->Threads(8)->UseRealTime();

void BM_CachedCheckDistinctAddresses(benchmark::State& state) {
  Warm& w = WarmChecker();
  size_t base = static_cast<size_t>(state.thread_index()) * kPerThread;
  size_t i = 0;
  for (auto _ : state) {
    RBLResult r = w.rbl->Check(w.addrs[base + (i++ % kPerThread)]);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedCheckDistinctAddresses)->Threads(1)->Threads(8)->UseRealTime();

size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Heap held by a checker whose cache holds 65,535 addresses (argument 0: IPv4, 1: IPv6 texts).
void BM_CacheMemoryFull(benchmark::State& state) {
  bool v6 = state.range(0) == 1;
  for (auto _ : state) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < kCapacity; ++i) keys.push_back(v6 ? V6(i) : V4(i));
    malloc_trim(0);
    size_t before = HeapInUse();
    std::unique_ptr<RBL> rbl = NewRBL(CachedConfig());
    for (const std::string& k : keys) rbl->Check(k);
    size_t used = HeapInUse() - before;
    state.counters["entries"] = static_cast<double>(kCapacity);
    state.counters["bytes"] = static_cast<double>(used);
    state.counters["bytes_per_entry"] = static_cast<double>(used) / kCapacity;
  }
}
BENCHMARK(BM_CacheMemoryFull)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The ARC cache at its largest: 65,535 resident entries and as many ghost keys.
void BM_CacheMemoryWithGhosts(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    size_t before = HeapInUse();
    auto cache = std::make_unique<cache::ARCCache<std::string, bool>>(kCapacity, RealClock());
    auto load = [](const std::string&) { return cache::ARCCache<std::string, bool>::Loaded{}; };
    // Frequent entries fill T2; a scan then turns them over and leaves ghosts behind.
    for (size_t i = 0; i < kCapacity; ++i) {
      cache->Get(V4(i), load);
      cache->Get(V4(i), load);
    }
    for (size_t i = kCapacity; i < 3 * kCapacity; ++i) cache->Get(V4(i), load);
    for (size_t i = 0; i < kCapacity; ++i) cache->Get(V4(i), load);
    auto s = cache->stats();
    size_t used = HeapInUse() - before;
    size_t keys = s.t1 + s.t2 + s.b1 + s.b2;
    state.counters["resident"] = static_cast<double>(s.t1 + s.t2);
    state.counters["ghosts"] = static_cast<double>(s.b1 + s.b2);
    state.counters["bytes"] = static_cast<double>(used);
    state.counters["bytes_per_key"] = static_cast<double>(used) / static_cast<double>(keys);
  }
}
BENCHMARK(BM_CacheMemoryWithGhosts)->Iterations(1)->Unit(benchmark::kMillisecond);

bench::NxDomainServer& Stub() {
  static bench::NxDomainServer stub;
  return stub;
}

// Every check a miss (no cache): one zone, A and AAAA asked, both answered "no such name".
void BM_UncachedCheckKeptChannels(benchmark::State& state) {
  RBLConfig cfg = CachedConfig();
  cfg.ResolverAddr = Stub().addr();
  cfg.RBLServers = {"bl.bench.test"};
  cfg.CacheSize = 0;
  std::unique_ptr<RBL> rbl = NewRBL(cfg);
  size_t i = 0;
  for (auto _ : state) {
    RBLResult r = rbl->Check(V4(i++));
    if (!r.error || !r.error->message().ends_with("no such host")) state.SkipWithError("answer");
  }
}
BENCHMARK(BM_UncachedCheckKeptChannels)->Unit(benchmark::kMicrosecond);

// The same check with a resolver built for it alone: a channel set up and torn down each time.
void BM_UncachedCheckNewChannel(benchmark::State& state) {
  const std::vector<std::string> zones = {"bl.bench.test"};
  size_t i = 0;
  for (auto _ : state) {
    RBLResult r = CheckRBL(Stub().addr(), zones, V4(i++), 1s);
    if (!r.error || !r.error->message().ends_with("no such host")) state.SkipWithError("answer");
  }
}
BENCHMARK(BM_UncachedCheckNewChannel)->Unit(benchmark::kMicrosecond);

// Misses from 8 threads at once on one checker: each look-up on a channel of its own.
void BM_UncachedCheckKeptChannels8(benchmark::State& state) {
  static std::unique_ptr<RBL> rbl;
  if (state.thread_index() == 0) {
    RBLConfig cfg = CachedConfig();
    cfg.ResolverAddr = Stub().addr();
    cfg.RBLServers = {"bl.bench.test"};
    cfg.CacheSize = 0;
    rbl = NewRBL(cfg);
  }
  size_t i = static_cast<size_t>(state.thread_index()) << 20;
  for (auto _ : state) {
    RBLResult r = rbl->Check(V4(i++));
    if (!r.error || !r.error->message().ends_with("no such host")) state.SkipWithError("answer");
  }
  if (state.thread_index() == 0) rbl.reset();
}
BENCHMARK(BM_UncachedCheckKeptChannels8)->Threads(8)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::agent

BENCHMARK_MAIN();
