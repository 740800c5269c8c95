/*
 * Drives ARCCache through its public methods, mostly on a ManualClock, so that lifetimes end at
 * exact moments without waiting. CountingLoader and Touch make the requests, and the tests then
 * check presence with GetIfPresent and the list sizes and target with stats(). GetIfPresent moves
 * a live key to T2, so the order of the checks is part of each scenario. One test runs a seeded
 * random mix against the size bounds, and another uses real threads and real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/cache/arc_cache.h"

namespace qv::cache {
namespace {

using namespace std::chrono_literals;
using Cache = ARCCache<std::string, int>;

// Loads every key as its length and counts the loads.
struct CountingLoader {
  // A pointer, so the count reaches the caller's variable although the loader itself is a
  // temporary.
  int* calls;
  Cache::Loaded operator()(const std::string& key) const {
    ++*calls;
    return {static_cast<int>(key.size()), std::nullopt};
  }
};

// The first touch of a key loads it into T1; a second one is a hit and moves it to T2.
void Touch(Cache& c, const std::string& key) {
  int calls = 0;
  c.Get(key, CountingLoader{&calls});
}

TEST(ARCCacheTest, RecentlyUsedOnceEvictedOldestFirst) {
  ManualClock clock;
  Cache c(3, clock);
  // At "w" T1 alone fills the capacity of 3, so its oldest key, x, is dropped outright and leaves
  // no ghost.
  for (const char* k : {"x", "y", "z", "w"}) Touch(c, k);
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_FALSE(c.GetIfPresent("x").has_value());
  for (const char* k : {"y", "z", "w"}) EXPECT_TRUE(c.GetIfPresent(k).has_value()) << k;
}

TEST(ARCCacheTest, OneTimeScanKeepsFrequentEntries) {
  ManualClock clock;
  Cache c(4, clock);
  for (const char* k : {"hot1", "hot2"}) {
    Touch(c, k);
    Touch(c, k);
  }
  // Each scan key is new, so no ghost is hit and the target stays 0. T1 is then above its target
  // at every eviction and gives up its own tail, while the two hot keys stay in T2.
  for (int i = 0; i < 50; ++i) Touch(c, "scan" + std::to_string(i));
  EXPECT_TRUE(c.GetIfPresent("hot1").has_value());
  EXPECT_TRUE(c.GetIfPresent("hot2").has_value());
  EXPECT_EQ(c.Len(), 4u);
  Cache::Stats s = c.stats();
  EXPECT_EQ(s.t2, 2u);
  EXPECT_EQ(s.target, 0u);
}

TEST(ARCCacheTest, GhostHitsMoveTheTarget) {
  ManualClock clock;
  Cache c(2, clock);
  Touch(c, "a");
  Touch(c, "a");  // a in T2
  Touch(c, "b");  // b in T1
  Touch(c, "c");  // full: b, seen once, goes to the B1 ghosts
  Cache::Stats s = c.stats();
  EXPECT_EQ(s.t1, 1u);
  EXPECT_EQ(s.t2, 1u);
  EXPECT_EQ(s.b1, 1u);
  EXPECT_EQ(s.target, 0u);

  // A B1 ghost hit: recency would have kept b, so T1's target grows and T2 gives way.
  int calls = 0;
  c.Get("b", CountingLoader{&calls});
  EXPECT_EQ(calls, 1);
  s = c.stats();
  // The step is max(0 / 1, 1) = 1. T1, holding only c, is no longer above its target, so a is
  // evicted from T2 into B2.
  EXPECT_EQ(s.target, 1u);
  EXPECT_EQ(s.b2, 1u);
  EXPECT_FALSE(c.GetIfPresent("a").has_value());

  // A B2 ghost hit: frequency would have kept a, so the target shrinks again.
  c.Get("a", CountingLoader{&calls});
  s = c.stats();
  // The target falls from 1 to 0, which puts T1 above it again: c becomes the B1 ghost and a joins
  // b in T2.
  EXPECT_EQ(s.target, 0u);
  EXPECT_EQ(s.t2, 2u);
  EXPECT_EQ(s.b1, 1u);
  EXPECT_FALSE(c.GetIfPresent("c").has_value());
  EXPECT_TRUE(c.GetIfPresent("b").has_value());
}

TEST(ARCCacheTest, PerEntryLifetimes) {
  ManualClock clock;
  Cache c(8, clock, 60s);
  c.Set("short", 1, 10s);
  c.Set("default", 2);
  clock.Advance(9s);
  EXPECT_EQ(c.GetIfPresent("short"), std::optional<int>(1));
  clock.Advance(1s);
  // An entry is dead at the very moment its lifetime ends: alive at 9 s, gone at 10 s.
  EXPECT_EQ(c.GetIfPresent("short"), std::nullopt);
  EXPECT_EQ(c.GetIfPresent("default"), std::optional<int>(2));

  int calls = 0;
  auto loader = [&](const std::string&) -> Cache::Loaded {
    ++calls;
    return {calls, 5s};
  };
  // The loader's 5 s overrides the cache's 60 s: loaded at 10 s, the value is reloaded at 15 s.
  EXPECT_EQ(c.Get("short", loader), 1);
  EXPECT_EQ(c.Get("short", loader), 1);
  clock.Advance(5s);
  EXPECT_EQ(c.Get("short", loader), 2);
  EXPECT_EQ(calls, 2);

  clock.Advance(50s);
  EXPECT_EQ(c.GetIfPresent("default"), std::nullopt);
}

TEST(ARCCacheTest, ContainsSeesAliveEntriesWithoutCountingARequest) {
  ManualClock clock;
  Cache c(2, clock, 60s);
  c.Set("a", 1, 10s);
  c.Set("b", 2);
  // Asking about "a" must not make it frequent: a one-time entry is still evicted first.
  EXPECT_TRUE(c.Contains("a"));
  EXPECT_FALSE(c.Contains("missing"));
  EXPECT_EQ(c.stats().hits + c.stats().misses, 0u);
  // T1 is full, so its tail a is dropped. Had Contains moved a to T2, b would be evicted instead
  // and both checks below would fail.
  c.Set("c", 3);
  EXPECT_FALSE(c.Contains("a"));
  EXPECT_TRUE(c.Contains("b"));
  clock.Advance(60s);
  EXPECT_FALSE(c.Contains("b"));
}

TEST(ARCCacheTest, SizesStayWithinCapacityUnderMixedLoad) {
  ManualClock clock;
  constexpr size_t kCap = 16;
  Cache c(kCap, clock, 30s);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> key(0, 63), hot(0, 7), op(0, 9);
  for (int i = 0; i < 20000; ++i) {
    int o = op(rng);
    // About half the steps draw from 8 keys that fit in the cache, the others from 64, more than
    // the 32 that residents and ghosts can hold together.
    std::string k = std::to_string(o < 5 ? hot(rng) : key(rng));
    if (o == 9) {
      clock.Advance(1s);
    } else if (o == 8) {
      // The lifetime is 0 to 7 s; at 0 the entry is expired as soon as it is stored, yet still
      // takes up a place.
      c.Set(k, 1, std::chrono::seconds(hot(rng)));
    } else {
      Touch(c, k);
    }
    Cache::Stats s = c.stats();
    ASSERT_LE(s.t1 + s.t2, kCap) << i;
    ASSERT_LE(s.t1 + s.b1, kCap) << i;
    ASSERT_LE(s.t1 + s.t2 + s.b1 + s.b2, 2 * kCap) << i;
    ASSERT_LE(s.target, kCap) << i;
  }
}

TEST(ARCCacheTest, ConcurrentMissesShareOneLoad) {
  ManualClock clock;
  Cache c(8, clock);
  constexpr int kThreads = 8;
  std::atomic<int> calls{0};
  auto loader = [&](const std::string&) -> Cache::Loaded {
    ++calls;
    // Hold the load until every other caller waits for it.
    auto give_up = std::chrono::steady_clock::now() + 20s;
    // stats() takes the cache's lock, so this works only because the loader runs outside it. The
    // time limit keeps the test from hanging if the other seven callers never share the load.
    while (c.stats().shared_loads < kThreads - 1 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    return {42, std::nullopt};
  };
  std::vector<int> got(kThreads);
  {
    // The threads join at the end of this block, before the results are read. Each writes only its
    // own element of got.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { got[i] = c.Get("k", loader); });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(c.stats().shared_loads, uint64_t{kThreads - 1});
  for (int v : got) EXPECT_EQ(v, 42);
}

TEST(ARCCacheTest, FailedLoadStoresNothing) {
  ManualClock clock;
  Cache c(8, clock);
  EXPECT_THROW(
      c.Get("k", [](const std::string&) -> Cache::Loaded { throw std::runtime_error("boom"); }),
      std::runtime_error);
  EXPECT_EQ(c.Len(), 0u);
  int calls = 0;
  // The failed load must also have left the table of running loads, or this call would wait on it
  // instead of running its own loader.
  EXPECT_EQ(c.Get("k", CountingLoader{&calls}), 1);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qv::cache
