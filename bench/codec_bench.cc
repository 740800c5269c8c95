// Cost of the per-request codec work: decoding and verifying a module request, encoding a
// refusal, framing an FTP auth message and its fingerprint.
#include <benchmark/benchmark.h>

#include <cstring>

#include "agent/serving/cpanel_msg.h"
#include "agent/serving/request.h"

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
    std::string out =
        Response{"QZX_BLOCKED", "[QVN_IPL] The IP 192.0.2.10 has been locked by Zentrok PAM"}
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

}  // namespace
}  // namespace qv::agent

BENCHMARK_MAIN();
