/*
 * Exercises the connection, the JetStream context and the pull consumer against clusters that
 * NatsCluster starts, through restarts, the loss of one node and a total outage. The fixture opens
 * the connection, then the JetStream on it, then a consumer when a test asks for one, and takes
 * them down in the reverse order. Publish outcomes arrive on a libnats thread and are gathered in
 * an Acks object, on which the test thread waits. The last test stands apart from the fixture: it
 * starts a one-node cluster with accounts and checks what one server's user may do.
 */
#include "platform/nats/nats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "tests/support/nats_cluster.h"
#include "tests/support/needs.h"

namespace qv::nats {
namespace {

using namespace std::chrono_literals;
using testsupport::NatsCluster;

// Three replicas put a copy on each node of the fixture's cluster, so a majority of two is left
// when one node is lost. One test compares this value with what the server reports, so each field
// set here has to come back unchanged.
const StreamConfig kStream{"TEST", {"t.>"}, 3, 3600s, 120s};

// The outcomes the acknowledgement callback saw, by message id.
class Acks {
 public:
  // The callback holds a bare pointer to this object, so an Acks must outlive the JetStream it is
  // given to.
  AckCallback Callback() {
    return [this](const PublishResult& r) {
      std::lock_guard l(mu_);
      threads_.insert(std::this_thread::get_id());
      results_[r.msgId].push_back(r);
      cv_.notify_all();
    };
  }
  // Waits until `n` outcomes in all have come; false after `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    // The predicate counts what has been gathered since the last Clear, so outcomes that came
    // before the call count too.
    return cv_.wait_for(l, limit, [&] { return CountLocked() >= n; });
  }
  // Returns a copy, so a test can walk the outcomes while the callback goes on adding more.
  std::map<std::string, std::vector<PublishResult>> Results() {
    std::lock_guard l(mu_);
    return results_;
  }
  // Forgets the outcomes but keeps the thread ids. A late outcome of an earlier publish can still
  // arrive afterwards and then counts towards the next WaitFor.
  void Clear() {
    std::lock_guard l(mu_);
    results_.clear();
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard l(mu_);
    return threads_;
  }

 private:
  // The caller holds mu_. Outcomes are counted, not ids: a1 and a2 with two each and a3 and a4
  // with one each make 6.
  size_t CountLocked() const {
    size_t n = 0;
    for (const auto& [id, rs] : results_) n += rs.size();
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<PublishResult>> results_;
  std::set<std::thread::id> threads_;
};

class NatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_NEEDS(testsupport::HaveNatsServer(), "nats-server");
    cluster_ = NatsCluster::Start(3);
    ASSERT_NE(cluster_, nullptr);
    Open();
    ASSERT_TRUE(js_->AddStream(kStream));
  }

  // Also used to come back after a restart. Call Close first then: assigning conn_ destroys the
  // old connection, which the old JetStream and consumer still need.
  void Open() {
    ConnectOptions co;
    co.urls = cluster_->Urls();
    co.name = "nats_test";
    co.reconnectDelayMin = 50ms;
    co.reconnectDelayMax = 500ms;
    // Two unanswered intervals mark a server as lost, so a frozen node is noticed after about one
    // second instead of the ten that the default interval gives.
    co.pingInterval = 500ms;
    auto conn = Connection::Connect(co);
    ASSERT_TRUE(conn) << conn.error().message();
    conn_ = std::move(*conn);
    JetStreamOptions jo;
    jo.ackWait = ackWait_;
    jo.maxPending = maxPending_;
    jo.onAck = acks_.Callback();
    auto js = JetStream::Open(*conn_, std::move(jo));
    ASSERT_TRUE(js) << js.error().message();
    js_ = std::move(*js);
  }
  // The consumer rests on the JetStream and that on the connection, so they go in this order.
  void Close() {
    consumer_.reset();
    js_.reset();
    conn_.reset();
  }

  // The server keeps the durable d1, so a later open with the same name resumes its place. The
  // short ack wait lets a test see a redelivery within seconds.
  void OpenConsumer() {
    auto c = PullConsumer::Open(
        *js_, {.stream = "TEST", .durable = "d1", .filterSubject = "t.>", .ackWait = 2s});
    ASSERT_TRUE(c) << c.error().message();
    consumer_ = std::move(*c);
  }

