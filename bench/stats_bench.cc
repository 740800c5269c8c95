// Cost of recording a log-in event (a repeated event folds into its record; a new one adds a
// record) and of encoding a batch for the statistics API.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent/reporting/api.h"
#include "agent/reporting/stats.h"

namespace {

using qv::agent::StatRecord;

// Times recording events into a Stats and encoding a ready batch as JSON. The two recording
// benchmarks give Stats a sender that drops its batch and reports success, so delivery adds no
// cost. The encoding benchmark needs no Stats: it builds its records by hand before the timed
// loop.
class NullSender : public qv::agent::StatsSender {
 public:
  qv::Status SendStats(const std::vector<StatRecord>&) override { return qv::Ok(); }
};

qv::agent::Config LongWindows() {
  qv::agent::Config cfg;
  cfg.SendStatsSuccessfulAggTime = 1'000'000;
  cfg.SendStatsUnsuccessfulAggTime = 1'000'000;
  return cfg;
}

void BM_WriteStatRepeatedEvent(benchmark::State& state) {
  qv::agent::Stats stats(LongWindows(), std::make_unique<NullSender>());
  for (auto _ : state) {
    stats.WriteStat(false, "sshd[sshd]", "203.0.113.9", "alice",
                    "5f4dcc3b5aa765d61d8327deb882cf99");
  }
}
BENCHMARK(BM_WriteStatRepeatedEvent);

void BM_WriteStatDistinctEvents(benchmark::State& state) {
  qv::agent::Stats stats(LongWindows(), std::make_unique<NullSender>());
  std::vector<std::string> digests;
  // Built ahead so that making the strings isn't timed. The largest product, 65535 * 7919 =
  // 518,971,665, still fits an int.
  for (int i = 0; i < state.range(0); ++i) digests.push_back(std::to_string(i * 7919));
  size_t i = 0;
  for (auto _ : state) {
    // The digests cycle: with 1024 of them, the 1025th write repeats the first event, so later
    // passes meet digests already recorded.
    stats.WriteStat(false, "sshd[sshd]", "203.0.113.9", "alice", digests[i++ % digests.size()]);
  }
}
BENCHMARK(BM_WriteStatDistinctEvents)->Arg(1024)->Arg(65536);

void BM_MarshalBatch(benchmark::State& state) {
  std::vector<StatRecord> batch;
  for (int i = 0; i < state.range(0); ++i) {
    batch.push_back(
        StatRecord{"pam_zentrok info", "203.0.113.9", 77777,
                   "sshd[sshd] s_ip 203.0.113.9 - alice:" + std::to_string(i) + " res:false", 1, 3,
                   1700000000, "pam_zentrok"});
  }
  // The request takes the batch's address, so the batch must outlive it.
  qv::agent::SendMessagesApiRequest req{"6.5.5-1.el8", "INCIDENT_LIST", "0.8", "srv-42", &batch};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = req.MarshalJSON();
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalBatch)->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
