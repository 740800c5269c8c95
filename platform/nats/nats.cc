/*
 * Wraps the C NATS client in owning C++ types: a connection, a JetStream context for streams and
 * asynchronous publishing, and a durable pull consumer. Library statuses become Result and Status
 * errors through NatsError. A publish is counted as pending when PublishAsync hands it over; its
 * outcome arrives later on a library thread, where OnPublishAck finds the shared callback state by
 * number in a process-wide registry and runs the user's callback. On the consuming side, Open
 * finds or creates the durable consumer, Fetch returns messages that own their library handles,
 * and each is acknowledged by itself.
 */
#include "platform/nats/nats.h"

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <unordered_map>

#include "platform/sync/mutex.h"

namespace qv::nats {
namespace {

constexpr std::string_view kMsgIdHeader = "Nats-Msg-Id";

int64_t Millis(std::chrono::milliseconds d) { return d.count(); }
// Coarser units convert on their own, so a stream's seconds can be passed directly: 2s gives
// 2'000'000'000.
int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }

// The library's text for `s` and the detail it kept for this thread, with `op` in front.
Error NatsError(natsStatus s, std::string_view op, jsErrCode je = static_cast<jsErrCode>(0)) {
  std::string text = natsStatus_GetText(s);
  // The detail belongs to the calling thread, so this has to run on the thread whose call failed.
  // When it says something else than the status text, it replaces that text.
  if (const char* detail = nats_GetLastError(nullptr);
      detail != nullptr && *detail != '\0' && text != detail) {
    text = detail;
  }
  if (je != 0) text += fmt::format(" (JetStream error {})", static_cast<int>(je));
  // A missing item can show in the status or only in the JetStream code, so both are looked at and
  // callers need to test kNotFound alone.
  const bool notFound = s == NATS_NOT_FOUND || je == JSStreamNotFoundErr ||
                        je == JSConsumerNotFoundErr || je == JSNoMessageFoundErr;
  return Error(fmt::format("{}: {}", op, text), notFound ? kNotFound : kNatsError, 0,
               s == NATS_TIMEOUT);
}

// For calls that report no JetStream error code; where there is one, NatsError is called directly
// so that the code gets into the text.
Status Check(natsStatus s, std::string_view op) {
  if (s == NATS_OK) return Ok();
  return Fail(NatsError(s, op));
}

}  // namespace

std::string_view StatusName(ConnectionStatus s) {
  switch (s) {
    case ConnectionStatus::kDisconnected:
      return "disconnected";
    case ConnectionStatus::kConnecting:
      return "connecting";
    case ConnectionStatus::kConnected:
      return "connected";
    case ConnectionStatus::kReconnecting:
      return "reconnecting";
    case ConnectionStatus::kClosed:
      return "closed";
  }
  return "unknown";
}

// ---- Connection ---------------------------------------------------------------------------

// The reconnect delay, read by libnats's reconnect thread; constant after construction.
struct Connection::Backoff {
  int64_t minMs;
  int64_t maxMs;

  static int64_t Delay(natsConnection*, int attempts, void* closure) {
    const auto* b = static_cast<const Backoff*>(closure);
    // The delay doubles with each attempt: with minMs 100 and maxMs 5000, attempts 1, 2 and 3 wait
    // 100, 200 and 400 ms, and attempt 7 would wait 6400 but is held at 5000. The cap of 20 keeps
    // the shift count below the width of the integer however long an outage lasts.
    const int shift = std::clamp(attempts - 1, 0, 20);
    return std::min(b->maxMs, b->minMs << shift);
  }
};

// Takes over the options, which the destructor frees. The back-off lives on the heap because the
// options hold a raw pointer to it, which must not change.
Connection::Connection(__natsOptions* opts, std::unique_ptr<Backoff> backoff)
    : opts_(opts), backoff_(std::move(backoff)) {}

// nc_ is null when Connect gave up early, and the options are freed either way. Members are
// destroyed after this body, so the back-off is still there while the connection closes.
Connection::~Connection() {
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
  natsOptions_Destroy(opts_);
}

