// Client: builds events into their final form and hands them to a transport. Its options are
// fixed at construction, so one client serves any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error/result.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/event.h"
#include "platform/sentry/scope.h"
#include "platform/sentry/transport.h"

namespace qv::sentry {

inline constexpr std::string_view kSdkName = "qv.sentry";
inline constexpr std::string_view kSdkVersion = "1.0.0";

struct ClientOptions {
  std::string dsn;                       // empty: events are dropped
  std::shared_ptr<Transport> transport;  // null: an HttpSyncTransport with its defaults
  int maxBreadcrumbs = 0;                // 0: the trail length of Scope's default
  bool attachStacktrace = false;         // senders attach the current stack to every event
  std::string serverName;                // empty: this host's name
  std::string release;
  std::string environment;
};

class Client {
 public:
  // Fails on a DSN that does not parse. Configures the transport with the DSN.
  static Result<std::shared_ptr<Client>> New(ClientOptions options);

  const ClientOptions& Options() const { return options_; }

  // Fills in what the event leaves empty (id, time, platform, server name, release,
  // environment, SDK), applies `scope` when given, and sends the event. Gives its id.
  Result<std::string> CaptureEvent(Event event, const Scope* scope);

  // Waits at most `timeout` for the transport to deliver what it still holds.
  bool Flush(std::chrono::milliseconds timeout);
  // Ends delivery for good, waiting at most `timeout` for what the transport still holds.
  void Close(std::chrono::milliseconds timeout);

 private:
  explicit Client(ClientOptions options);

  const ClientOptions options_;
};

}  // namespace qv::sentry
