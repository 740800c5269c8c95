// A small layer over the NATS C client and its JetStream API: a connection that reconnects
// forever with back-off, stream administration, asynchronous publishes with message ids and
// acknowledgement callbacks under a bound, and a durable pull consumer. Every libnats object
// is owned by one of these types and destroyed with it; errors are values.
//
// Threads: libnats runs its own threads (a reader and a flusher per connection, a delivery
// thread per subscription, a timer thread). A Connection, a JetStream and a PullConsumer may
// be used from any thread; a PullConsumer fetches on one thread at a time. The acknowledgement
// callback of a JetStream runs on a libnats thread (the delivery thread of the context's reply
// subscription for replies, the timer or reconnect thread for time-outs and failures), never
// on the publishing thread, one call at a time; it must not block and must not destroy the
// JetStream. The JetStream's destructor waits for a callback that runs and no callback starts
// after it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/result.h"
#include "platform/file/secret.h"

// libnats's own types, so that users of this layer need not include its header.
struct __natsConnection;
struct __natsOptions;
struct __jsCtx;
struct __natsSubscription;
struct __natsMsg;

namespace qv::nats {

// Kinds of the errors of this layer (beyond the timeout flag of a time-out).
inline constexpr std::string_view kNatsError = "NatsError";
// The stream or consumer asked for does not exist.
inline constexpr std::string_view kNotFound = "NatsNotFound";
// As many publishes as the bound allows await their acknowledgements.
inline constexpr std::string_view kPendingFull = "NatsPendingFull";

// How a connection authenticates, beside the URLs' own user info.
struct UserPassword {
  std::string user;
  Secret password;
};

struct ConnectOptions {
  // nats://host:port or tls://host:port, tried in this order (no shuffling).
  std::vector<std::string> urls;
  // Non-empty: TLS, servers verified against the CA certificates of this PEM file.
  std::string caFile;
  // Non-empty: an NKey credentials file (the user JWT and seed); otherwise `userPassword`.
  std::string credsFile;
  std::optional<UserPassword> userPassword;
  // The client name the servers show.
  std::string name;
  std::chrono::milliseconds connectTimeout{2000};
  // Reconnect back-off: doubles from the first delay up to the last, forever.
  std::chrono::milliseconds reconnectDelayMin{100};
  std::chrono::milliseconds reconnectDelayMax{5000};
  // A server that answers no ping for two intervals is taken as lost (a frozen one too).
  std::chrono::milliseconds pingInterval{5000};
  // Bytes of publishes kept while disconnected, sent after a reconnect.
  int reconnectBufferBytes = 8 << 20;
};

enum class ConnectionStatus { kDisconnected, kConnecting, kConnected, kReconnecting, kClosed };
std::string_view StatusName(ConnectionStatus s);

// A NATS connection. Connect returns at once when no server answers yet and goes on trying in
// the background; so does it after every loss. Thread-safe.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Connect(const ConnectOptions& opts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnectionStatus Status() const;
  // The URL of the server connected to; empty while not connected.
  std::string ConnectedUrl() const;

  __natsConnection* native() const { return nc_; }

 private:
  struct Backoff;
  Connection(__natsOptions* opts, std::unique_ptr<Backoff> backoff);

  __natsOptions* opts_;
  std::unique_ptr<Backoff> backoff_;
  __natsConnection* nc_ = nullptr;
};

// The settings of a stream this layer creates and compares.
struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  int replicas = 1;
  std::chrono::seconds maxAge{0};
  std::chrono::seconds duplicateWindow{120};
  bool operator==(const StreamConfig&) const = default;
};
// What differs between the settings wanted and those a stream has, one text per setting
// ("replicas 3, found 1"); empty when they agree.
std::vector<std::string> StreamDifferences(const StreamConfig& want, const StreamConfig& have);

// A message as the stream keeps it.
struct StoredMessage {
  std::string subject;
  std::string data;
  std::chrono::system_clock::time_point timestamp;  // when the stream stored it
};

// The outcome of one asynchronous publish.
struct PublishResult {
  std::string msgId;
  // Set when the stream took the message or had it already (duplicate).
  bool stored = false;
  bool duplicate = false;
  uint64_t streamSequence = 0;
  // Why it was not stored: the server's refusal, a time-out, a closed connection.
  std::optional<Error> error;
};
using AckCallback = std::function<void(const PublishResult&)>;

