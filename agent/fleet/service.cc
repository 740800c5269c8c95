/*
 * Carries fleet messages between the local database and a JetStream stream with two threads. The
 * publisher sends outbox entries; the consumer fetches the stream's messages, decodes them and
 * applies them to the database. Start opens the connection and gives the database its fleet
 * identity before either thread runs, and the consumer waits until the publisher has looked at the
 * stream and for a clone, then sets ready_ or off_. An outbox entry is deleted only after its
 * acknowledgement and a batch is acknowledged only after it is applied, so a stop in between
 * repeats messages instead of losing them.
 */
#include "agent/fleet/service.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/fleet/server_id.h"
#include "agent/fleet/settings.h"
#include "agent/store/fleet_keys.h"
#include "platform/log/log.h"

namespace qv::agent::fleet {
namespace {

// Where the packages put the stream's script (Debian ships no NATS client program).
constexpr std::string_view kFleetExamplesDir = "/usr/share/doc/quorvane-pam/examples/fleet";

using namespace std::chrono_literals;

// Outbox entries read and sent per round, and received messages fetched per batch.
constexpr size_t kPublishBatch = 512;
constexpr int kFetchBatch = 256;
// How long a fetch waits for a first message: also how soon the consumer sees a stop.
constexpr auto kFetchWait = 500ms;
// The pace of retries while NATS or the store cannot be used.
constexpr auto kRetryWait = 500ms;
// A sender whose origin times run ahead of the stream's by more than this is warned about.
constexpr int64_t kSkewWarnMs = 60'000;
// Tries of the clone check while connected. An account that may not read the stream's
// messages gets no answer at all (the server refuses the request on the side), so after these
// the fleet goes on without the check, with a warning.
constexpr int kCloneCheckTries = 3;

// With a Period of 900 and a Timeout of 120 this is 900 + 600 = 1500 seconds; with a Timeout of
// 3600 it is 4500.
std::chrono::seconds StreamMaxAge(const Config& cfg) {
  // The window, plus the longest a lock holds after its receipt, plus a margin.
  return std::chrono::seconds(cfg.FleetIPLock.Period +
                              std::max<int64_t>(cfg.FleetIPLock.Timeout, 600));
}

}  // namespace

// Covers the settings Start reads. One that Start comes to use must be added here, or a change to
// it goes unnoticed. Files are compared by path, so new content under the same path counts as the
// same.
bool SameFleetSettings(const Config& a, const Config& b) {
  return a.FleetNatsUrls == b.FleetNatsUrls && a.FleetServerId == b.FleetServerId &&
         a.FleetKeyFile == b.FleetKeyFile && a.FleetAdminKeyFile == b.FleetAdminKeyFile &&
         a.FleetStream == b.FleetStream && a.FleetSubject == b.FleetSubject &&
         a.FleetReplicas == b.FleetReplicas && a.FleetDuplicateWindow == b.FleetDuplicateWindow &&
         a.FleetNatsCaFile == b.FleetNatsCaFile && a.FleetNatsCredsFile == b.FleetNatsCredsFile &&
         a.FleetIPLock.Period == b.FleetIPLock.Period &&
         a.FleetIPLock.Timeout == b.FleetIPLock.Timeout;
}

Result<FleetCredentials> LoadFleetCredentials(const std::string& path) {
  auto bytes = ReadFleetFile(path, FileSecrecy::kSecret);
  if (!bytes) return Fail(bytes.error());
  const std::string_view text(*bytes);
  FleetCredentials out;
  // A NATS credentials file is only checked for its two parts; the client is given the path, not
  // the text.
  if (text.find("-----BEGIN NATS USER JWT-----") != std::string_view::npos) {
    if (text.find("-----BEGIN USER NKEY SEED-----") == std::string_view::npos) {
      return Fail(Errorf("{}: an NKey credentials file without its seed", path));
    }
    out.credsFile = path;
    return out;
  }
  std::string_view line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // The first colon splits, so a password may contain colons: "a:b:c" is user "a" with password
  // "b:c". An empty user, an empty password or a second line is refused.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size() ||
      line.find_first_of("\r\n") != std::string_view::npos) {
    return Fail(Errorf("{}: neither an NKey credentials file nor user:password on one line", path));
  }
  out.userPassword =
      nats::UserPassword{std::string(line.substr(0, colon)), Secret(line.substr(colon + 1))};
  return out;
}