Result<std::unique_ptr<Connection>> Connection::Connect(const ConnectOptions& opts) {
  if (opts.urls.empty()) return Fail(Error("nats connect: no server URL"));
  natsOptions* o = nullptr;
  if (auto st = Check(natsOptions_Create(&o), "nats options"); !st) return Fail(st.error());
  // A delay of zero or less becomes 1 ms, since zero shifted left stays zero and would never back
  // off.
  auto backoff =
      std::make_unique<Backoff>(Backoff{std::max<int64_t>(1, Millis(opts.reconnectDelayMin)),
                                        std::max<int64_t>(1, Millis(opts.reconnectDelayMax))});
  // Owns `o` from here, and the back-off its callback reads.
  std::unique_ptr<Connection> conn(new Connection(o, std::move(backoff)));

  std::vector<const char*> urls;
  for (const auto& u : opts.urls) urls.push_back(u.c_str());
  // Each setting is applied only if the ones before it succeeded, so the first failure is what the
  // Check after the chain reports.
  natsStatus s = natsOptions_SetServers(o, urls.data(), static_cast<int>(urls.size()));
  // Servers are tried in the order given instead of a shuffled one.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(o, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(o, Millis(opts.connectTimeout));
  if (s == NATS_OK && !opts.name.empty()) s = natsOptions_SetName(o, opts.name.c_str());
  // -1 lifts the limit on reconnect attempts, so a long outage does not end in a closed connection
  // for that reason.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(o, -1);
  if (s == NATS_OK) {
    s = natsOptions_SetCustomReconnectDelay(o, &Backoff::Delay, conn->backoff_.get());
  }
  if (s == NATS_OK) s = natsOptions_SetPingInterval(o, Millis(opts.pingInterval));
  // A server that leaves more than two pings unanswered is taken for lost, so pingInterval decides
  // how soon a dead link is noticed.
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(o, 2);
  if (s == NATS_OK) s = natsOptions_SetReconnectBufSize(o, opts.reconnectBufferBytes);
  // A connected callback makes the first connect go on in the background.
  if (s == NATS_OK) {
    s = natsOptions_SetRetryOnFailedConnect(
        o, true, [](natsConnection*, void*) {}, nullptr);
  }
  if (auto st = Check(s, "nats options"); !st) return Fail(st.error());
  if (!opts.caFile.empty()) {
    s = natsOptions_SetSecure(o, true);
    if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(o, opts.caFile.c_str());
    if (auto st = Check(s, "nats CA file " + opts.caFile); !st) return Fail(st.error());
  }
  // The credentials file wins when a user and password are given as well.
  if (!opts.credsFile.empty()) {
    // With a null seed file the library reads both the user JWT and the seed from the one file.
    s = natsOptions_SetUserCredentialsFromFiles(o, opts.credsFile.c_str(), nullptr);
    if (auto st = Check(s, "nats credentials file " + opts.credsFile); !st) {
      return Fail(st.error());
    }
  } else if (opts.userPassword) {
    s = natsOptions_SetUserInfo(o, opts.userPassword->user.c_str(),
                                opts.userPassword->password.c_str());
    if (auto st = Check(s, "nats user"); !st) return Fail(st.error());
  }

  s = natsConnection_Connect(&conn->nc_, o);
  // Not yet connected counts as success: the library goes on trying in the background, so a
  // returned Connection may still be offline and Status has to be asked.
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    // The destructor runs as conn leaves scope and must find no connection to close.
    conn->nc_ = nullptr;
    return Fail(NatsError(s, "nats connect"));
  }
  return conn;
}

ConnectionStatus Connection::Status() const {
  // A draining connection still counts as connected. Values that no case lists end up as
  // kDisconnected.
  switch (natsConnection_Status(nc_)) {
    case NATS_CONN_STATUS_CONNECTED:
    case NATS_CONN_STATUS_DRAINING_SUBS:
    case NATS_CONN_STATUS_DRAINING_PUBS:
      return ConnectionStatus::kConnected;
    case NATS_CONN_STATUS_CONNECTING:
      return ConnectionStatus::kConnecting;
    case NATS_CONN_STATUS_RECONNECTING:
      return ConnectionStatus::kReconnecting;
    case NATS_CONN_STATUS_CLOSED:
      return ConnectionStatus::kClosed;
    case NATS_CONN_STATUS_DISCONNECTED:
      break;
  }
  return ConnectionStatus::kDisconnected;
}

std::string Connection::ConnectedUrl() const {
  char buf[512];
  // A URL too long for the buffer makes the call fail, which gives an empty string rather than a
  // shortened URL.
  if (natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) != NATS_OK) return {};
  return buf;
}

