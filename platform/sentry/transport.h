// Transports carry finished events to the service. HttpSyncTransport delivers each event
// inside the call that sends it, as one envelope POSTed over HTTPS; it holds nothing back,
// so Flush has nothing to wait for. Transports are safe for concurrent use.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/error/result.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/event.h"
#include "platform/sync/mutex.h"

namespace qv::sentry {

class Transport {
 public:
  virtual ~Transport() = default;
  // Where events go from now on; without a DSN events are dropped.
  virtual void Configure(const std::optional<Dsn>& dsn) = 0;
  // Delivers one event (the client has already applied its scope).
  virtual Status SendEvent(const Event& event) = 0;
  // Waits at most `timeout` for events still held; true when none is left.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
};

// The envelope of one event: header line, item header line, payload line.
std::string BuildEnvelope(const Event& event, const std::optional<Dsn>& dsn,
                          std::chrono::system_clock::time_point sentAt);

struct HttpTransportOptions {
  std::chrono::milliseconds timeout{30000};  // per delivery
  std::string caFile;                        // empty: the system's trust store
};

class HttpSyncTransport final : public Transport {
 public:
  explicit HttpSyncTransport(HttpTransportOptions options = {});

  void Configure(const std::optional<Dsn>& dsn) override EXCLUDES(mu_);
  // Fails when the event cannot be delivered or the service does not answer 200.
  Status SendEvent(const Event& event) override EXCLUDES(mu_);
  bool Flush(std::chrono::milliseconds timeout) override;

 private:
  const HttpTransportOptions options_;
  Mutex mu_;
  std::optional<Dsn> dsn_ GUARDED_BY(mu_);
};

}  // namespace qv::sentry