Result<std::unique_ptr<FleetService>> FleetService::Start(const Config& cfg, Database& db,
                                                          const Clock& clock) {
  // All settings and files are checked before the connection is opened, so a bad key or path fails
  // without touching the network.
  Options o;
  auto id = ResolveServerId(cfg.FleetServerId);
  if (!id) return Fail(Wrap(id.error(), "server id"));
  o.serverId = std::move(*id);
  o.stream = cfg.FleetStream;
  o.subject = cfg.FleetSubject;
  o.replicas = static_cast<int>(cfg.FleetReplicas);
  o.maxAge = StreamMaxAge(cfg);
  o.duplicateWindow = std::chrono::seconds(cfg.FleetDuplicateWindow);
  // The setting is in seconds, but the window is compared with Unix milliseconds.
  o.windowMs = cfg.FleetIPLock.Period * 1000;
  auto key = LoadFleetKey(cfg.FleetKeyFile);
  if (!key) return Fail(key.error());
  if (!cfg.FleetAdminKeyFile.empty()) {
    auto admin = AdminKey::Load(cfg.FleetAdminKeyFile);
    if (!admin) return Fail(admin.error());
    o.adminKey = std::move(*admin);
  }
  nats::ConnectOptions co;
  co.urls = cfg.FleetNatsUrls;
  co.name = "quorvane-pam " + o.serverId;
  if (!cfg.FleetNatsCaFile.empty()) {
    // Read only to find a bad file early; the client gets the path.
    if (auto ca = ReadFleetFile(cfg.FleetNatsCaFile, FileSecrecy::kPublic); !ca) {
      return Fail(ca.error());
    }
    co.caFile = cfg.FleetNatsCaFile;
  }
  if (!cfg.FleetNatsCredsFile.empty()) {
    auto creds = LoadFleetCredentials(cfg.FleetNatsCredsFile);
    if (!creds) return Fail(creds.error());
    co.credsFile = std::move(creds->credsFile);
    co.userPassword = std::move(creds->userPassword);
  }
  if (auto s = CheckNatsUrls(cfg.FleetNatsUrls, !co.caFile.empty(),
                             !co.credsFile.empty() || co.userPassword.has_value());
      !s) {
    return Fail(s.error());
  }

  // From here on a failed step destroys `svc`, whose Stop copes with threads that were not started
  // by joining only joinable ones.
  std::unique_ptr<FleetService> svc(new FleetService(db, clock, std::move(o)));
  auto conn = nats::Connection::Connect(co);
  if (!conn) return Fail(Wrap(conn.error(), "connect"));
  svc->conn_ = std::move(*conn);
  nats::JetStreamOptions jo;
  // The callback and the threads keep this raw pointer. It stays right when `svc` is returned,
  // since only the unique_ptr moves, not the object.
  FleetService* self = svc.get();
  jo.onAck = [self](const nats::PublishResult& r) { self->onAck(r); };
  auto js = nats::JetStream::Open(*svc->conn_, std::move(jo));
  if (!js) return Fail(Wrap(js.error(), "jetstream"));
  svc->js_ = std::move(*js);

  auto identity = std::make_shared<FleetIdentity>();
  identity->serverId = svc->opts_.serverId;
  identity->fleetKey = std::move(*key);
  // The publisher sleeps on this wake-up; through it the store can cut the wait short.
  identity->outboxWake = svc->publisherWake_;
  // Set before the threads start, because both read it without a lock.
  svc->identity_ = identity;
  if (auto s = db.SetFleet(identity); !s) return Fail(Wrap(s.error(), "store"));
  svc->publisher_ = std::thread([self] { self->servePublisher(); });
  svc->consumer_ = std::thread([self] { self->serveConsumer(); });
  log::Info("fleet started", {{"server_id", svc->opts_.serverId},
                              {"stream", svc->opts_.stream},
                              {"epoch", fmt::format("{:016x}", db.Epoch())}});
  return svc;
}

FleetService::FleetService(Database& db, const Clock& clock, Options opts)
    : db_(db), clock_(clock), opts_(std::move(opts)) {}

FleetService::~FleetService() { Stop(); }

void FleetService::Stop() {
  // A second call, such as the destructor's after an explicit Stop, skips the store and only
  // notifies and joins what is left.
  if (!stopping_.exchange(true)) {
    // The store stops recording for the fleet before the threads go; the identity's wake-up
    // must not outlive this object.
    (void)db_.SetFleet(nullptr);
  }
  // Notified after stopping_ is set, so a thread woken from pause finds the flag and leaves its
  // loop.
  publisherWake_->Notify();
  consumerWake_.Notify();
  if (publisher_.joinable()) publisher_.join();
  if (consumer_.joinable()) consumer_.join();
}

int64_t FleetService::unixMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
      .count();
}