  // Publishes `id` again (same id, so the stream keeps one) until it is stored: how an outbox
  // gets a message through a fault.
  void PublishUntilStored(const std::string& id) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      acks_.Clear();
      // The wait is two seconds longer than the ack wait, so a publish that gets no answer
      // normally ends as a reported time-out before the next attempt starts.
      if (js_->PublishAsync("t.a", "body-" + id, id) && acks_.WaitFor(1, ackWait_ + 2s)) {
        auto rs = acks_.Results()[id];
        // A duplicate counts as stored too: an earlier attempt may have reached the stream while
        // its acknowledgement was lost.
        if (!rs.empty() && rs.back().stored) return;
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "not stored: " << id << "\n" << cluster_->LogTail(0);
  }

  // The message ids a fetch loop gets (and acknowledges) until `want` came or `limit` passed.
  std::vector<std::string> FetchIds(size_t want, std::chrono::seconds limit = 30s) {
    std::vector<std::string> ids;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (ids.size() < want && std::chrono::steady_clock::now() < give_up) {
      // Asks only for what is still missing, so no message beyond `want` is taken and left to be
      // redelivered.
      auto batch = consumer_->Fetch(static_cast<int>(want - ids.size()), 500ms);
      // An error is expected while the client fails over; the loop tries again until the time
      // limit.
      if (!batch) continue;
      for (auto& m : *batch) {
        ids.emplace_back(m.msgId());
        EXPECT_TRUE(m.Ack());
      }
    }
    return ids;
  }

  // Members rather than constants, so that a derived fixture can change them in its constructor,
  // which runs before SetUp calls Open.
  std::chrono::milliseconds ackWait_ = 3000ms;
  int maxPending_ = 1000;
  // Destruction runs from the last member up: consumer, JetStream, connection, then the Acks their
  // callback writes to, and the cluster last. Keep this order.
  std::unique_ptr<NatsCluster> cluster_;
  Acks acks_;
  std::unique_ptr<Connection> conn_;
  std::unique_ptr<JetStream> js_;
  std::unique_ptr<PullConsumer> consumer_;
};

TEST_F(NatsTest, StreamSettingsAreReadBackAndCompared) {
  EXPECT_EQ(conn_->Status(), ConnectionStatus::kConnected);
  // URLs are tried in order, so the client starts on node 0. The node loss test relies on that
  // when it takes node 0 away.
  EXPECT_EQ(conn_->ConnectedUrl(), cluster_->Url(0));
  auto info = js_->StreamInfo("TEST");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, kStream);
  EXPECT_TRUE(StreamDifferences(kStream, *info).empty());

  StreamConfig other = kStream;
  other.replicas = 1;
  other.duplicateWindow = 60s;
  EXPECT_EQ(StreamDifferences(other, *info),
            (std::vector<std::string>{"replicas 1, found 3", "duplicate window 60s, found 120s"}));

  auto missing = js_->StreamInfo("NOPE");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasKind(missing.error(), kNotFound)) << missing.error().message();
}

TEST_F(NatsTest, DuplicateIdsInsideTheWindowAreStoredOnce) {
  // Six publishes of four ids: a1 and a2 come twice, so six outcomes are awaited but only four
  // messages stored.
  const std::vector<std::string> ids = {"a1", "a2", "a1", "a3", "a2", "a4"};
  for (const auto& id : ids) ASSERT_TRUE(js_->PublishAsync("t.x", "body-" + id, id));
  ASSERT_TRUE(acks_.WaitFor(ids.size(), 10s));
  EXPECT_EQ(js_->Pending(), 0);
  EXPECT_EQ(acks_.Threads().count(std::this_thread::get_id()), 0u) << "never the publisher's";
  auto results = acks_.Results();
  ASSERT_EQ(results.size(), 4u);
  for (const auto& [id, rs] : results) {
    for (size_t k = 0; k < rs.size(); ++k) {
      EXPECT_TRUE(rs[k].stored) << id;
      // Only the first outcome of an id may be a fresh store; a second one must be flagged as a
      // duplicate.
      EXPECT_EQ(rs[k].duplicate, k > 0) << id;
    }
  }

  auto last = js_->LastMessage("TEST", "t.x");
  // Two layers are checked: the request succeeded, and the stream holds a message on that subject.
  // The subject t.y below succeeds with an empty optional.
  ASSERT_TRUE(last && *last) << (last ? "none" : last.error().message());
  EXPECT_EQ((*last)->data, "body-a4");
  EXPECT_LT(std::chrono::system_clock::now() - (*last)->timestamp, 60s);
  auto none = js_->LastMessage("TEST", "t.y");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  OpenConsumer();
  auto batch = consumer_->Fetch(10, 2s);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 4u);
  const std::vector<std::string> want = {"a1", "a2", "a3", "a4"};
  for (size_t k = 0; k < batch->size(); ++k) {
    Message& m = (*batch)[k];
    EXPECT_EQ(m.msgId(), want[k]);
    EXPECT_EQ(m.subject(), "t.x");
    EXPECT_EQ(m.data(), "body-" + want[k]);
    auto meta = m.Meta();
    ASSERT_TRUE(meta) << meta.error().message();
    // A dropped duplicate takes no sequence number: a3 is published fourth but stored as number 3.
    EXPECT_EQ(meta->streamSequence, k + 1);
    // Counts down 3, 2, 1, 0 over the four messages, since each one reports how many were still
    // undelivered after it.
    EXPECT_EQ(meta->pending, batch->size() - k - 1);
    EXPECT_LT(std::chrono::system_clock::now() - meta->timestamp, 60s);
    EXPECT_TRUE(m.Ack());
  }
  auto rest = consumer_->Fetch(10, 300ms);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

