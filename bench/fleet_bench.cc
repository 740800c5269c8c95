// The fleet's baselines on a real three-node JetStream cluster (started as the tests start it),
// measured through platform/nats, beside the daemon-side figures that the fleet's targets
// compare with them in the same run. Each figure is printed with its value, baseline, ratio,
// target and PASS or FAIL; a daemon-side figure that is not measured yet says "not wired yet".
//
//   fleet_bench [--quick] [--seconds=N] [--prefill=N] [--consumers=N]
//
// Baselines:
//   (a) round trip: one message published (asynchronously, on a connection to one node) until a
//       pull consumer waiting on a connection to another node has fetched it; one after another.
//   (b) bare consume: a fresh durable consumer fetching and acknowledging a pre-filled stream,
//       applying nothing (messages a second).
//   (c) lag under load: a generator publishing signed attempt messages as 1,000 servers at 10
//       failures a second each, with the bare consumer's lag (stream time to receipt) under it.
// Each runs on a stream of its own with the daemon's settings (replicas 3, file storage, a
// duplicate window), so that no consumer meets another's messages.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/fleet/message.h"
#include "bench/report.h"
#include "platform/nats/nats.h"
#include "tests/support/nats_cluster.h"

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using agent::fleet::AttemptBody;
using agent::fleet::Fingerprint;
using agent::fleet::MessageKind;

const Secret kFleetKey("fleet-bench-key-fleet-bench-key-fleet-bench-key");

// A stream and the subject prefix of its messages.
struct Stream {
  std::string name, subject;
};
const Stream kRoundTrip{"QV_FLEET_RT", "qvrt"}, kFill{"QV_FLEET_FILL", "qvfill"},
    kLoad{"QV_FLEET_LOAD", "qvload"};

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A run that cannot go on; caught in main, after the cluster has been stopped.
struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// CPU seconds (user + system) of this process's children so far: the cluster's nodes.
double ChildrenCpuSeconds() {
  double ticks = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) {
      std::ifstream in(fmt::format("/proc/{}/stat", pid));
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string f;
      // After the name: the state is the third field, utime the 14th and stime the 15th.
      for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i >= 14) ticks += std::strtod(f.c_str(), nullptr);
      }
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

[[noreturn]] void Die(const std::string& what) { throw BenchError(what); }

// The first error of a run's threads, raised again on the main thread once they are joined.
class Failure {
 public:
  void Run(const std::function<void()>& body) {
    try {
      body();
    } catch (const std::exception& e) {
      std::lock_guard l(mu_);
      if (what_.empty()) what_ = e.what();
      failed_ = true;
    }
  }
  bool failed() const { return failed_.load(); }
  void Rethrow() {
    std::lock_guard l(mu_);
    if (!what_.empty()) Die(what_);
  }

 private:
  std::mutex mu_;
  std::string what_;  // guarded by mu_
  std::atomic<bool> failed_{false};
};

// A connection (to `first` before the other nodes) and its JetStream context.
struct Client {
  std::unique_ptr<nats::Connection> conn;
  std::unique_ptr<nats::JetStream> js;
};

Client Connect(const testsupport::NatsCluster& cluster, int first, const std::string& name,
               nats::AckCallback onAck = nullptr) {
  nats::ConnectOptions co;
  co.urls.push_back(cluster.Url(first));
  for (int i = 0; i < cluster.size(); ++i) {
    if (i != first) co.urls.push_back(cluster.Url(i));
  }
  co.name = name;
  auto conn = nats::Connection::Connect(co);
  if (!conn) Die("connect: " + conn.error().message());
  nats::JetStreamOptions jo;
  jo.maxPending = 8192;
  jo.onAck = std::move(onAck);
  auto js = nats::JetStream::Open(**conn, std::move(jo));
  if (!js) Die("jetstream: " + js.error().message());
  return {std::move(*conn), std::move(*js)};
}

std::unique_ptr<nats::PullConsumer> Consumer(nats::JetStream& js, const Stream& stream,
                                             const std::string& durable) {
  auto c = nats::PullConsumer::Open(
      js, {.stream = stream.name, .durable = durable, .filterSubject = stream.subject + ".>"});
  if (!c) Die("consumer " + durable + ": " + c.error().message());
  return std::move(*c);
}