// ---- streams ------------------------------------------------------------------------------

std::vector<std::string> StreamDifferences(const StreamConfig& want, const StreamConfig& have) {
  // An entry reads like "replicas 3, found 1", and an empty result means that the four settings
  // compared here agree. Subjects are compared in order, so the same subjects listed differently
  // count as a difference.
  std::vector<std::string> diff;
  if (want.subjects != have.subjects) {
    diff.push_back(fmt::format("subjects [{}], found [{}]", fmt::join(want.subjects, " "),
                               fmt::join(have.subjects, " ")));
  }
  if (want.replicas != have.replicas) {
    diff.push_back(fmt::format("replicas {}, found {}", want.replicas, have.replicas));
  }
  if (want.maxAge != have.maxAge) {
    diff.push_back(fmt::format("max age {}s, found {}s", want.maxAge.count(), have.maxAge.count()));
  }
  if (want.duplicateWindow != have.duplicateWindow) {
    diff.push_back(fmt::format("duplicate window {}s, found {}s", want.duplicateWindow.count(),
                               have.duplicateWindow.count()));
  }
  return diff;
}

// ---- JetStream ----------------------------------------------------------------------------

// The callback and the count of publishes in flight of one JetStream, reached from libnats's
// threads through the registry below.
struct JetStream::Callbacks {
  explicit Callbacks(AckCallback cb) : onAck(std::move(cb)) {}

  // Runs the callback unless the JetStream has closed; Close waits for a run under way.
  void Run(const PublishResult& r) EXCLUDES(mu) {
    {
      // Checking closed and raising running under one lock means that Close either waits for this
      // run or turns it away. The lock is released before onAck, so callbacks can overlap.
      MutexLock l(mu);
      if (closed) return;
      ++running;
    }
    // Lowered before the callback, so onAck finds its own publish already gone from Pending().
    pending.fetch_sub(1, std::memory_order_relaxed);
    if (onAck) onAck(r);
    MutexLock l(mu);
    if (--running == 0) idle.notify_all();
  }
  // Must not be reached from inside onAck: that run is still counted, so the wait would never end.
  // After it returns no callback is running and none can start.
  void Close() EXCLUDES(mu) {
    MutexLock l(mu);
    closed = true;
    CondWait(idle, mu, [&]() REQUIRES(mu) { return running == 0; });
  }

  // constant after construction
  const AckCallback onAck;

  // Changed by publishing threads and library threads without mu. Relaxed order is enough because
  // the count guards no other data.
  std::atomic<int> pending{0};

  Mutex mu;
  std::condition_variable idle;
  bool closed GUARDED_BY(mu) = false;
  int running GUARDED_BY(mu) = 0;
};

namespace {

// libnats may call a context's acknowledgement handler after the context is destroyed (from a
// delivery or timer thread it does not join), so its closure is a number looked up here, not a
// pointer. Process-wide, like libnats itself.
class Registry {
 public:
  // Never destroyed: a libnats thread may still call in while the process exits.
  static Registry& Get() {
    static Registry* r = new Registry;
    return *r;
  }
  // Numbers start at 1 and are not reused, so a late call carrying a removed number finds nothing
  // instead of a newer JetStream.
  uint64_t Add(std::weak_ptr<JetStream::Callbacks> cb) EXCLUDES(mu_) {
    MutexLock l(mu_);
    const uint64_t id = ++next_;
    entries_.emplace(id, std::move(cb));
    return id;
  }
  void Remove(uint64_t id) EXCLUDES(mu_) {
    MutexLock l(mu_);
    entries_.erase(id);
  }
  // The strong reference keeps the callbacks alive while the caller uses them, even if their
  // JetStream goes away meanwhile. A removed number and an expired entry both give null.
  std::shared_ptr<JetStream::Callbacks> Find(uint64_t id) EXCLUDES(mu_) {
    MutexLock l(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.lock();
  }

 private:
  Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 0;
  std::unordered_map<uint64_t, std::weak_ptr<JetStream::Callbacks>> entries_ GUARDED_BY(mu_);
};

void OnPublishAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  PublishResult r;
  // The id is read back from the header that PublishAsync set, which ties this result to its
  // publish. Without a message or header it stays empty.
  if (const char* id = nullptr;
      msg != nullptr && natsMsgHeader_Get(msg, kMsgIdHeader.data(), &id) == NATS_OK) {
    r.msgId = id;
  }
  if (pa != nullptr) {
    // Set for a duplicate too: the server acknowledges it because the stream already holds a
    // message with that id.
    r.stored = true;
    r.duplicate = pa->Duplicate;
    r.streamSequence = pa->Sequence;
  } else if (pae != nullptr) {
    std::string text = pae->ErrText != nullptr ? pae->ErrText : natsStatus_GetText(pae->Err);
    r.error = Error("publish " + r.msgId + ": " + text, kNatsError, 0, pae->Err == NATS_TIMEOUT);
  } else {
    r.error = Error("publish " + r.msgId + ": no acknowledgement", kNatsError);
  }
  if (auto cb = Registry::Get().Find(reinterpret_cast<uintptr_t>(closure))) cb->Run(r);
  // The handler owns the message and has to free it, whether or not a callback was found.
  natsMsg_Destroy(msg);
}

}  // namespace

