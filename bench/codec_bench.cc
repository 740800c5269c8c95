// Cost of the per-request codec work: decoding and verifying a module request, encoding a
// refusal, framing an FTP auth message and its fingerprint; and the MessagePack codecs of the
// stored records (decoded on every check) and of the watchdog file, each beside copying its
// bytes, the least a store read costs, in the same loop ("ratio" is codec time / copy time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "agent/store/record.h"
#include "agent/watchdog/watchdog_record.h"
#include "agent/wire/cpanel_msg.h"
#include "agent/wire/request.h"

namespace qv::agent {
namespace {

constexpr std::string_view kPrefix = "0123456789ABCDEF";
constexpr std::string_view kKey = "secret-key";

std::string signedRequest() {
  Request r{.Type = "failed",
            .Service = "sshd",
            .User = "root",
            .Host = "192.0.2.10",
            .Hash = std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')},
            .Timestamp = 1700000000000,
            .Timeout = 5000,
            .Sign = ""};
  r.SignWith(kPrefix, kKey);
  return r.MarshalJSON();
}

void BM_DecodeAndCheckSign(benchmark::State& state) {
  const std::string data = signedRequest();
  for (auto _ : state) {
    Result<Request> r = Request::Decode(data);
    bool ok = r && r->CheckSign(kPrefix, kKey);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_DecodeAndCheckSign);

void BM_BlockedReply(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = Response{std::string(kActionBlocked),
                               "[QVN_IPL] The IP 192.0.2.10 has been locked by Zentrok PAM"}
                          .MarshalJSON();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BlockedReply);

void BM_FtpRecvAndFingerprint(benchmark::State& state) {
  const std::string msg = "account:alice\npassword:s3cret\npeer:192.0.2.10\nend\n";
  for (auto _ : state) {
    size_t pos = 0;
    Result<std::string> got = CPanelFtpAuthRecv([&](char* buf, size_t len) -> Result<size_t> {
      size_t n = std::min(len, msg.size() - pos);
      std::memcpy(buf, msg.data() + pos, n);
      pos += n;
      return n;
    });
    CPanelAuthMsg m;
    m.Unmarshal(*got);
    std::string fp = hmacFingerprint(kKey, m.Account, m.Password);
    benchmark::DoNotOptimize(fp);
  }
}
BENCHMARK(BM_FtpRecvAndFingerprint);

// Times blocks of `op` against blocks of copying `bytes` into a fresh string, alternating.
template <typename Op>
void VersusCopy(benchmark::State& state, std::string_view bytes, Op op) {
  using Clock = std::chrono::steady_clock;
  constexpr int kBlock = 256;
  Clock::duration opTime{}, copyTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBlock; ++i) op();
    auto t1 = Clock::now();
    for (int i = 0; i < kBlock; ++i) {
      std::string copy(bytes);
      benchmark::DoNotOptimize(copy);
    }
    opTime += t1 - t0;
    copyTime += Clock::now() - t1;
  }
  double n = static_cast<double>(std::max<int64_t>(1, state.iterations()) * kBlock);
  auto ns = [n](Clock::duration d) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / n;
  };
  state.counters["codec_ns"] = ns(opTime);
  state.counters["copy_ns"] = ns(copyTime);
  state.counters["ratio"] = copyTime.count() > 0 ? ns(opTime) / ns(copyTime) : 0;
}

// A user record as a busy server holds it: a running lock and ten 64-digit digests.
Record busyRecord() {
  Record r;
  r.LockExpireAt = 1'800'000'900;
  r.Attempts.emplace();
  for (int i = 0; i < 10; ++i) r.Attempts->emplace(fmt::format("{:064x}", i), 1'800'000'000 + i);
  return r;
}

void BM_RecordUnmarshal(benchmark::State& state) {
  const std::string bytes = busyRecord().Marshal();
  VersusCopy(state, bytes, [&] {
    Record r;
    bool ok = static_cast<bool>(r.Unmarshal(bytes));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_RecordUnmarshal);

void BM_RecordViewUnmarshal(benchmark::State& state) {
  const std::string bytes = busyRecord().Marshal();
  RecordView view;
  VersusCopy(state, bytes, [&] {
    bool ok = static_cast<bool>(view.Unmarshal(bytes));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(view);
  });
}
BENCHMARK(BM_RecordViewUnmarshal);

void BM_RecordMarshal(benchmark::State& state) {
  const Record r = busyRecord();
  const std::string bytes = r.Marshal();
  VersusCopy(state, bytes, [&] {
    std::string out = r.Marshal();
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_RecordMarshal);

// The watchdog file at its default limit: ten present-day time stamps.
void BM_WatchdogDecodeEncode(benchmark::State& state) {
  FailureWatchdogRecord record;
  for (int i = 0; i < 10; ++i) record.Timestamps.push_back(1'800'000'000'000'000'000 + i);
  const std::string bytes = record.Encode();
  VersusCopy(state, bytes, [&] {
    Result<FailureWatchdogRecord> back = FailureWatchdogRecord::Decode(bytes);
    std::string out = back ? back->Encode() : std::string();
    benchmark::DoNotOptimize(out);
  });
}
BENCHMARK(BM_WatchdogDecodeEncode);

}  // namespace
}  // namespace qv::agent

BENCHMARK_MAIN();