std::string ServerId(int s) { return fmt::format("server-{:04d}", s); }

// The signed attempt message `seq` of server `s`: an address of 198.18.0.0/15 (the
// benchmarking range) and a fingerprint of its own, as the daemon publishes them.
std::string Attempt(int s, uint64_t seq, int64_t originMs) {
  Fingerprint fp{};
  for (size_t i = 0; i < 8; ++i) fp[i] = static_cast<uint8_t>(seq >> (8 * i));
  fp[8] = static_cast<uint8_t>(s);
  const uint64_t a = (static_cast<uint64_t>(s) * 7919 + seq) % 131072;
  agent::fleet::Message m{
      ServerId(s), 1, seq, originMs,
      AttemptBody{fmt::format("198.{}.{}.{}", 18 + (a >> 16), (a >> 8) & 255, a & 255), fp}};
  auto bytes = agent::fleet::Encode(m, kFleetKey);
  if (!bytes) Die("encode: " + bytes.error().message());
  return *bytes;
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Publishes on `js` until it takes the message: at the bound of publishes in flight it waits
// for acknowledgements to come.
void Publish(nats::JetStream& js, const std::string& subject, const std::string& data,
             const std::string& id) {
  for (;;) {
    auto st = js.PublishAsync(subject, data, id);
    if (st) return;
    if (st.error().kind() != nats::kPendingFull) Die("publish: " + st.error().message());
    std::this_thread::sleep_for(1ms);
  }
}

// ---- (a) round trips ---------------------------------------------------------------------------

// Microseconds from each publish to its fetch by a consumer that is already waiting.
std::vector<double> RoundTrips(const testsupport::NatsCluster& cluster, int n) {
  Client pub = Connect(cluster, 0, "rt-pub");
  Client sub = Connect(cluster, 1 % cluster.size(), "rt-sub");
  auto consumer = Consumer(*sub.js, kRoundTrip, "rt");
  std::mutex mu;
  std::condition_variable cv;
  uint64_t received = 0;  // guarded by mu
  Clock::time_point at;   // guarded by mu
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      auto batch = consumer->Fetch(1, 200ms);
      if (!batch) continue;
      for (auto& m : *batch) {
        const auto now = Clock::now();
        (void)m.Ack();
        std::lock_guard l(mu);
        ++received;
        at = now;
        cv.notify_all();
      }
    }
  });
  std::vector<double> us;
  const std::string subject =
      agent::fleet::SubjectOf(kRoundTrip.subject, ServerId(0), MessageKind::kAttempt);
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    Publish(*pub.js, subject, Attempt(0, static_cast<uint64_t>(i), WallMs()),
            fmt::format("rt-{}", i));
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 10s, [&] { return received > static_cast<uint64_t>(i); })) break;
    us.push_back(std::chrono::duration<double, std::micro>(at - t0).count());
  }
  stop = true;
  reader.join();
  if (us.size() != static_cast<size_t>(n))
    Die(fmt::format("round trip {} never arrived", us.size()));
  return us;
}

// ---- (b) consuming a pre-filled stream ---------------------------------------------------------

// What a consumer does with each fetched batch before acknowledging it: nothing for the bare
// consumer; the daemon's apply (decode, verify, one store write) for the daemon-side figure.
// False stops the run.
using ApplyBatch = std::function<bool(std::span<nats::Message>)>;

void Prefill(const testsupport::NatsCluster& cluster, int count) {
  std::atomic<int> stored{0};
  Client pub = Connect(cluster, 0, "prefill", [&](const nats::PublishResult& r) {
    if (r.stored) stored.fetch_add(1);
  });
  const int servers = 1000;
  const int64_t now = WallMs();
  for (int i = 0; i < count; ++i) {
    const int s = i % servers;
    const auto seq = static_cast<uint64_t>(i / servers);
    Publish(*pub.js, agent::fleet::SubjectOf(kFill.subject, ServerId(s), MessageKind::kAttempt),
            Attempt(s, seq, now), agent::fleet::MessageId(ServerId(s), 1, seq));
  }
  if (!pub.js->WaitPending(120s)) Die("pre-fill: acknowledgements did not come");
  if (stored.load() != count) Die(fmt::format("pre-fill: {} of {} stored", stored.load(), count));
}