JetStream::JetStream(__jsCtx* js, std::shared_ptr<Callbacks> cb, uint64_t registration)
    : js_(js), callbacks_(std::move(cb)), registration_(registration) {}

// The order matters: removing the number stops new lookups, Close waits for callbacks that were
// already found, and only then is the context destroyed.
JetStream::~JetStream() {
  Registry::Get().Remove(registration_);
  callbacks_->Close();
  jsCtx_Destroy(js_);
}

Result<std::unique_ptr<JetStream>> JetStream::Open(Connection& conn, JetStreamOptions opts) {
  auto cb = std::make_shared<Callbacks>(std::move(opts.onAck));
  // Registered before the context exists because the options must carry the number; if creating
  // the context fails, the entry is removed again.
  const uint64_t id = Registry::Get().Add(cb);
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = Millis(opts.apiWait);
  jo.PublishAsync.MaxPending = opts.maxPending;
  jo.PublishAsync.AckHandler = &OnPublishAck;
  jo.PublishAsync.AckHandlerClosure = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  // At the bound a publish fails at once instead of stalling its caller.
  jo.PublishAsync.StallWait = 1;
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, conn.native(), &jo); s != NATS_OK) {
    Registry::Get().Remove(id);
    return Fail(NatsError(s, "jetstream context"));
  }
  auto out = std::unique_ptr<JetStream>(new JetStream(js, std::move(cb), id));
  out->ackWait_ = opts.ackWait;
  return out;
}

// A missing stream comes back as an error with kNotFound, which sets it apart from a request that
// failed.
Result<StreamConfig> JetStream::StreamInfo(const std::string& name) {
  jsStreamInfo* si = nullptr;
  jsErrCode je = static_cast<jsErrCode>(0);
  if (natsStatus s = js_GetStreamInfo(&si, js_, name.c_str(), nullptr, &je); s != NATS_OK) {
    return Fail(NatsError(s, "stream info " + name, je));
  }
  StreamConfig cfg;
  // c points into si, so everything needed is copied out before si is destroyed.
  const jsStreamConfig* c = si->Config;
  cfg.name = c->Name != nullptr ? c->Name : "";
  for (int i = 0; i < c->SubjectsLen; ++i) cfg.subjects.emplace_back(c->Subjects[i]);
  cfg.replicas = static_cast<int>(c->Replicas);
  // The library counts in nanoseconds and the cast drops any fraction of a second: 1'500'000'000
  // becomes 1s.
  cfg.maxAge =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(c->MaxAge));
  cfg.duplicateWindow =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(c->Duplicates));
  jsStreamInfo_Destroy(si);
  return cfg;
}

Result<std::optional<StoredMessage>> JetStream::LastMessage(const std::string& stream,
                                                            const std::string& subject) {
  natsMsg* m = nullptr;
  jsErrCode je = static_cast<jsErrCode>(0);
  if (natsStatus s = js_GetLastMsg(&m, js_, stream.c_str(), subject.c_str(), nullptr, &je);
      s != NATS_OK) {
    Error err = NatsError(s, "last message of " + subject, je);
    // A subject without messages is a normal answer and gives an empty optional, while a missing
    // stream stays an error.
    if (je == JSNoMessageFoundErr) return std::optional<StoredMessage>();
    return Fail(std::move(err));
  }
  StoredMessage out;
  out.subject = natsMsg_GetSubject(m) != nullptr ? natsMsg_GetSubject(m) : "";
  // The length is passed along because a payload may contain zero bytes.
  out.data.assign(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m)));
  out.timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(natsMsg_GetTime(m))));
  natsMsg_Destroy(m);
  return std::optional<StoredMessage>(std::move(out));
}

