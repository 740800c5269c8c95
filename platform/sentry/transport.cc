#include "platform/sentry/transport.h"

#include <fmt/format.h>

#include "platform/sentry/http_request.h"

namespace qv::sentry {

std::string BuildEnvelope(const Event& event, const std::optional<Dsn>& dsn,
                          std::chrono::system_clock::time_point sentAt) {
  nlohmann::json header = {{"event_id", event.eventId}, {"sent_at", FormatTimestamp(sentAt)}};
  if (dsn) header["dsn"] = dsn->PublicText();
  if (!event.sdk.name.empty()) {
    header["sdk"] = {{"name", event.sdk.name}, {"version", event.sdk.version}};
  }
  std::string payload = EventToJson(event).dump();
  nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
}

HttpSyncTransport::HttpSyncTransport(HttpTransportOptions options) : options_(std::move(options)) {}

void HttpSyncTransport::Configure(const std::optional<Dsn>& dsn) {
  MutexLock lock(mu_);
  dsn_ = dsn;
}

Status HttpSyncTransport::SendEvent(const Event& event) {
  std::optional<Dsn> dsn;
  {
    MutexLock lock(mu_);
    dsn = dsn_;
  }
  if (!dsn) return Fail(Errorf("no DSN configured"));

  HttpRequest request;
  request.method = "POST";
  request.url = dsn->EnvelopeUrl();
  request.headers = {
      "Content-Type: application/x-sentry-envelope",
      fmt::format("X-Sentry-Auth: Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}",
                  event.sdk.name, event.sdk.version, dsn->publicKey()),
  };
  request.body = BuildEnvelope(event, dsn, std::chrono::system_clock::now());
  request.timeout = options_.timeout;
  request.caFile = options_.caFile;
  Result<HttpResponse> response = DoHttpRequest(request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(Errorf("event {} refused with status {}", event.eventId, response->status));
  }
  return Ok();
}

bool HttpSyncTransport::Flush(std::chrono::milliseconds) { return true; }

}  // namespace qv::sentry