// Messages a second that a fresh durable consumer fetches, applies and acknowledges until it has
// had `count`.
double ConsumeRate(const testsupport::NatsCluster& cluster, const std::string& durable, int count,
                   const ApplyBatch& apply) {
  Client sub = Connect(cluster, 1 % cluster.size(), durable);
  auto consumer = Consumer(*sub.js, kFill, durable);
  int got = 0;
  const auto t0 = Clock::now();
  while (got < count) {
    auto batch = consumer->Fetch(256, 2s);
    if (!batch) Die("fetch: " + batch.error().message());
    if (batch->empty())
      Die(fmt::format("consume: {} of {} after a fetch came back empty", got, count));
    if (apply && !apply(*batch)) Die("apply failed");
    for (auto& m : *batch) (void)m.Ack();
    got += static_cast<int>(batch->size());
  }
  return got / std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- (c) the generator of 1,000 servers --------------------------------------------------------

struct LoadResult {
  double published = 0;  // messages a second the stream took
  std::vector<double> lagMs;
  uint64_t maxPending = 0;
  double generatorCpu = 0;  // CPU seconds a second of this process (generator and consumer)
  double clusterCpu = 0;    // CPU seconds a second of the three nodes
};

// `servers` servers, each publishing `perServer` attempts a second for `seconds`, split over
// `threads` connections; the bare consumer (or `apply`) reads meanwhile.
LoadResult UnderLoad(const testsupport::NatsCluster& cluster, int servers, int perServer,
                     int seconds, int threads, int consumers, const ApplyBatch& apply) {
  LoadResult out;
  std::atomic<uint64_t> stored{0};
  std::atomic<bool> stop{false};
  Failure failure;
  Client sub = Connect(cluster, 1 % cluster.size(), "load-sub");
  auto consumer = Consumer(*sub.js, kLoad, "load");
  // Further durables, as the other servers of a fleet have: fetched and acknowledged only.
  std::vector<std::thread> others;
  for (int k = 1; k < consumers; ++k) {
    others.emplace_back([&, k] {
      failure.Run([&] {
        Client c = Connect(cluster, k % cluster.size(), fmt::format("load-{}", k));
        auto con = Consumer(*c.js, kLoad, fmt::format("load-{}", k));
        while (!stop.load() && !failure.failed()) {
          auto batch = con->Fetch(256, 200ms);
          if (!batch) continue;
          for (auto& m : *batch) (void)m.Ack();
        }
      });
    });
  }
  std::thread reader([&] {
    failure.Run([&] {
      while (!stop.load() && !failure.failed()) {
        auto batch = consumer->Fetch(256, 200ms);
        if (!batch) continue;
        if (apply && !apply(*batch)) Die("apply failed");
        const int64_t now = WallMs();
        for (auto& m : *batch) {
          if (auto meta = m.Meta()) {
            const int64_t ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   meta->timestamp.time_since_epoch())
                                   .count();
            out.lagMs.push_back(static_cast<double>(now - ts));
            out.maxPending = std::max(out.maxPending, meta->pending);
          }
          (void)m.Ack();
        }
      }
    });
  });

  const double cpu0 = CpuSeconds(), nodes0 = ChildrenCpuSeconds();
  const auto t0 = Clock::now();
  std::vector<std::thread> generators;
  for (int g = 0; g < threads; ++g) {
    generators.emplace_back([&, g] {
      failure.Run([&] {
        Client pub = Connect(cluster, g % cluster.size(), fmt::format("gen-{}", g),
                             [&](const nats::PublishResult& r) {
                               if (r.stored) stored.fetch_add(1, std::memory_order_relaxed);
                             });
        // Every 10 ms each server of this thread is due a tenth of its second's messages; the
        // remainders carry over, so the rate holds for any perServer.
        std::vector<int> mine;
        for (int s = g; s < servers; s += threads) mine.push_back(s);
        std::vector<uint64_t> seq(mine.size(), 0);
        const auto tick = 10ms;
        const int ticks = seconds * 100;
        uint64_t due = 0, sent = 0;
        size_t next = 0;
        for (int t = 0; t < ticks && !failure.failed(); ++t) {
          std::this_thread::sleep_until(t0 + t * tick);
          due = static_cast<uint64_t>(mine.size()) * static_cast<uint64_t>(perServer) *
                static_cast<uint64_t>(t + 1) / 100;
          const int64_t now = WallMs();
          for (; sent < due; ++sent, next = (next + 1) % mine.size()) {
            const int s = mine[next];
            const uint64_t q = ++seq[next];
            Publish(*pub.js,
                    agent::fleet::SubjectOf(kLoad.subject, ServerId(s), MessageKind::kAttempt),
                    Attempt(s, q, now), agent::fleet::MessageId(ServerId(s), 1, q));
          }
        }
        (void)pub.js->WaitPending(30s);
      });
    });
  }
  for (auto& t : generators) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  out.clusterCpu = (ChildrenCpuSeconds() - nodes0) / elapsed;
  // The consumer catches up with what is left, then stops.
  std::this_thread::sleep_for(2s);
  stop = true;
  reader.join();
  for (auto& t : others) t.join();
  failure.Rethrow();
  out.published = static_cast<double>(stored.load()) / elapsed;
  out.generatorCpu = (CpuSeconds() - cpu0) / elapsed;
  return out;
}

