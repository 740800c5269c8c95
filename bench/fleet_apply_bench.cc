// Cost of applying one received fleet attempt to the address's fleet record as the consumer
// will: decode and verify the message, decode the stored record, merge, encode it again; beside
// the least a verified receive and a record rewrite cost (one HMAC-SHA-256 over the message and
// a copy of the record's bytes), alternating in the same loop ("ratio" is apply time / baseline
// time). The argument is how many servers the record already holds attempts of (4 each).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>

#include "agent/fleet/fleet_record.h"
#include "agent/fleet/message.h"

namespace qv::agent::fleet {
namespace {

using Clock = std::chrono::steady_clock;

const Secret kKey("bench-fleet-key-bench-fleet-key-bench-fleet-key");
constexpr int64_t kNow = 1'700'000'000'000;
const FleetLimits kLimits{3'600'000, 30, 4, 3'600'000};

std::string ServerId(int i) { return "server-" + std::to_string(i); }

void BM_ApplyAttempt(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  FleetRecord r;
  for (int s = 0; s < servers; ++s) {
    for (uint8_t k = 0; k < 4; ++k) {
      Fingerprint fp;
      fp.fill(k);
      r.ApplyAttempt(ServerId(s), fp, kNow - 1000, kNow, kLimits);
    }
  }
  const std::string stored = r.Encode();
  constexpr int kBlock = 64;
  std::vector<std::string> msgs;
  for (int i = 0; i < kBlock; ++i) {
    Fingerprint fp;
    fp.fill(static_cast<uint8_t>(100 + i));
    Message m{ServerId(servers + i), 1, static_cast<uint64_t>(i), kNow,
              AttemptBody{"203.0.113.7", fp}};
    msgs.push_back(*Encode(m, kKey));
  }
  std::vector<std::string> subjects;
  for (int i = 0; i < kBlock; ++i) {
    subjects.push_back(SubjectOf("qvfleet", ServerId(servers + i), MessageKind::kAttempt));
  }

  Clock::duration applyTime{}, baseTime{};
  std::string copy;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      auto m = Decode(msgs[i], subjects[i], "qvfleet", kKey);
      auto rec = FleetRecord::Decode(stored);
      rec->Apply(*m, kNow, kLimits);
      std::string out = rec->Encode();
      benchmark::DoNotOptimize(out);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      unsigned char mac[32];
      unsigned int len = 0;
      HMAC(EVP_sha256(), kKey.data(), static_cast<int>(kKey.size()),
           reinterpret_cast<const unsigned char*>(msgs[i].data()), msgs[i].size(), mac, &len);
      benchmark::DoNotOptimize(mac);
      copy.assign(stored);
      benchmark::DoNotOptimize(copy);
    }
    auto t2 = Clock::now();
    applyTime += t1 - t0;
    baseTime += t2 - t1;
  }
  const double n = static_cast<double>(std::max<int64_t>(1, state.iterations()) * kBlock);
  auto ns = [n](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / n;
  };
  state.counters["apply_ns"] = ns(applyTime);
  state.counters["baseline_ns"] = ns(baseTime);
  state.counters["ratio"] = baseTime.count() > 0 ? ns(applyTime) / ns(baseTime) : 0;
  state.counters["record_bytes"] = static_cast<double>(stored.size());
}
BENCHMARK(BM_ApplyAttempt)->Arg(1)->Arg(30)->Arg(1000);

}  // namespace
}  // namespace qv::agent::fleet

BENCHMARK_MAIN();