// True means the service is stopping and the caller must leave; false means go on, whether the
// time ran out or a wake-up came first. The wait uses the monotonic clock, so setting the wall
// clock does not stretch it.
bool FleetService::pause(std::chrono::milliseconds d, Wakeup& wake) const {
  if (stopping_.load()) return true;
  (void)clock_.WaitUntil(clock_.Monotonic() + d, wake);
  return stopping_.load();
}

bool FleetService::connected() const {
  return conn_ && conn_->Status() == nats::ConnectionStatus::kConnected;
}

// False asks the publisher to try again; true lets it go on, even when the stream differs from the
// settings or could not be created.
bool FleetService::ensureStream() {
  const nats::StreamConfig want{
      opts_.stream, {opts_.subject + ".>"}, opts_.replicas, opts_.maxAge, opts_.duplicateWindow};
  auto have = js_->StreamInfo(opts_.stream);
  if (have) {
    if (auto diffs = nats::StreamDifferences(want, *have); !diffs.empty()) {
      std::string text;
      for (const std::string& d : diffs) text += (text.empty() ? "" : "; ") + d;
      log::Warn("fleet stream differs from the settings; it is left as it is",
                {{"stream", opts_.stream}, {"differences", text}});
    }
    return true;
  }
  // Only a clear "not found" leads to creating the stream. After another error, such as no answer,
  // it may well exist.
  if (!HasKind(have.error(), nats::kNotFound)) return false;
  if (auto s = js_->AddStream(want); !s) {
    log::Error(
        fmt::format("fleet stream {} is missing and cannot be created ({}); an administrator "
                    "creates it with: python3 {}/fleet-stream.py --server URL --ca CA_FILE "
                    "--creds ADMIN_CREDS create --stream {} --subject {} --replicas {} "
                    "--max-age {} --duplicate-window {}",
                    opts_.stream, s.error(), kFleetExamplesDir, opts_.stream, opts_.subject,
                    opts_.replicas, opts_.maxAge.count(), opts_.duplicateWindow.count()),
        {{"error", s.error()}});
    return true;
  }
  log::Info("fleet stream created", {{"stream", opts_.stream}});
  return true;
}

// Three answers: true when another store has published under this server id, false when none was
// found, and nullopt, with the error in `why`, when the stream could not be asked. Each kind has
// its own subject, so the last message of each is looked at.
std::optional<bool> FleetService::cloned(Error* why) {
  const int64_t since = unixMillis() - opts_.windowMs;
  const uint64_t epoch = db_.Epoch();
  for (MessageKind kind : {MessageKind::kAttempt, MessageKind::kLock, MessageKind::kUnlock}) {
    const std::string subject = SubjectOf(opts_.subject, opts_.serverId, kind);
    auto last = js_->LastMessage(opts_.stream, subject);
    if (!last) {
      if (HasKind(last.error(), nats::kNotFound)) continue;  // no stream: nothing published
      *why = last.error();
      return std::nullopt;
    }
    if (!*last) continue;
    const int64_t at =
        std::chrono::duration_cast<std::chrono::milliseconds>((*last)->timestamp.time_since_epoch())
            .count();
    // The stream's own time stamp decides. With a window of 600 seconds, a message stored 601
    // seconds ago no longer counts.
    if (at < since) continue;
    auto m = Decode((*last)->data, subject, opts_.subject, identity_->fleetKey);
    // Only a message that verifies under the fleet key can show another epoch; one that does not
    // decode is passed over.
    if (!m || m->epoch == epoch) continue;
    log::Error(
        "fleet off: another store published under this server id within the fleet window (a "
        "cloned machine? give each server its own fleet_server_id); log-ins stay protected "
        "locally",
        {{"server_id", opts_.serverId},
         {"epoch", fmt::format("{:016x}", epoch)},
         {"other_epoch", fmt::format("{:016x}", m->epoch)}});
    return true;
  }
  return false;
}