struct JetStreamOptions {
  // Requests of the JetStream API (stream info, add stream, consumer creation) wait this long.
  std::chrono::milliseconds apiWait{5000};
  // Publishes in flight at most; one more fails with kPendingFull at once.
  int maxPending = 4096;
  // A publish whose acknowledgement has not come by then is reported as timed out.
  std::chrono::milliseconds ackWait{5000};
  AckCallback onAck;
};

// A JetStream context on a connection that outlives it. Thread-safe; see the header comment
// for the callback's threads.
class JetStream {
 public:
  static Result<std::unique_ptr<JetStream>> Open(Connection& conn, JetStreamOptions opts);
  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  // The stream's settings; an error of kind kNotFound when it does not exist.
  Result<StreamConfig> StreamInfo(const std::string& name);
  Status AddStream(const StreamConfig& cfg);
  // The stream's last message on the literal `subject`; nullopt when it holds none.
  Result<std::optional<StoredMessage>> LastMessage(const std::string& stream,
                                                   const std::string& subject);

  // Sends `data` to `subject` with the header Nats-Msg-Id `msgId` (the stream drops a second
  // message with the same id inside its duplicate window) without waiting; the outcome goes to
  // the callback. Errors here mean the message was not sent: kPendingFull at the bound, or the
  // connection's refusal (closed, reconnect buffer full).
  Status PublishAsync(const std::string& subject, std::string_view data, const std::string& msgId);
  // Publishes in flight (sent, no outcome yet).
  int Pending() const;
  // Waits up to `timeout` for every publish in flight to have its outcome.
  Status WaitPending(std::chrono::milliseconds timeout);

  __jsCtx* native() const { return js_; }

  // What the acknowledgement handler reaches (defined where the handler is).
  struct Callbacks;

 private:
  JetStream(__jsCtx* js, std::shared_ptr<Callbacks> cb, uint64_t registration);

  __jsCtx* js_;
  std::shared_ptr<Callbacks> callbacks_;
  uint64_t registration_;
  std::chrono::milliseconds ackWait_{5000};
};

// Where a fetched message sits in its stream.
struct MessageMeta {
  uint64_t streamSequence = 0;
  uint64_t consumerSequence = 0;
  uint64_t delivered = 0;
  // Messages of the consumer not delivered yet (its lag).
  uint64_t pending = 0;
  // When the stream stored it.
  std::chrono::system_clock::time_point timestamp;
};

// One fetched JetStream message; acknowledged with Ack, or redelivered after the consumer's ack
// wait. Belongs to one thread.
class Message {
 public:
  explicit Message(__natsMsg* msg) : msg_(msg) {}
  Message(Message&& o) noexcept : msg_(std::exchange(o.msg_, nullptr)) {}
  Message& operator=(Message&&) = delete;
  ~Message();

  std::string_view subject() const;
  std::string_view data() const;
  // Nats-Msg-Id, empty when the publisher set none.
  std::string_view msgId() const;
  Result<MessageMeta> Meta() const;
  // Tells the server the message is done with (not waiting for its confirmation).
  Status Ack();

 private:
  __natsMsg* msg_;
};

struct ConsumerOptions {
  std::string stream;
  // The durable consumer's name; it keeps its place across reconnects and restarts.
  std::string durable;
  // The subjects it reads: one of the stream's, or a wildcard within them.
  std::string filterSubject;
  // A message delivered and not acknowledged within this is delivered again.
  std::chrono::seconds ackWait{30};
  std::chrono::milliseconds apiWait{5000};
};

// A durable pull consumer, created (or found) on the server at Open. Fetch from one thread at
// a time.
class PullConsumer {
 public:
  static Result<std::unique_ptr<PullConsumer>> Open(JetStream& js, const ConsumerOptions& opts);
  ~PullConsumer();
  PullConsumer(const PullConsumer&) = delete;
  PullConsumer& operator=(const PullConsumer&) = delete;

  // Up to `batch` messages, waiting at most `timeout` for the first; an empty list when none
  // came in time. Errors: the connection is down or closed, the consumer is gone.
  Result<std::vector<Message>> Fetch(int batch, std::chrono::milliseconds timeout);

 private:
  explicit PullConsumer(__natsSubscription* sub) : sub_(sub) {}
  __natsSubscription* sub_;
};

}  // namespace qv::nats
