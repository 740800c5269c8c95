// The statistics API client: posts batches of aggregated log-in events as one JSON request to
// the suite's statistics service, behind a circuit breaker. SendMessageAPI is used by one
// sender thread at a time; its breaker is thread-safe on its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/breaker/breaker.h"
#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/http/http.h"
#include "qv/build_config.h"

namespace qv::agent {

// One aggregated event: equal events of one window fold into one record with a repeat count.
struct StatRecord {
  std::string Name;
  std::string AttackersIP;
  int64_t Rule = 0;
  std::string Message;
  int64_t Severity = 0;
  int64_t Retries = 0;
  int64_t Timestamp = 0;  // Unix seconds of the first event
  std::string PluginId;

  // {"name","attackers_ip","rule","message","severity","retries","timestamp","plugin_id"} in
  // this order, no white space, "<", ">" and "&" as \u003c, \u003e and \u0026.
  std::string MarshalJSON() const;

  bool operator==(const StatRecord&) const = default;
};

// A JSON array of the records' MarshalJSON forms.
std::string MarshalJSON(const std::vector<StatRecord>& records);

// The body of one call to the statistics API.
struct SendMessagesApiRequest {
  std::string AgentVersion;     // "rpm_ver"
  std::string Method;           // "method", left out when empty
  std::string ProtocolVersion;  // "ver"
  std::string ServerID;         // "server_id", left out when empty
  // "payload", written as null when absent; not owned.
  const std::vector<StatRecord>* Payload = nullptr;

  std::string MarshalJSON() const;
};

// Where a batch of records goes; the statistics sender calls it one batch at a time.
class StatsSender {
 public:
  virtual ~StatsSender() = default;
  virtual Status SendStats(const std::vector<StatRecord>& records) = 0;
  // Cuts short a call under way and makes later ones fail at once. Called from another thread
  // than SendStats, at process end.
  virtual void Abort() {}
  // The state of the sender's circuit breaker; nullopt when it has none. Any thread.
  virtual std::optional<breaker::State> BreakerState() const { return std::nullopt; }
};

struct SendMessageAPIOptions {
  // The service's origin, no trailing "/".
  std::string baseURL{build::kStatsApiUrl};
  std::string agentVersion{build::kPackageVersion};
  // Overall time-out of one call; the breaker's periods are derived from it.
  std::chrono::milliseconds timeout{10000};
  // The suite's identity file ("id" is the server identifier); empty = none.
  std::string identityFile{build::kIdentityFile};
  // CA file to trust instead of the system store; empty = system store.
  std::string caFile;
  // Drives the circuit breaker.
  const Clock* clock = &RealClock();
};

// The server identifier: the text member "id" of the JSON document at `path`. Fails only when
// the file cannot be opened; a document that cannot be read or decoded gives "".
Result<std::string> ReadServerId(const std::string& path);
// The text member "id" of a JSON object, "" when there is none or `doc` is not one.
std::string ParseServerId(std::string_view doc);

class SendMessageAPI : public StatsSender {
 public:
  explicit SendMessageAPI(SendMessageAPIOptions opts);

  // Fails with "there is no payload" for an empty list, with the transport's error, with
  // "error response: %d, %s" for a status other than 200, or with the breaker's refusal
  // ("circuit breaker is open", "too many requests"). The identity file is read for every
  // batch, so an identifier written after start is picked up.
  Status SendStats(const std::vector<StatRecord>& records) override;
  void Abort() override { aborted_.store(true); }
  std::optional<breaker::State> BreakerState() const override { return cb.state(); }

 private:
  Status send(const SendMessagesApiRequest& body);

  // Set once by Abort; the HTTP client watches it.
  std::atomic<bool> aborted_{false};
  // Constant after construction.
  const std::string agentVersion;
  const http::Client client;
  const std::string baseURL;
  const std::string identityFile_;
  // Thread-safe on its own; reading its state may move it on, hence mutable.
  mutable breaker::CircuitBreaker cb;
};

std::unique_ptr<SendMessageAPI> NewSendMessageAPI(SendMessageAPIOptions opts);

}  // namespace qv::agent