void FleetService::onAck(const nats::PublishResult& r) {
  // The id ends in the sequence in 16 hex digits (MessageId).
  if (r.msgId.size() < 16) return;
  // MessageId writes lower-case digits, so above '9' only a to f occur: the final "2a" gives 2 *
  // 16 + 10 = 42.
  uint64_t seq = 0;
  for (char c : std::string_view(r.msgId).substr(r.msgId.size() - 16)) {
    seq = seq * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  {
    MutexLock held(mu_);
    if (r.stored) {
      acked_.push_back(seq);
    } else if (failedFrom_ == 0 || seq < failedFrom_) {
      // Keeps the lowest failed sequence, with 0 for none: after 9, a failure of 12 changes
      // nothing and one of 7 gives 7.
      failedFrom_ = seq;
    }
  }
  publisherWake_->Notify();
}

// `sent` is the last sequence handed to the client, which may not be acknowledged yet. If it is 9
// and entry 7 failed, it goes back to 6, and what the outbox still holds from 7 on is sent again.
void FleetService::publishRound(uint64_t& sent) {
  std::vector<uint64_t> acked;
  uint64_t failedFrom = 0;
  {
    // Both results are taken out under the lock, so that onAck is not held up by the database and
    // network work below.
    MutexLock held(mu_);
    acked.swap(acked_);
    failedFrom = std::exchange(failedFrom_, 0);
  }
  if (!acked.empty()) {
    if (auto s = db_.DeleteOutbox(acked); s) {
      acknowledged_.fetch_add(acked.size());
    } else {
      // Sent again later; the stream drops the copy inside its duplicate window.
      log::Default().LogLimited(log::Level::kWarn, fmt::format("fleet outbox: {}", s.error()),
                                {{"error", s.error()}});
    }
  }
  // What the stream did not take is sent again, from the first such entry on.
  if (failedFrom != 0) sent = std::min(sent, failedFrom - 1);
  // Tested only now, so that acknowledgements already received are still used while disconnected.
  if (!connected()) return;
  auto entries = db_.ReadOutbox(sent, kPublishBatch);
  if (!entries) return;
  for (const Database::OutboxEntry& e : *entries) {
    const std::string subject = SubjectOf(opts_.subject, opts_.serverId, e.kind);
    // An entry sent again under the same epoch has the same id, which is how the stream recognises
    // the copy.
    auto s =
        js_->PublishAsync(subject, e.bytes, MessageId(opts_.serverId, db_.Epoch(), e.sequence));
    if (!s) break;  // at the bound of publishes in flight, or disconnected: next round
    // Advanced entry by entry, so that after a break the next round starts with the entry that was
    // refused.
    sent = e.sequence;
    published_.fetch_add(1);
  }
}

void FleetService::servePublisher() {
  // The stream, and that no other store publishes as this server, before anything is sent.
  for (int tries = 0;;) {
    if (connected() && ensureStream()) {
      Error why("");
      // The condition asks whether the check gave an answer at all; the answer itself is `*c`. A
      // plain "not cloned" also enters this block.
      if (auto c = cloned(&why)) {
        if (*c) {
          // Set before the consumer is woken, so that it finds the flag and ends as well. Neither
          // thread runs on after this.
          off_.store(true);
          (void)db_.SetFleet(nullptr);
          consumerWake_.Notify();
          return;
        }
        break;
      }
      if (++tries == kCloneCheckTries) {
        log::Warn(fmt::format("fleet: could not check that no other store publishes as this "
                              "server (may its account read the stream's messages?): {}",
                              why),
                  {{"error", why}, {"server_id", opts_.serverId}});
        break;
      }
    }
    if (pause(kRetryWait, *publisherWake_)) return;
  }
  ready_.store(true);
  consumerWake_.Notify();
  // Starting from 0 also picks up entries that an earlier run left in the outbox.
  uint64_t sent = 0;
  while (!stopping_.load()) {
    const uint64_t before = sent;
    publishRound(sent);
    // More to send at once when a whole batch went; otherwise until an entry or an
    // acknowledgement comes (or a while, to retry while disconnected).
    if (sent - before >= kPublishBatch) continue;
    if (pause(kRetryWait, *publisherWake_)) break;
  }
  (void)js_->WaitPending(1000ms);
  // Deletes the entries acknowledged during the wait above, which would otherwise be sent again
  // after the next start.
  publishRound(sent);
}

void FleetService::serveConsumer() {
  while (!ready_.load()) {
    if (off_.load() || pause(kRetryWait, consumerWake_)) return;
  }
  std::unique_ptr<nats::PullConsumer> consumer;
  while (!stopping_.load()) {
    if (!consumer) {
      // The durable name lets the stream keep this server's position across restarts. The filter
      // covers the whole fleet subject, so the server's own messages arrive too. A batch not
      // acknowledged within ackWait is delivered again.
      auto c = nats::PullConsumer::Open(*js_, {.stream = opts_.stream,
                                               .durable = opts_.serverId,
                                               .filterSubject = opts_.subject + ".>",
                                               .ackWait = std::chrono::seconds(30),
                                               .apiWait = std::chrono::milliseconds(5000)});
      if (!c) {
        if (pause(kRetryWait, consumerWake_)) return;
        continue;
      }
      consumer = std::move(*c);
    }
    // While the store takes no writes nothing is fetched: it stays on the stream.
    if (db_.UnavailableSince()) {
      if (pause(kRetryWait, consumerWake_)) return;
      continue;
    }
    auto batch = consumer->Fetch(kFetchBatch, kFetchWait);
    if (!batch) {
      // A timeout is what a quiet stream gives, and Fetch has already waited, so the loop goes
      // straight on. Other errors pause first, to keep the loop from spinning.
      if (!IsTimeout(batch.error()) && pause(kRetryWait, consumerWake_)) return;
      continue;
    }
    if (batch->empty()) {
      lagMessages_.store(0);
      lagMs_.store(0);
      continue;
    }
    const int64_t nowMs = unixMillis();
    std::vector<Database::Received> received;
    received.reserve(batch->size());
    for (nats::Message& msg : *batch) {
      auto m = Decode(msg.data(), msg.subject(), opts_.subject, identity_->fleetKey);
      std::optional<DropReason> drop;
      if (!m) {
        // An error whose kind is none of the known reasons is counted as malformed.
        drop = ReasonOf(m.error()).value_or(DropReason::kMalformed);
      } else if (m->kind() != MessageKind::kUnlock && m->originMs < nowMs - opts_.windowMs) {
        // Unlocks are exempt from the age limit. For the others, with a window of 600,000 ms, a
        // message exactly that old is kept and one a millisecond older is dropped.
        drop = DropReason::kTooOld;
      }
      auto meta = msg.Meta();
      if (meta) {
        lagMessages_.store(meta->pending);
        const int64_t storedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     meta->timestamp.time_since_epoch())
                                     .count();
        // Held at 0 because the local clock may run behind the stream's.
        lagMs_.store(std::max<int64_t>(0, nowMs - storedMs));
        if (m) {
          // A message cannot be made after the stream stored it: an origin time ahead of the
          // stamp is the sender's clock running ahead.
          const int64_t skew = m->originMs - storedMs;
          MutexLock held(mu_);
          skewMs_[m->serverId] = skew;
          if (skew > kSkewWarnMs && !skewWarned_[m->serverId]) {
            // One warning per sender; its skew is still updated with later messages.
            skewWarned_[m->serverId] = true;
            log::Warn("fleet server's clock runs ahead of the stream's; the README requires NTP",
                      {{"server", m->serverId}, {"skew_ms", skew}});
          }
        }
      }
      if (drop) {
        dropped_[static_cast<size_t>(*drop)].fetch_add(1);
        log::Default().LogLimited(
            log::Level::kWarn, "fleet message dropped",
            {{"reason", std::string(ReasonName(*drop))}, {"subject", std::string(msg.subject())}});
        // Left out of `received` but still acknowledged with the batch below, so the stream does
        // not deliver it again.
        continue;
      }
      // Worked out before the message is moved from. It is false for every unlock when no admin
      // key is configured.
      const bool adminSigned =
          m->kind() == MessageKind::kUnlock && opts_.adminKey && VerifyAdmin(*m, *opts_.adminKey);
      received.push_back({std::move(*m), adminSigned});
    }
    // Acknowledged only once applied; while the store refuses, the batch waits here.
    for (;;) {
      auto applied = db_.ApplyFleet(received);
      if (applied) {
        applied_.fetch_add(*applied);
        break;
      }
      log::Default().LogLimited(log::Level::kError, fmt::format("fleet apply: {}", applied.error()),
                                {{"error", applied.error()}});
      // Leaving here acknowledges nothing, so the stream keeps the batch for the next start.
      if (pause(kRetryWait, consumerWake_)) return;
    }
    // The result is ignored: if an acknowledgement is lost, the message is delivered again.
    for (nats::Message& msg : *batch) (void)msg.Ack();
  }
}

FleetService::Stats FleetService::stats() const {
  // The counters are read one after another, not as one snapshot, so they may differ slightly from
  // each other. Only the skew map needs the lock.
  Stats s;
  s.published = published_.load();
  s.acknowledged = acknowledged_.load();
  s.applied = applied_.load();
  for (size_t i = 0; i < s.dropped.size(); ++i) s.dropped[i] = dropped_[i].load();
  s.lagMessages = lagMessages_.load();
  s.lagSeconds = static_cast<double>(lagMs_.load()) / 1000.0;
  MutexLock held(mu_);
  s.skewMs = skewMs_;
  return s;
}

FleetService::Status FleetService::status() const {
  return {opts_.serverId, opts_.stream, conn_ ? conn_->ConnectedUrl() : "", off_.load()};
}

}  // namespace qv::agent::fleet
