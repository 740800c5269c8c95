// Lock database costs on a store of many records (QV_BENCH_RECORDS, default 1,000,000), each
// operation beside a bare-LevelDB baseline doing the same reads and writing the same batch on
// the very same store, and the expiry pass and the count of keys in force beside a bare walk
// over the same store, then "failed" requests while a pass runs (it holds the store lock only
// for a chunk of its changes).
//
//   QV_BENCH_RECORDS=1000000 build/release/bench/lockdb_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/store/database.h"
#include "agent/store/record.h"
#include "tests/support/database_test_peer.h"
#include "tests/support/store_fill.h"

namespace qv::agent {
namespace {

constexpr int64_t kNow = 1'800'000'000;

struct Fixture {
  std::string dir;
  Config cfg;
  ManualClock clock{kNow};
  std::unique_ptr<Database> db;
  leveldb::DB* store = nullptr;
  int64_t pairs = 0;  // records = 3 * pairs: one user, one IP and one user-IP record each
};

Fixture* fx = nullptr;

std::string User(int64_t i) { return fmt::format("user{}", i); }
std::string IP(int64_t i) {
  return fmt::format("10.{}.{}.{}", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}
std::string Digest(int64_t i, int n) { return fmt::format("{:064x}", i * 7919 + n); }

// Two counting attempts each.
void BuildStore(const std::string& path, int64_t pairs) {
  const bool built = testsupport::FillStore(path, pairs, User, IP, [](int64_t i) {
    Record r;
    r.Attempts = {{{Digest(i, 0), kNow + 600}, {Digest(i, 1), kNow + 900}}};
    return r;
  });
  if (!built) std::abort();
}

int64_t Pick(std::mt19937_64& rng) { return static_cast<int64_t>(rng() % fx->pairs); }

// Runs the Database operation and its bare-LevelDB baseline alternately in one loop, each on
// keys of its own random stream and first on every other iteration, so that both meet the same
// store, cache and compaction state. Reports the time of each per operation and their ratio.
template <typename Op, typename Bare>
void Alternate(benchmark::State& state, Op op, Bare bare) {
  using Clock = std::chrono::steady_clock;
  // Fresh keys for every run and repetition: a pair already autowhitelisted, or a record
  // already grown by earlier runs, would measure something else.
  static std::atomic<uint64_t> seeds{1};
  std::mt19937_64 opRng(seeds.fetch_add(1)), bareRng(seeds.fetch_add(1));
  int64_t opNs = 0, bareNs = 0, n = 0;
  auto timed = [](auto&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (n++ % 2 == 0) {
      opNs += timed([&] { op(state, Pick(opRng), n); });
      bareNs += timed([&] { bare(state, Pick(bareRng), n); });
    } else {
      bareNs += timed([&] { bare(state, Pick(bareRng), n); });
      opNs += timed([&] { op(state, Pick(opRng), n); });
    }
  }
  // Per operation in this thread; averaged over the threads.
  using benchmark::Counter;
  double iterations = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["db_ns"] = Counter(static_cast<double>(opNs) / iterations, Counter::kAvgThreads);
  state.counters["leveldb_ns"] =
      Counter(static_cast<double>(bareNs) / iterations, Counter::kAvgThreads);
  state.counters["ratio"] =
      Counter(bareNs > 0 ? static_cast<double>(opNs) / bareNs : 0, Counter::kAvgThreads);
}

// CheckLock against the same four reads: autowhitelist, user, IP and user-IP keys.
void BM_CheckLock(benchmark::State& state) {
  Alternate(
      state,
      [](benchmark::State& st, int64_t i, int64_t) {
        auto bits = fx->db->CheckLock(IP(i), User(i));
        if (!bits) st.SkipWithError(bits.error().message().c_str());
        benchmark::DoNotOptimize(bits);
      },
      [](benchmark::State&, int64_t i, int64_t) {
        std::string ip = IP(i), user = User(i), value;
        for (const std::string& key :
             {AutowhitelistKey(ip, user), UserKey(user), IPKey(ip), UserIPKey(ip, user)}) {
          benchmark::DoNotOptimize(fx->store->Get(leveldb::ReadOptions(), key, &value));
        }
      });
}

// WriteAttempts against the same three reads and one batch of three puts, each value one
// attempt longer.
void BM_WriteAttempts(benchmark::State& state) {
  Alternate(
      state,
      [](benchmark::State& st, int64_t i, int64_t n) {
        auto s = fx->db->WriteAttempts(IP(i), User(i), Digest(i, static_cast<int>(100 + n)));
        if (!s) st.SkipWithError(s.error().message().c_str());
      },
      [](benchmark::State& st, int64_t i, int64_t n) {
        std::string ip = IP(i), user = User(i), value;
        const std::string attempt = Digest(i, static_cast<int>(100 + n));
        leveldb::WriteBatch batch;
        for (const std::string& key : {UserKey(user), IPKey(ip), UserIPKey(ip, user)}) {
          value.clear();
          (void)fx->store->Get(leveldb::ReadOptions(), key, &value);
          value.append(14, 'x').append(attempt);
          batch.Put(key, value);
        }
        if (!fx->store->Write(leveldb::WriteOptions(), &batch).ok()) st.SkipWithError("write");
      });
}

// RemoveSuccess against the same two reads of the autowhitelist key and the same batch: two
// deletes and the autowhitelist record.
void BM_RemoveSuccess(benchmark::State& state) {
  Record aw;
  aw.LockExpireAt = kNow + 1'209'600;
  aw.Attempts = {{{"", kNow + 1'209'600}}};
  const std::string awValue = aw.Marshal();
  Alternate(
      state,
      [](benchmark::State& st, int64_t i, int64_t) {
        auto s = fx->db->RemoveSuccess(IP(i), User(i));
        if (!s) st.SkipWithError(s.error().message().c_str());
      },
      [&awValue](benchmark::State& st, int64_t i, int64_t) {
        std::string ip = IP(i), user = User(i), value;
        std::string awKey = AutowhitelistKey(ip, user);
        (void)fx->store->Get(leveldb::ReadOptions(), awKey, &value);
        (void)fx->store->Get(leveldb::ReadOptions(), awKey, &value);
        leveldb::WriteBatch batch;
        batch.Delete(UserKey(user));
        batch.Delete(UserIPKey(ip, user));
        batch.Put(awKey, awValue);
        if (!fx->store->Write(leveldb::WriteOptions(), &batch).ok()) st.SkipWithError("write");
      });
}

// The baseline of the whole-store walks: every record visited, its value touched.
void BareWalk(benchmark::State&, int64_t, int64_t) {
  leveldb::ReadOptions ro;
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(fx->store->NewIterator(ro));
  size_t bytes = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) bytes += it->value().size();
  benchmark::DoNotOptimize(bytes);
}

// An expiry pass that finds nothing to change, against a bare walk over every record: the
// pass's time is the time for which writes are held.
void BM_ExpirePass(benchmark::State& state) {
  DatabaseTestPeer peer(*fx->db);
  Alternate(
      state,
      [&peer](benchmark::State& st, int64_t, int64_t) {
        auto next = peer.ExpireOld();
        if (!next) st.SkipWithError(next.error().message().c_str());
      },
      BareWalk);
  state.counters["records"] = static_cast<double>(3 * fx->pairs);
}

// The count of keys in force that a metrics scrape takes once something was written since the
// last, against the same bare walk. The write (a failure of a fresh pair) is part of the op.
void BM_CountKeysInForce(benchmark::State& state) {
  static std::atomic<int64_t> fresh{0};
  Alternate(
      state,
      [](benchmark::State& st, int64_t, int64_t) {
        const int64_t i = fresh.fetch_add(1);
        if (!fx->db->WriteAttempts(fmt::format("192.0.2.{}", i % 250), fmt::format("fresh{}", i),
                                   "x")) {
          st.SkipWithError("write");
        }
        auto counts = fx->db->CountKeysInForce();
        if (!counts) st.SkipWithError(counts.error().message().c_str());
        benchmark::DoNotOptimize(counts);
      },
      BareWalk);
  state.counters["records"] = static_cast<double>(3 * fx->pairs);
}

// A "failed" of 200 short hashes for a fresh pair: one WriteAttempts with all of them (each
// record read once, one batch) against one WriteAttempts per hash, the way requests were
// recorded before.
void BM_FailedWith200Hashes(benchmark::State& state) {
  static std::atomic<int64_t> fresh{0};
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(fmt::format("h{}", i));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  auto pair = [](int64_t n) {
    return std::pair{fmt::format("burst{}", n),
                     fmt::format("172.16.{}.{}", (n >> 8) & 255, n & 255)};
  };
  Alternate(
      state,
      [&](benchmark::State& st, int64_t, int64_t) {
        auto [user, ip] = pair(fresh.fetch_add(1));
        if (auto s = fx->db->WriteAttempts(ip, user, views); !s) {
          st.SkipWithError(s.error().message().c_str());
        }
      },
      [&](benchmark::State& st, int64_t, int64_t) {
        auto [user, ip] = pair(fresh.fetch_add(1));
        for (std::string_view text : views) {
          if (auto s = fx->db->WriteAttempts(ip, user, text); !s) {
            st.SkipWithError(s.error().message().c_str());
          }
        }
      });
}

// The stored size of one user's record after 10,000 distinct 64-digit hashes within the window,
// as kept (at most 100 attempts) and as a record that keeps every attempt would be.
void BM_RecordAfter10000Hashes(benchmark::State& state) {
  for (auto _ : state) {
    Record bounded, full;
    for (int i = 0; i < 10'000; ++i) {
      AddAttempt(bounded, Digest(i, 0), kNow, fx->cfg.UserLock);
      AddAttempt(full, Digest(i, 0), kNow, fx->cfg.UserLock, SIZE_MAX);
    }
    state.counters["kept_bytes"] = static_cast<double>(bounded.Marshal().size());
    state.counters["full_bytes"] = static_cast<double>(full.Marshal().size());
  }
}

BENCHMARK(BM_CheckLock);
BENCHMARK(BM_CheckLock)->Threads(4);
BENCHMARK(BM_FailedWith200Hashes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordAfter10000Hashes)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_WriteAttempts);
BENCHMARK(BM_RemoveSuccess);
BENCHMARK(BM_ExpirePass)->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_CountKeysInForce)->Unit(benchmark::kMillisecond)->Iterations(4);

