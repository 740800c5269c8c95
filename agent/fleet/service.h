// FleetService: this server's link to the fleet's JetStream stream. A publisher thread sends the
// store's outbox with asynchronous publishes (message id: server id, epoch, sequence) and
// deletes each entry when its acknowledgement comes; a consumer thread reads the server's
// durable pull consumer, drops and counts what does not verify, applies each batch with one
// store write and acknowledges after it. Nothing a decision calls waits on NATS: decisions read
// the store only. Owned by the process, so it outlives a reload with unchanged fleet settings;
// Stats and Status are safe from any thread, Stop (and the destructor) from the owner.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/config.h"
#include "agent/fleet/keys.h"
#include "agent/fleet/message.h"
#include "agent/store/database.h"
#include "platform/clock/clock.h"
#include "platform/error/result.h"
#include "platform/nats/nats.h"
#include "platform/sync/mutex.h"

namespace qv::agent::fleet {

// Whether two configurations give the same fleet service (a reload that changes none of
// these keeps the connection).
bool SameFleetSettings(const Config& a, const Config& b);

// The credentials file: an NKey .creds file as nsc writes it (kept as a path for the client),
// or `user:password` on one line. Checked like a key file first.
struct FleetCredentials {
  std::string credsFile;
  std::optional<nats::UserPassword> userPassword;
};
Result<FleetCredentials> LoadFleetCredentials(const std::string& path);

class FleetService {
 public:
  // Counters since the start; lag as the consumer last saw it; skew per origin server (its
  // origin time minus the stream's time stamp, in ms, of its latest message).
  struct Stats {
    uint64_t published = 0;
    uint64_t acknowledged = 0;
    uint64_t applied = 0;
    std::array<uint64_t, kDropReasons> dropped{};
    uint64_t lagMessages = 0;
    double lagSeconds = 0;
    std::map<std::string, int64_t> skewMs;
  };
  struct Status {
    std::string serverId;
    std::string stream;
    std::string connectedUrl;  // empty while not connected
    bool off = false;          // refused at start (another store under this id)
  };

  // Reads the fleet's files, connects (in the background: no server need answer yet) and starts
  // the threads. The store records for the fleet from here on; errors leave the fleet off.
  static Result<std::unique_ptr<FleetService>> Start(const Config& cfg, Database& db,
                                                     const Clock& clock);
  ~FleetService();
  FleetService(const FleetService&) = delete;
  FleetService& operator=(const FleetService&) = delete;

  // Stops the threads and the store's recording for the fleet. What the outbox holds stays for
  // the next start. Stats and Status still answer after it (a retiring generation may ask);
  // the connection goes with the object.
  void Stop();

  Stats stats() const EXCLUDES(mu_);
  Status status() const;
  // The admin key when it can sign (the private key where administrators run the CLI), else
  // null.
  const AdminKey* signingKey() const {
    return opts_.adminKey && opts_.adminKey->CanSign() ? &*opts_.adminKey : nullptr;
  }

 private:
  struct Options {
    std::string serverId;
    std::string stream;
    std::string subject;
    int replicas = 3;
    std::chrono::seconds maxAge{0};
    std::chrono::seconds duplicateWindow{120};
    int64_t windowMs = 0;
    std::optional<AdminKey> adminKey;
  };
  FleetService(Database& db, const Clock& clock, Options opts);

  void servePublisher();
  void serveConsumer();
  // The stream as the settings want it, created when missing; false while NATS cannot tell.
  bool ensureStream();
  // Whether another epoch published under this server id within the window; nullopt, with the
  // reason in `*why`, while NATS cannot tell.
  std::optional<bool> cloned(Error* why);
  // One round of the publisher: deletes what was acknowledged and sends what follows `sent`.
  void publishRound(uint64_t& sent);
  void onAck(const nats::PublishResult& r) EXCLUDES(mu_);
  bool connected() const;
  // Waits up to `d` or until woken or stopped; true once stopping.
  bool pause(std::chrono::milliseconds d, Wakeup& wake) const;
  int64_t unixMillis() const;

  // Constant after construction.
  Database& db_;
  const Clock& clock_;
  const Options opts_;
  std::unique_ptr<nats::Connection> conn_;
  std::unique_ptr<nats::JetStream> js_;
  // Shared with the store, which wakes the publisher after writing to the outbox.
  const std::shared_ptr<Wakeup> publisherWake_ = std::make_shared<Wakeup>();
  std::shared_ptr<const FleetIdentity> identity_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> off_{false};
  Wakeup consumerWake_;
  // Set by the publisher once the stream is there and this id is not another store's.
  std::atomic<bool> ready_{false};

  mutable Mutex mu_;
  // Sequences the stream took, and the lowest one it did not (0: none), since the last round.
  std::vector<uint64_t> acked_ GUARDED_BY(mu_);
  uint64_t failedFrom_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> skewMs_ GUARDED_BY(mu_);
  std::map<std::string, bool> skewWarned_ GUARDED_BY(mu_);

  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> acknowledged_{0};
  std::atomic<uint64_t> applied_{0};
  std::array<std::atomic<uint64_t>, kDropReasons> dropped_{};
  std::atomic<uint64_t> lagMessages_{0};
  std::atomic<int64_t> lagMs_{0};

  std::thread publisher_;
  std::thread consumer_;
};

}  // namespace qv::agent::fleet
