// Metrics: the daemon's counters, gauges and the decision latency histogram in the Prometheus
// text format. It lives for the process, so counters keep counting across reloads; the values
// that other parts already hold (statistics batches, error reports, the store, the breakers)
// are read by a sampler at each exposition. Every member is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/decision/decision.h"
#include "agent/fleet/service.h"
#include "platform/breaker/breaker.h"
#include "platform/sync/mutex.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace qv::agent {

// The values read at exposition time.
struct MetricsSample {
  uint64_t statsSent = 0, statsFailed = 0, statsDropped = 0;
  std::optional<breaker::State> statsBreaker;  // nullopt: statistics off or no breaker
  uint64_t reportsDelivered = 0, reportsFailed = 0, reportsDropped = 0;
  uint64_t storeBytes = 0;
  bool storeAvailable = true;      // every outcome is in the store
  uint64_t outageKeysDropped = 0;  // keys of the outage memory dropped at its bound
  uint64_t adminConnections = 0;
  // Keys in force by the kind `locks` shows; empty when they could not be counted.
  std::vector<std::pair<std::string, uint64_t>> keysInForce;
  // While the fleet runs.
  std::optional<fleet::FleetService::Stats> fleet;
  uint64_t fleetOutboxDepth = 0, fleetOutboxDropped = 0;
};

// The sockets whose open connections are counted.
enum class SocketKind { kModule, kFtp, kAdmin };

class Metrics {
 public:
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A decision on `path` and what its steps found, taking `elapsed`.
  void Decided(const DecisionPath& path, const Decision& d, std::chrono::nanoseconds elapsed);
  // What one zone's look-up found (the blocklist checker's observer; any thread).
  void ZoneLookedUp(const std::string& zone, ZoneOutcome outcome);
  // A "failed" or "success" request (module or FTP verdict) handed to the store.
  void Reported(std::string_view type);
  // One failed attempt or one success recorded.
  void Recorded(bool success);
  // A connection opened on or closed from a socket.
  void ConnectionOpened(SocketKind socket);
  void ConnectionClosed(SocketKind socket);

  // The sampler run at each exposition, set by `owner` (the serving generation). Clearing
  // waits for an exposition that runs the sampler, and does nothing when another owner set
  // one since.
  void SetSampler(const void* owner, std::function<MetricsSample()> sampler) EXCLUDES(mu_);
  void ClearSampler(const void* owner) EXCLUDES(mu_);

  // The text exposition format (version 0.0.4).
  std::string Expose() EXCLUDES(mu_);

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Counter>* refusals_;
  prometheus::Family<prometheus::Counter>* refusalCauses_;
  prometheus::Counter* iplistWhite_;
  prometheus::Counter* iplistNotWhite_;
  prometheus::Counter* iplistErrors_;
  prometheus::Counter* blocklistListed_;
  prometheus::Counter* blocklistSuccess_;
  prometheus::Counter* blocklistTimeout_;
  prometheus::Counter* blocklistErrors_;
  prometheus::Family<prometheus::Counter>* zoneLookups_;
  prometheus::Counter* recordedFailures_;
  prometheus::Counter* recordedSuccesses_;
  prometheus::Histogram* latency_;
  prometheus::Gauge* connections_[3];

  Mutex mu_;
  const void* samplerOwner_ GUARDED_BY(mu_) = nullptr;
  std::function<MetricsSample()> sampler_ GUARDED_BY(mu_);
};

// Counts a connection open while it lives; `metrics` may be null.
class ConnectionMetric {
 public:
  ConnectionMetric(Metrics* metrics, SocketKind socket) : metrics_(metrics), socket_(socket) {
    if (metrics_) metrics_->ConnectionOpened(socket_);
  }
  ~ConnectionMetric() {
    if (metrics_) metrics_->ConnectionClosed(socket_);
  }
  ConnectionMetric(const ConnectionMetric&) = delete;
  ConnectionMetric& operator=(const ConnectionMetric&) = delete;

 private:
  Metrics* const metrics_;
  const SocketKind socket_;
};

// The content type of Expose's text.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qv::agent