// "failed" requests (WriteAttempts of fresh pairs, one after another from one thread) while
// `during` runs on this thread, and the same requests for as long again with nothing beside
// them: what a pass makes a write wait.
struct WriteLatencies {
  double p50 = 0, p99 = 0, max = 0;  // ms
  size_t n = 0;
};

WriteLatencies Summarise(std::vector<double> ms) {
  WriteLatencies out;
  out.n = ms.size();
  if (ms.empty()) return out;
  std::sort(ms.begin(), ms.end());
  out.p50 = ms[ms.size() / 2];
  out.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  out.max = ms.back();
  return out;
}

// Runs `during` while a writer thread records "failed" requests; returns the time `during` took
// and the writer's latencies over that time.
std::pair<double, WriteLatencies> WritesDuring(const std::function<void()>& during) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<int64_t> fresh{0};
  std::atomic<bool> stop{false};
  std::vector<double> ms;
  std::thread writer([&] {
    while (!stop.load()) {
      int64_t n = fresh.fetch_add(1);
      auto t0 = Clock::now();
      auto s = fx->db->WriteAttempts(fmt::format("172.17.{}.{}", (n >> 8) & 255, n & 255),
                                     fmt::format("during{}", n), Digest(n, 7));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!s) std::fprintf(stderr, "write: %s\n", s.error().message().c_str());
    }
  });
  auto t0 = Clock::now();
  during();
  double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  stop = true;
  writer.join();
  return {took, Summarise(std::move(ms))};
}