Status JetStream::AddStream(const StreamConfig& cfg) {
  jsStreamConfig sc;
  jsStreamConfig_Init(&sc);
  std::vector<const char*> subjects;
  // These pointers borrow from cfg, and sc borrows the array, so both must stay unchanged until
  // js_AddStream returns.
  for (const auto& s : cfg.subjects) subjects.push_back(s.c_str());
  sc.Name = cfg.name.c_str();
  sc.Subjects = subjects.data();
  sc.SubjectsLen = static_cast<int>(subjects.size());
  sc.Replicas = cfg.replicas;
  sc.MaxAge = Nanos(cfg.maxAge);
  sc.Duplicates = Nanos(cfg.duplicateWindow);
  // Storage is fixed here and is not among the settings StreamDifferences compares.
  sc.Storage = js_FileStorage;
  jsStreamInfo* si = nullptr;
  jsErrCode je = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&si, js_, &sc, nullptr, &je);
  // The returned info is not needed; freeing it before looking at the status covers success and
  // failure alike.
  jsStreamInfo_Destroy(si);
  if (s != NATS_OK) return Fail(NatsError(s, "add stream " + cfg.name, je));
  return Ok();
}

// Ok means only that the library took the message. Whether the stream stored it is reported later
// through onAck.
Status JetStream::PublishAsync(const std::string& subject, std::string_view data,
                               const std::string& msgId) {
  natsMsg* m = nullptr;
  natsStatus s =
      natsMsg_Create(&m, subject.c_str(), nullptr, data.data(), static_cast<int>(data.size()));
  // The server drops a repeat of this id within the stream's duplicate window, which makes it
  // possible to publish the same message again after an unclear outcome.
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kMsgIdHeader.data(), msgId.c_str());
  if (s != NATS_OK) {
    natsMsg_Destroy(m);
    return Fail(NatsError(s, "publish " + msgId));
  }
  jsPubOptions po;
  jsPubOptions_Init(&po);
  po.MaxWait = Millis(ackWait_);
  // Counted before the hand-over, because the acknowledgement can arrive on another thread before
  // js_PublishMsgAsync returns; counting afterwards could let the number fall below zero.
  callbacks_->pending.fetch_add(1, std::memory_order_relaxed);
  s = js_PublishMsgAsync(js_, &m, &po);
  natsMsg_Destroy(m);  // null once the library took it
  if (s == NATS_OK) return Ok();
  callbacks_->pending.fetch_sub(1, std::memory_order_relaxed);
  // The library reports the stall at its bound as a time-out.
  if (s == NATS_TIMEOUT) {
    nats_GetLastError(nullptr);
    // Pending() is read after this publish was taken off the count, so the text speaks of the
    // others. The separate code lets a caller tell a full window from other failures.
    return Fail(Error(
        fmt::format("publish {}: {} publishes await their acknowledgements", msgId, Pending()),
        kPendingFull));
  }
  return Fail(NatsError(s, "publish " + msgId));
}

int JetStream::Pending() const { return callbacks_->pending.load(std::memory_order_relaxed); }

Status JetStream::WaitPending(std::chrono::milliseconds timeout) {
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // Raised to at least 1 ms, since a MaxWait of zero sets no limit and the call could then wait
  // indefinitely.
  po.MaxWait = std::max<int64_t>(1, Millis(timeout));
  return Check(js_PublishAsyncComplete(js_, &po), "wait for publish acknowledgements");
}

// ---- consumer -----------------------------------------------------------------------------

Message::~Message() { natsMsg_Destroy(msg_); }

// The view points into the library's message and lasts only as long as this Message; the same
// holds for data and msgId.
std::string_view Message::subject() const { return natsMsg_GetSubject(msg_); }

std::string_view Message::data() const {
  return {natsMsg_GetData(msg_), static_cast<size_t>(natsMsg_GetDataLength(msg_))};
}

// An empty view stands for a message that has no id header.
std::string_view Message::msgId() const {
  const char* v = nullptr;
  if (natsMsgHeader_Get(msg_, kMsgIdHeader.data(), &v) != NATS_OK || v == nullptr) return {};
  return v;
}