// ---- the daemon's side -------------------------------------------------------------------------

// The figures a fleet daemon gives on the same cluster, each compared with its baseline above.
// Unset until the daemon's publisher and consumer are measured here: a lock started on one
// daemon refused on another (round trips, µs), one daemon applying the pre-filled stream
// (messages a second, through an ApplyBatch or the built daemon's metrics), its lag under the
// generator (ms), and its CPU per log-in with the fleet on and off.
struct DaemonFigures {
  std::vector<double> lockRoundTripUs;
  std::optional<double> applyRate;
  std::vector<double> lagMs;
  std::optional<double> cpuPerLoginOn, cpuPerLoginOff;
};

DaemonFigures MeasureDaemons(const testsupport::NatsCluster&, int /*prefilled*/) { return {}; }

std::string Ms(double v) { return fmt::format("{:.1f} ms", v); }
std::string Us(double v) { return fmt::format("{:.0f} µs", v); }
std::string PerS(double v) { return fmt::format("{:.0f}/s", v); }

int Main(int argc, char** argv) {
  bool quick = false;
  int seconds = 20, prefill = 100000, roundTrips = 1000, consumers = 1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--quick") {
      quick = true;
    } else if (a.starts_with("--seconds=")) {
      seconds = std::atoi(argv[i] + 10);
    } else if (a.starts_with("--prefill=")) {
      prefill = std::atoi(argv[i] + 10);
    } else if (a.starts_with("--consumers=")) {
      consumers = std::max(1, std::atoi(argv[i] + 12));
    } else {
      fmt::print(stderr, "usage: {} [--quick] [--seconds=N] [--prefill=N] [--consumers=N]\n",
                 argv[0]);
      return 2;
    }
  }
  if (quick) {
    seconds = std::min(seconds, 5);
    prefill = std::min(prefill, 20000);
    roundTrips = 200;
  }
  if (!testsupport::HaveNatsServer()) Die(std::string(testsupport::kNatsServerBinary) + " missing");

  fmt::print("fleet baselines: a 3-node JetStream cluster on loopback, streams of 3 replicas\n");
  fmt::print("machine: {} cores, load average {} at start\n", std::thread::hardware_concurrency(),
             LoadAverage());
  auto cluster = testsupport::NatsCluster::Start(3);
  if (!cluster) Die("the cluster did not start");
  {
    Client admin = Connect(*cluster, 0, "admin");
    for (const Stream& s : {kRoundTrip, kFill, kLoad}) {
      if (auto st = admin.js->AddStream({s.name, {s.subject + ".>"}, 3, 2h, 120s}); !st) {
        Die("stream " + s.name + ": " + st.error().message());
      }
    }
  }

  Report rep;
  const std::vector<double> rt = RoundTrips(*cluster, roundTrips);
  const double rt50 = Percentile(rt, 0.5), rt99 = Percentile(rt, 0.99);
  rep.Info(fmt::format("bare publish → pull-consumer round trip p50 ({})", rt.size()), Us(rt50));
  rep.Info("bare publish → pull-consumer round trip p99", Us(rt99));

  Prefill(*cluster, prefill);
  const double bare = ConsumeRate(*cluster, "bare", prefill, nullptr);
  rep.Info(fmt::format("bare consumer, {} pre-filled messages", prefill), PerS(bare));

  const int servers = 1000, perServer = 10;
  LoadResult load = UnderLoad(*cluster, servers, perServer, seconds, 4, consumers, nullptr);
  rep.Verdict(
      fmt::format("generator: {} servers × {}/s for {} s, stored", servers, perServer, seconds),
      PerS(load.published), "", fmt::format("≥ {}/s", servers * perServer * 95 / 100),
      load.published >= servers * perServer * 0.95);
  const double lag50 = Percentile(load.lagMs, 0.5), lag99 = Percentile(load.lagMs, 0.99);
  const double lagMax =
      load.lagMs.empty() ? 0 : *std::max_element(load.lagMs.begin(), load.lagMs.end());
  rep.Info("bare consumer lag under it, p50 / p99 / max",
           fmt::format("{} / {} / {}", Ms(lag50), Ms(lag99), Ms(lagMax)),
           fmt::format("{} messages; at most {} pending", load.lagMs.size(), load.maxPending));
  rep.Info(fmt::format("CPU meanwhile ({} durables): the three nodes / this process", consumers),
           fmt::format("{:.2f} / {:.2f} cores", load.clusterCpu, load.generatorCpu));

  const DaemonFigures d = MeasureDaemons(*cluster, prefill);
  if (d.lockRoundTripUs.empty()) {
    rep.Pending("lock on one daemon refusing on another, p50", Us(rt50), "≤ 3.00×");
    rep.Pending("lock on one daemon refusing on another, p99", Us(rt99), "≤ 5.00×");
  } else {
    const double p50 = Percentile(d.lockRoundTripUs, 0.5),
                 p99 = Percentile(d.lockRoundTripUs, 0.99);
    rep.Target("lock on one daemon refusing on another, p50", p50, rt50, Us(p50), Us(rt50), true,
               3.0);
    rep.Target("lock on one daemon refusing on another, p99", p99, rt99, Us(p99), Us(rt99), true,
               5.0);
  }
  if (d.applyRate) {
    rep.Target("one daemon applying the pre-filled stream", *d.applyRate, bare, PerS(*d.applyRate),
               PerS(bare), false, 0.5);
  } else {
    rep.Pending("one daemon applying the pre-filled stream", PerS(bare), "≥ 0.50×");
  }
  if (!d.lagMs.empty()) {
    const double max = *std::max_element(d.lagMs.begin(), d.lagMs.end());
    rep.Verdict("one daemon's lag under the generator, max", Ms(max), Ms(lagMax), "< 1000 ms",
                max < 1000);
  } else {
    rep.Pending("one daemon's lag under the generator, max", Ms(lagMax), "< 1000 ms");
  }
  if (d.cpuPerLoginOn && d.cpuPerLoginOff) {
    rep.Target("daemon CPU per log-in, fleet on against off", *d.cpuPerLoginOn, *d.cpuPerLoginOff,
               Us(*d.cpuPerLoginOn), Us(*d.cpuPerLoginOff), true, 1.15);
  } else {
    rep.Pending("daemon CPU per log-in, fleet on against off", "the same daemon, fleet off",
                "≤ 1.15×");
  }

  fmt::print("load average {} at end\n\n", LoadAverage());
  PrintTable(rep.rows());
  fmt::print("\n{}\n", rep.allPass() ? "all measured targets met" : "some targets missed");
  return rep.allPass() ? 0 : 1;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  try {
    return qv::bench::Main(argc, argv);
  } catch (const qv::bench::BenchError& e) {
    fmt::print(stderr, "fleet_bench: {}\n", e.what());
    return 2;
  }
}