void PrintWrites(const char* what, double passMs, const WriteLatencies& w,
                 const WriteLatencies& idle) {
  std::fprintf(stderr,
               "%s: pass %.0f ms; \"failed\" during it p50 %.3f ms, p99 %.3f ms, max %.2f ms "
               "(%zu writes); without a pass p50 %.3f ms, p99 %.3f ms, max %.2f ms; target p99 "
               "< 10 ms: %s\n",
               what, passMs, w.p50, w.p99, w.max, w.n, idle.p50, idle.p99, idle.max,
               w.p99 < 10.0 ? "PASS" : "FAIL");
}

// A pass that finds nothing to change and one after every attempt has stopped counting (every
// record deleted, so it runs once, after the benchmarks), each with "failed" requests beside it.
void TimeExpirePassesWithWrites() {
  size_t records = 0;
  {
    std::unique_ptr<leveldb::Iterator> it(fx->store->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++records;
  }
  DatabaseTestPeer peer(*fx->db);
  auto pass = [&peer] {
    auto next = peer.ExpireOld();
    if (!next) std::fprintf(stderr, "pass: %s\n", next.error().message().c_str());
  };
  auto sleepFor = [](double ms) {
    return [ms] { std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms)); };
  };
  auto [unchangedMs, unchanged] = WritesDuring(pass);
  auto [idleMs, idle] = WritesDuring(sleepFor(unchangedMs));
  (void)idleMs;
  PrintWrites(fmt::format("expiry pass over {} records, nothing to change", records).c_str(),
              unchangedMs, unchanged, idle);

  fx->clock.Advance(std::chrono::hours(24 * 15));
  auto [expiredMs, expired] = WritesDuring(pass);
  auto [idle2Ms, idle2] = WritesDuring(sleepFor(expiredMs));
  (void)idle2Ms;
  PrintWrites(fmt::format("expiry pass deleting all {} records", records).c_str(), expiredMs,
              expired, idle2);
}

}  // namespace
}  // namespace qv::agent

