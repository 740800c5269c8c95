#include "platform/sentry/client.h"

#include <unistd.h>

#include <array>

namespace qv::sentry {
namespace {

std::string HostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return std::string(buf.data());
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(ClientOptions options) {
  std::optional<Dsn> dsn;
  if (!options.dsn.empty()) {
    Result<Dsn> parsed = Dsn::Parse(options.dsn);
    if (!parsed) return Fail(parsed.error());
    dsn = *parsed;
  }
  if (!options.transport) options.transport = std::make_shared<HttpSyncTransport>();
  if (options.serverName.empty()) options.serverName = HostName();
  options.transport->Configure(dsn);
  return std::shared_ptr<Client>(new Client(std::move(options)));
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<std::string> Client::CaptureEvent(Event event, const Scope* scope) {
  if (event.eventId.empty()) event.eventId = NewEventId();
  if (event.timestamp == std::chrono::system_clock::time_point{}) {
    event.timestamp = std::chrono::system_clock::now();
  }
  if (event.level.empty()) event.level = "info";
  if (event.platform.empty()) event.platform = "native";
  if (event.serverName.empty()) event.serverName = options_.serverName;
  if (event.release.empty()) event.release = options_.release;
  if (event.environment.empty()) event.environment = options_.environment;
  if (event.sdk.name.empty()) event.sdk = Sdk{std::string(kSdkName), std::string(kSdkVersion)};
  if (scope != nullptr) scope->ApplyToEvent(event);
  Status sent = options_.transport->SendEvent(event);
  if (!sent) return Fail(sent.error());
  return event.eventId;
}

bool Client::Flush(std::chrono::milliseconds timeout) { return options_.transport->Flush(timeout); }

void Client::Close(std::chrono::milliseconds timeout) { options_.transport->Close(timeout); }

}  // namespace qv::sentry