TEST_F(NatsTest, DurableConsumerResumesAfterTheClusterRestarts) {
  for (int k = 0; k < 5; ++k) PublishUntilStored("m" + std::to_string(k));
  OpenConsumer();
  EXPECT_EQ(FetchIds(2), (std::vector<std::string>{"m0", "m1"}));
  // A message fetched and not acknowledged is delivered again.
  {
    auto batch = consumer_->Fetch(1, 2s);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->size(), 1u);
    EXPECT_EQ((*batch)[0].msgId(), "m2");
  }
  // The client goes away before the cluster does, so the new one can find its place only through
  // what the servers kept for d1.
  Close();
  cluster_->StopAll();
  ASSERT_TRUE(cluster_->RestartAll());
  ASSERT_TRUE(cluster_->WaitReady());
  Open();
  // The consumer may need a moment to have its leader again.
  for (int attempt = 0; attempt < 50 && consumer_ == nullptr; ++attempt) {
    auto c = PullConsumer::Open(
        *js_, {.stream = "TEST", .durable = "d1", .filterSubject = "t.>", .ackWait = 2s});
    if (c)
      consumer_ = std::move(*c);
    else
      std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(consumer_, nullptr);
  // The one left unacknowledged comes again after its ack wait, in no fixed place.
  auto ids = FetchIds(3);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m3", "m4"}));
}

enum class Loss { kKilled, kFrozen };

class NatsNodeLossTest : public NatsTest, public ::testing::WithParamInterface<Loss> {};

// Publishes go one at a time, each stored before the next is sent, so stream order is known and
// the fetched ids can be compared in exact order. An attempt repeated during the failover uses the
// same id and leaves no second copy.
TEST_P(NatsNodeLossTest, OneNodeLostChangesNothing) {
  OpenConsumer();
  PublishUntilStored("before");
  // Node 0 is the one the client is connected to: it has to fail over too.
  if (GetParam() == Loss::kKilled)
    cluster_->Kill(0);
  else
    cluster_->Freeze(0);
  for (int k = 0; k < 10; ++k) PublishUntilStored("after" + std::to_string(k));
  std::vector<std::string> want = {"before"};
  for (int k = 0; k < 10; ++k) want.push_back("after" + std::to_string(k));
  EXPECT_EQ(FetchIds(want.size(), 60s), want);
  EXPECT_EQ(conn_->Status(), ConnectionStatus::kConnected);
  EXPECT_NE(conn_->ConnectedUrl(), cluster_->Url(0));
  cluster_->Thaw(0);
}

INSTANTIATE_TEST_SUITE_P(Loss, NatsNodeLossTest, ::testing::Values(Loss::kKilled, Loss::kFrozen),
                         [](const auto& info) {
                           return info.param == Loss::kKilled ? "Killed" : "Frozen";
                         });

class NatsDownTest : public NatsTest {
 protected:
  // A bound of four is reached with a handful of publishes, and a one-second ack wait makes their
  // time-outs come soon.
  NatsDownTest() {
    ackWait_ = 1000ms;
    maxPending_ = 4;
  }
};