int main(int argc, char** argv) {
  using namespace qv::agent;
  benchmark::Initialize(&argc, argv);
  const char* env = getenv("QV_BENCH_RECORDS");
  int64_t records = env != nullptr ? std::atoll(env) : 1'000'000;
  Fixture f;
  fx = &f;
  f.pairs = std::max<int64_t>(1, records / 3);
  std::string tmpl = (std::filesystem::temp_directory_path() / "lockdb-bench-XXXXXX").string();
  f.dir = mkdtemp(tmpl.data());
  f.cfg.Database = f.dir;
  f.cfg.UserLock = {900, 10, 600, ""};
  f.cfg.IPLock = {900, 10, 600, ""};
  f.cfg.UserIPLock.Timeout = 900;
  f.cfg.UserIPLock.Attempts = 10;
  f.cfg.UserIPLock.Period = 600;
  f.cfg.UserIPLock.AutowhitelistTimeout = 1'209'600;

  auto t0 = std::chrono::steady_clock::now();
  BuildStore(Database::StorePath(f.cfg), f.pairs);
  auto t1 = std::chrono::steady_clock::now();
  // The expiry task's body is skipped: moving the clock would otherwise fire a background pass
  // beside the timed one.
  auto db = Database::Open(f.cfg, f.clock, [](const std::function<void()>&) {});
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 1;
  }
  auto t2 = std::chrono::steady_clock::now();
  f.db = std::move(*db);
  f.store = DatabaseTestPeer(*f.db).Store();
  std::fprintf(stderr, "store of %lld records built in %.1f s, opened (first pass) in %.2f s\n",
               static_cast<long long>(3 * f.pairs), std::chrono::duration<double>(t1 - t0).count(),
               std::chrono::duration<double>(t2 - t1).count());

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TimeExpirePassesWithWrites();
  // Close reports only success; the bench ends here either way.
  (void)f.db->Close();
  f.db.reset();
  std::filesystem::remove_all(f.dir);
  return 0;
}
