/*
 * Turns an event into a newline-separated envelope and posts it, either inside the caller's own
 * call or from a background thread. In the queued path SendEvent stores a copy under mu_, and
 * run() takes it out and calls the inner transport without holding the lock. busy_ stands for an
 * event that has left queue_ but isn't settled yet. Closing has a fixed order: flush, mark closed,
 * abort the inner transport, join.
 */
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
  // Dumped first because the item header states the payload's length in bytes, without the closing
  // newline.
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
  // A copy is taken so that mu_ isn't held during the request; otherwise Configure would wait for
  // the whole delivery.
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
  request.abort = &closed_;
  Result<HttpResponse> response = DoHttpRequest(request);
  if (!response) return Fail(response.error());
  if (response->status != 200) {
    return Fail(Errorf("event {} refused with status {}", event.eventId, response->status));
  }
  return Ok();
}

bool HttpSyncTransport::Flush(std::chrono::milliseconds) { return true; }

void HttpSyncTransport::Close(std::chrono::milliseconds) { closed_.store(true); }

QueuedTransport::QueuedTransport(std::shared_ptr<Transport> inner, QueuedTransportOptions options)
    : inner_(std::move(inner)), options_(std::move(options)) {
  thread_ = std::thread([this] { run(); });
}

QueuedTransport::~QueuedTransport() { Close(std::chrono::milliseconds(0)); }

void QueuedTransport::Configure(const std::optional<Dsn>& dsn) { inner_->Configure(dsn); }

Status QueuedTransport::SendEvent(const Event& event) {
  MutexLock lock(mu_);
  if (closed_) return Fail(Errorf("event {} dropped: delivery has ended", event.eventId));
  // The event in delivery has already left queue_, so a capacity of 100 allows 100 waiting plus
  // one under way.
  if (queue_.size() >= options_.capacity) {
    ++dropped_;
    return Fail(Errorf("event {} dropped: the delivery queue is full", event.eventId));
  }
  queue_.push_back(event);
  work_cv_.notify_one();
  return Ok();
}

bool QueuedTransport::Flush(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // closed_ ends the wait early, so queue_ and busy_ are tested again: closing during a delivery
  // gives false.
  return CondWaitUntil(idle_cv_, mu_, std::chrono::steady_clock::now() + timeout,
                       [this]() REQUIRES(mu_) { return closed_ || (queue_.empty() && !busy_); }) &&
         queue_.empty() && !busy_;
}

void QueuedTransport::Close(std::chrono::milliseconds timeout) {
  std::call_once(closeOnce_, [&] {
    Flush(timeout);
    {
      MutexLock lock(mu_);
      closed_ = true;
      dropped_ += queue_.size();
      queue_.clear();
      work_cv_.notify_all();
      idle_cv_.notify_all();
    }
    // Comes before the join, since run() may still be inside the inner SendEvent and the join
    // would wait for that to end by itself.
    inner_->Close(std::chrono::milliseconds(0));
    thread_.join();
  });
}

uint64_t QueuedTransport::Dropped() const {
  MutexLock lock(mu_);
  return dropped_;
}

void QueuedTransport::run() {
  for (;;) {
    Event event;
    {
      MutexLock lock(mu_);
      CondWait(work_cv_, mu_, [this]() REQUIRES(mu_) { return closed_ || !queue_.empty(); });
      if (closed_) return;
      event = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, or Flush could see an empty queue and return true with
      // an event still in hand.
      busy_ = true;
    }
    // Failures are dropped: the service being away must not become a log line per event.
    bool delivered = static_cast<bool>(inner_->SendEvent(event));
    (delivered ? delivered_ : failed_).fetch_add(1);
    lastFailed_.store(!delivered);
    uint64_t total = 0;
    {
      MutexLock lock(mu_);
      busy_ = false;
      // With dropped_ at 5 and reported_ at 3, total becomes 5; the next pass leaves it 0 unless
      // more were dropped.
      if (dropped_ != reported_) total = reported_ = dropped_;
      idle_cv_.notify_all();
    }
    // Runs without mu_, so the callback may call Dropped().
    if (total > 0 && options_.onDropped) options_.onDropped(total);
  }
}

}  // namespace qv::sentry