TEST_F(NatsDownTest, WithEveryNodeDownNothingBlocksBeyondItsTimeout) {
  OpenConsumer();
  cluster_->StopAll();
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < 4; ++k) {
    // Accepted although no server is up: the client keeps publishes in its reconnect buffer, and
    // each holds one of the four places until it has an outcome.
    auto st = js_->PublishAsync("t.a", "x", "down" + std::to_string(k));
    EXPECT_TRUE(st) << st.error().message();
  }
  // At the bound the next publish is refused at once, with a status that says so.
  auto full = js_->PublishAsync("t.a", "x", "down4");
  ASSERT_FALSE(full);
  EXPECT_TRUE(HasKind(full.error(), kPendingFull)) << full.error().message();
  // The limit equals the ack wait, so the refusal cannot have come from waiting for an earlier
  // publish to time out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);

  // Each publish in flight ends as a time-out.
  ASSERT_TRUE(acks_.WaitFor(4, 10s));
  for (const auto& [id, rs] : acks_.Results()) {
    ASSERT_EQ(rs.size(), 1u) << id;
    EXPECT_FALSE(rs[0].stored) << id;
    ASSERT_TRUE(rs[0].error) << id;
    EXPECT_TRUE(IsTimeout(*rs[0].error)) << rs[0].error->message();
  }
  EXPECT_EQ(js_->Pending(), 0);
  EXPECT_NE(conn_->Status(), ConnectionStatus::kConnected);
  EXPECT_EQ(conn_->ConnectedUrl(), "");

  const auto f0 = std::chrono::steady_clock::now();
  auto fetched = consumer_->Fetch(10, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - f0, 5s);
  // An error and an empty list are both acceptable here; what matters is that the call came back
  // in time.
  if (fetched) {
    EXPECT_TRUE(fetched->empty());
  }

  // Back: the same client publishes and reads again, with no reconnect of its own.
  ASSERT_TRUE(cluster_->RestartAll());
  ASSERT_TRUE(cluster_->WaitReady());
  PublishUntilStored("back");
  EXPECT_EQ(FetchIds(1, 60s), (std::vector<std::string>{"back"}));
}

}  // namespace
}  // namespace qv::nats

namespace qv::nats {
namespace {

// The least-privilege accounts: each server's user publishes only under its own id and reads
// only through its own durable consumer.
TEST(NatsAccountsTest, EachServerPublishesOnlyUnderItsOwnId) {
  QV_NEEDS(testsupport::HaveNatsServer(), "nats-server");
  auto cluster = NatsCluster::Start({.nodes = 1, .servers = {"web-01", "web-02"}});
  ASSERT_NE(cluster, nullptr);
  // Opens a client for one account. The pair holds the connection first and the JetStream second,
  // and members are destroyed in reverse, so the JetStream goes before its connection.
  auto connect = [&](const std::string& user, Acks& acks) {
    ConnectOptions co;
    co.urls = cluster->Urls();
    co.userPassword = UserPassword{user, Secret(NatsCluster::Password(user))};
    auto conn = Connection::Connect(co);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    auto js = JetStream::Open(**conn, {.ackWait = 1000ms, .onAck = acks.Callback()});
    EXPECT_TRUE(js);
    return std::make_pair(std::move(*conn), std::move(*js));
  };
  Acks adminAcks, acks;
  auto [adminConn, admin] = connect("admin", adminAcks);
  ASSERT_TRUE(admin->AddStream({"QV_FLEET", {"qvfleet.>"}, 1, 3600s, 120s}));

  auto [conn, js] = connect("web-01", acks);
  ASSERT_TRUE(js->StreamInfo("QV_FLEET"));
  EXPECT_FALSE(js->AddStream({"OTHER", {"other.>"}, 1, 3600s, 120s}));
  ASSERT_TRUE(js->PublishAsync("qvfleet.web-01.attempt", "own", "own"));
  // Sending succeeds locally even for another server's subject; the refusal shows only in the
  // outcome, which arrives without `stored` set.
  ASSERT_TRUE(js->PublishAsync("qvfleet.web-02.attempt", "forged", "forged"));
  ASSERT_TRUE(acks.WaitFor(2, 10s));
  auto results = acks.Results();
  EXPECT_TRUE(results["own"].at(0).stored);
  EXPECT_FALSE(results["forged"].at(0).stored);

  auto own = PullConsumer::Open(
      *js,
      {.stream = "QV_FLEET", .durable = "web-01", .filterSubject = "qvfleet.>", .apiWait = 2000ms});
  ASSERT_TRUE(own) << own.error().message();
  auto batch = (*own)->Fetch(10, 2s);
  ASSERT_TRUE(batch) << batch.error().message();
  // The filter covers the whole fleet, so a single message also proves that the forged one never
  // entered the stream.
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].data(), "own");
  EXPECT_TRUE((*batch)[0].Ack());
  // The same user may not open the other server's durable. The short API wait bounds the call if
  // the request gets no answer.
  EXPECT_FALSE(PullConsumer::Open(*js, {.stream = "QV_FLEET",
                                        .durable = "web-02",
                                        .filterSubject = "qvfleet.>",
                                        .apiWait = 1000ms}));
}

}  // namespace
}  // namespace qv::nats