Result<MessageMeta> Message::Meta() const {
  jsMsgMetaData* m = nullptr;
  if (natsStatus s = natsMsg_GetMetaData(&m, msg_); s != NATS_OK) {
    return Fail(NatsError(s, "message metadata"));
  }
  MessageMeta out;
  // The stream sequence is the message's place in the stream and the consumer sequence counts
  // deliveries, so a redelivered message keeps the first and gets a new second.
  out.streamSequence = m->Sequence.Stream;
  out.consumerSequence = m->Sequence.Consumer;
  out.delivered = m->NumDelivered;
  out.pending = m->NumPending;
  out.timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(m->Timestamp)));
  jsMsgMetaData_Destroy(m);
  return out;
}

// Does not wait for the server to confirm, so Ok is no proof that the message will not be
// delivered again.
Status Message::Ack() { return Check(natsMsg_Ack(msg_, nullptr), "ack"); }

PullConsumer::~PullConsumer() {
  // Bound to a consumer this layer made durable: destroying the subscription leaves it on the
  // server.
  natsSubscription_Destroy(sub_);
}

Result<std::unique_ptr<PullConsumer>> PullConsumer::Open(JetStream& js,
                                                         const ConsumerOptions& opts) {
  if (opts.filterSubject.empty()) return Fail(Error("pull consumer: no subject"));
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = Millis(opts.apiWait);
  jsErrCode je = static_cast<jsErrCode>(0);
  jsConsumerInfo* ci = nullptr;
  natsStatus s =
      js_GetConsumerInfo(&ci, js.native(), opts.stream.c_str(), opts.durable.c_str(), &jo, &je);
  // Only a consumer that does not exist is created. One that does is used as it stands, without
  // comparing its settings with opts.
  if (s == NATS_NOT_FOUND || je == JSConsumerNotFoundErr) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = opts.durable.c_str();
    // Each message needs its own acknowledgement, and one left without it past AckWait is
    // delivered again. js_DeliverAll starts the new consumer at the oldest message the stream
    // holds.
    cc.AckPolicy = js_AckExplicit;
    cc.DeliverPolicy = js_DeliverAll;
    cc.AckWait = Nanos(opts.ackWait);
    cc.FilterSubject = opts.filterSubject.c_str();
    // Cleared so that the lookup's not-found code cannot turn up in an error from the creation.
    je = static_cast<jsErrCode>(0);
    s = js_AddConsumer(&ci, js.native(), opts.stream.c_str(), &cc, &jo, &je);
  }
  jsConsumerInfo_Destroy(ci);
  if (s != NATS_OK) return Fail(NatsError(s, "consumer " + opts.durable, je));

  jsSubOptions so;
  jsSubOptions_Init(&so);
  // Naming both stream and consumer binds the subscription to the consumer found or made above.
  so.Stream = opts.stream.c_str();
  so.Consumer = opts.durable.c_str();
  natsSubscription* sub = nullptr;
  je = static_cast<jsErrCode>(0);
  s = js_PullSubscribe(&sub, js.native(), opts.filterSubject.c_str(), opts.durable.c_str(), &jo,
                       &so, &je);
  if (s != NATS_OK) return Fail(NatsError(s, "pull subscribe " + opts.durable, je));
  return std::unique_ptr<PullConsumer>(new PullConsumer(sub));
}

// batch is an upper bound and fewer messages may come back. A timeout with nothing received is an
// empty vector, not an error.
Result<std::vector<Message>> PullConsumer::Fetch(int batch, std::chrono::milliseconds timeout) {
  natsMsgList list{};
  jsErrCode je = static_cast<jsErrCode>(0);
  natsStatus s =
      natsSubscription_Fetch(&list, sub_, batch, std::max<int64_t>(1, Millis(timeout)), &je);
  std::vector<Message> out;
  if (s == NATS_TIMEOUT && list.Count == 0) return out;
  if (s != NATS_OK) {
    natsMsgList_Destroy(&list);
    return Fail(NatsError(s, "fetch", je));
  }
  out.reserve(list.Count);
  for (int i = 0; i < list.Count; ++i) {
    out.emplace_back(list.Msgs[i]);
    // The Message now owns this handle; clearing the slot keeps natsMsgList_Destroy from freeing
    // it a second time.
    list.Msgs[i] = nullptr;
  }
  natsMsgList_Destroy(&list);
  return out;
}

}  // namespace qv::nats
