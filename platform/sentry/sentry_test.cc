#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/sentry/client.h"
#include "platform/sentry/dsn.h"
#include "platform/sentry/event.h"
#include "platform/sentry/http_request.h"
#include "platform/sentry/scope.h"
#include "platform/sentry/transport.h"
#include "tests/support/https_test_server.h"
#include "tests/support/ports.h"

namespace qv::sentry {
namespace {

using nlohmann::json;
using std::chrono::system_clock;
using testsupport::BlackHole;
using testsupport::FreePort;
using testsupport::JsonLines;

// Keeps what it is given.
class RecordingTransport final : public Transport {
 public:
  void Configure(const std::optional<Dsn>& dsn) override { dsn_ = dsn; }
  Status SendEvent(const Event& event) override {
    events.push_back(event);
    return Ok();
  }
  bool Flush(std::chrono::milliseconds) override { return true; }

  std::optional<Dsn> dsn_;
  std::vector<Event> events;
};

system_clock::time_point At(int64_t unixMicros) {
  return system_clock::time_point(std::chrono::microseconds(unixMicros));
}

TEST(DsnTest, ParsesEndpointAndKey) {
  struct Case {
    std::string dsn, envelopeUrl, publicText, key;
    int port;
  };
  const Case cases[] = {
      {"https://0123abcd@errors.example.net/42", "https://errors.example.net/api/42/envelope/",
       "https://0123abcd@errors.example.net/42", "0123abcd", 443},
      {"https://key:secret@errors.example.net:9443/prefix/sub/7",
       "https://errors.example.net:9443/prefix/sub/api/7/envelope/",
       "https://key@errors.example.net:9443/prefix/sub/7", "key", 9443},
      {"HTTP://k@127.0.0.1/3/", "http://127.0.0.1/api/3/envelope/", "http://k@127.0.0.1/3", "k",
       80},
      {"https://k@[::1]:8443/5?x=1", "https://[::1]:8443/api/5/envelope/", "https://k@[::1]:8443/5",
       "k", 8443},
  };
  for (const Case& c : cases) {
    Result<Dsn> dsn = Dsn::Parse(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << c.dsn << ": " << dsn.error().message();
    EXPECT_EQ(dsn->EnvelopeUrl(), c.envelopeUrl) << c.dsn;
    EXPECT_EQ(dsn->PublicText(), c.publicText) << c.dsn;
    EXPECT_EQ(dsn->publicKey(), c.key) << c.dsn;
    EXPECT_EQ(dsn->port(), c.port) << c.dsn;
  }
}

TEST(DsnTest, RejectsMalformed) {
  struct Case {
    std::string dsn, error;
  };
  const Case cases[] = {
      {"errors.example.net/42", "invalid DSN: missing scheme"},
      {"ftp://k@errors.example.net/42", "invalid DSN: invalid scheme"},
      {"https://errors.example.net/42", "invalid DSN: empty username"},
      {"https://:secret@errors.example.net/42", "invalid DSN: empty username"},
      {"https://k@/42", "invalid DSN: empty host"},
      {"https://k@[[v]:9000/42", "invalid DSN: invalid host"},
      {"https://k@a]b/42", "invalid DSN: invalid host"},
      {"https://k@host:0/42", "invalid DSN: invalid port"},
      {"https://k@host:99999/42", "invalid DSN: invalid port"},
      {"https://k@host:12a/42", "invalid DSN: invalid port"},
      {"https://k@host", "invalid DSN: empty project id"},
      {"https://k@host/", "invalid DSN: empty project id"},
  };
  for (const Case& c : cases) {
    Result<Dsn> dsn = Dsn::Parse(c.dsn);
    ASSERT_FALSE(dsn.has_value()) << c.dsn;
    EXPECT_EQ(dsn.error().message(), c.error) << c.dsn;
  }
}

TEST(ScopeTest, BreadcrumbTrailKeepsTheLatestWithinTheLimit) {
  Scope scope;
  for (int i = 0; i < 5; ++i) scope.AddBreadcrumb(Breadcrumb{.message = std::to_string(i)}, 3);
  std::vector<std::string> messages;
  for (const Breadcrumb& b : scope.Breadcrumbs()) messages.push_back(b.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"2", "3", "4"}));

  Scope unbounded;
  for (int i = 0; i < 40; ++i) unbounded.AddBreadcrumb(Breadcrumb{}, 0);
  EXPECT_EQ(unbounded.Breadcrumbs().size(), size_t{Scope::kDefaultMaxBreadcrumbs});
}

TEST(ScopeTest, CloneIsIndependent) {
  Scope scope;
  scope.SetTag("a", "1");
  scope.AddBreadcrumb(Breadcrumb{.message = "old"}, 30);
  std::unique_ptr<Scope> clone = scope.Clone();
  clone->SetTag("b", "2");
  clone->AddBreadcrumb(Breadcrumb{.message = "only in clone"}, 30);
  scope.SetUser(User{.id = "later"});

  EXPECT_EQ(scope.Tags(), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(scope.Breadcrumbs().size(), 1u);
  EXPECT_EQ(clone->Tags(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(clone->Breadcrumbs().size(), 2u);
  EXPECT_EQ(clone->GetUser(), User{});
}

TEST(ScopeTest, ApplyToEventKeepsWhatTheEventSets) {
  Scope scope;
  scope.SetTag("name", "daemon");
  scope.SetTag("shared", "from scope");
  scope.SetUser(User{.id = "server-1"});
  scope.AddBreadcrumb(Breadcrumb{.message = "scope crumb"}, 30);

  Event own;
  own.tags = {{"shared", "from event"}};
  own.user = User{.id = "event user"};
  own.breadcrumbs = {Breadcrumb{.message = "event crumb"}};
  scope.ApplyToEvent(own);
  EXPECT_EQ(own.tags,
            (std::map<std::string, std::string>{{"name", "daemon"}, {"shared", "from event"}}));
  EXPECT_EQ(own.user.id, "event user");
  ASSERT_EQ(own.breadcrumbs.size(), 2u);
  EXPECT_EQ(own.breadcrumbs[0].message, "event crumb");
  EXPECT_EQ(own.breadcrumbs[1].message, "scope crumb");

  Event bare;
  scope.ApplyToEvent(bare);
  EXPECT_EQ(bare.user.id, "server-1");
}

TEST(EventTest, JsonUsesTheServiceMemberNames) {
  Event e;
  e.eventId = "0123456789abcdef0123456789abcdef";
  e.timestamp = At(1700000000123456);
  e.level = "error";
  e.platform = "native";
  e.message = "boom";
  e.tags = {{"k", "v"}};
  e.extra = {{"n", 5}};
  e.fingerprint = {"a", "b"};
  e.user = User{.id = "42", .ipAddress = "192.0.2.1"};
  e.request = Request{.url = "https://x/", .method = "POST"};
  e.breadcrumbs = {Breadcrumb{"error", "", "first", "error", At(1700000000000000), nullptr}};
  e.exceptions = {Exception{"SystemError", "inner", "", std::nullopt},
                  Exception{"WrapError", "outer: inner", "",
                            Stacktrace{{Frame{"main", 0x1234, "/bin/x", "", 0, true}}}}};
  e.threads = {Thread{7, true, false, std::nullopt}};
  e.sdk = Sdk{"s", "1"};

  json want = json::parse(R"({
    "event_id": "0123456789abcdef0123456789abcdef",
    "timestamp": "2023-11-14T22:13:20.123456Z",
    "level": "error", "platform": "native", "message": "boom",
    "tags": {"k": "v"}, "extra": {"n": 5}, "fingerprint": ["a", "b"],
    "user": {"id": "42", "ip_address": "192.0.2.1"},
    "request": {"url": "https://x/", "method": "POST"},
    "breadcrumbs": {"values": [{"timestamp": "2023-11-14T22:13:20.000000Z", "type": "error",
                                "level": "error", "message": "first"}]},
    "exception": {"values": [
      {"type": "SystemError", "value": "inner"},
      {"type": "WrapError", "value": "outer: inner", "stacktrace": {"frames": [
        {"function": "main", "instruction_addr": "0x1234", "package": "/bin/x", "in_app": true}]}}]},
    "threads": {"values": [{"id": 7, "current": true, "crashed": false}]},
    "sdk": {"name": "s", "version": "1"}
  })");
  EXPECT_EQ(EventToJson(e), want) << EventToJson(e).dump(2);
}

TEST(EventTest, EnvelopeHasHeaderItemAndPayload) {
  Event e;
  e.eventId = "0123456789abcdef0123456789abcdef";
  e.message = "multi\nline";
  e.sdk = Sdk{"s", "1"};
  std::string envelope =
      BuildEnvelope(e, Dsn::Parse("https://key:secret@h/1").value(), At(1700000000000000));
  std::vector<json> lines = JsonLines(envelope);
  ASSERT_EQ(lines.size(), 3u) << envelope;
  EXPECT_EQ(lines[0], json::parse(R"({"event_id": "0123456789abcdef0123456789abcdef",
      "sent_at": "2023-11-14T22:13:20.000000Z", "dsn": "https://key@h/1",
      "sdk": {"name": "s", "version": "1"}})"));
  EXPECT_EQ(lines[1]["type"], "event");
  std::string payload = EventToJson(e).dump();
  EXPECT_EQ(lines[1]["length"], payload.size());
  EXPECT_EQ(lines[2], EventToJson(e));
  EXPECT_EQ(envelope.back(), '\n');
}

TEST(EventTest, EventIdsAreRandomVersion4Uuids) {
  std::regex uuid4("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::string a = NewEventId(), b = NewEventId();
  EXPECT_TRUE(std::regex_match(a, uuid4)) << a;
  EXPECT_NE(a, b);
}

[[gnu::noinline]] Stacktrace CaptureHere() { return CurrentStacktrace(); }

TEST(EventTest, StacktraceEndsInTheCallingCode) {
  Stacktrace st = CaptureHere();
  ASSERT_GE(st.frames.size(), 2u);
  const Frame& last = st.frames.back();
  EXPECT_TRUE(last.inApp);
  std::array<char, 4096> exe{};
  ASSERT_GT(::readlink("/proc/self/exe", exe.data(), exe.size() - 1), 0);
  EXPECT_EQ(last.package, std::string(exe.data()));
  uintptr_t fn = reinterpret_cast<uintptr_t>(&CaptureHere);
  EXPECT_GE(last.instructionAddr, fn);
  EXPECT_LT(last.instructionAddr, fn + 256);
}

TEST(ClientTest, FillsDefaultsAndAppliesTheScope) {
  auto transport = std::make_shared<RecordingTransport>();
  ClientOptions options;
  options.dsn = "https://k@h/1";
  options.transport = transport;
  options.release = "r1";
  Result<std::shared_ptr<Client>> client = Client::New(options);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  ASSERT_TRUE(transport->dsn_.has_value());
  EXPECT_EQ(transport->dsn_->host(), "h");

  Scope scope;
  scope.SetTag("name", "d");
  Event e;
  e.level = "error";
  Result<std::string> id = (*client)->CaptureEvent(e, &scope);
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(transport->events.size(), 1u);
  const Event& sent = transport->events[0];
  EXPECT_EQ(sent.eventId, *id);
  EXPECT_EQ(sent.eventId.size(), 32u);
  EXPECT_EQ(sent.platform, "native");
  EXPECT_EQ(sent.release, "r1");
  EXPECT_FALSE(sent.serverName.empty());
  EXPECT_EQ(sent.sdk.name, kSdkName);
  EXPECT_NE(sent.timestamp, system_clock::time_point{});
  EXPECT_EQ(sent.tags.at("name"), "d");
}

TEST(ClientTest, RejectsABadDsnAndDropsWithoutOne) {
  ClientOptions bad;
  bad.dsn = "not a dsn";
  EXPECT_FALSE(Client::New(bad).has_value());

  Result<std::shared_ptr<Client>> none = Client::New(ClientOptions{});
  ASSERT_TRUE(none.has_value());
  Result<std::string> id = (*none)->CaptureEvent(Event{}, nullptr);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message(), "no DSN configured");
}

class HttpTransportTest : public testsupport::HttpsServerTest {
 protected:
  std::string Dsn() const {
    return "https://pubkey@127.0.0.1:" + std::to_string(server_->port()) + "/42";
  }

  static Event SampleEvent() {
    Event e;
    e.eventId = NewEventId();
    e.level = "error";
    e.message = "delivered";
    e.sdk = Sdk{std::string(kSdkName), std::string(kSdkVersion)};
    return e;
  }

  Status Send(HttpTransportOptions options, const std::string& dsn) {
    HttpSyncTransport transport(options);
    transport.Configure(Dsn::Parse(dsn).value());
    return transport.SendEvent(SampleEvent());
  }
};

TEST_F(HttpTransportTest, PostsTheEnvelopeWithAuthentication) {
  Event e = SampleEvent();
  HttpSyncTransport transport(HttpTransportOptions{std::chrono::seconds(30), server_->caFile()});
  transport.Configure(Dsn::Parse(Dsn()).value());
  Status sent = transport.SendEvent(e);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();

  std::vector<json> requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const json& r = requests[0];
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["path"], "/api/42/envelope/");
  EXPECT_EQ(r["headers"]["content-type"], "application/x-sentry-envelope");
  EXPECT_EQ(r["headers"]["x-sentry-auth"],
            fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key=pubkey", kSdkName,
                        kSdkVersion));
  std::vector<json> lines = JsonLines(r["body"].get<std::string>());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["event_id"], e.eventId);
  EXPECT_EQ(lines[0]["dsn"], Dsn());
  EXPECT_EQ(lines[2]["message"], "delivered");
}

TEST_F(HttpTransportTest, FailuresAreReported) {
  HttpTransportOptions trusted{std::chrono::seconds(30), server_->caFile()};
  server_->SetResponse(500);
  Status refused = Send(trusted, Dsn());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("refused with status 500"), std::string::npos)
      << refused.error().message();

  // The test CA is not in the system store: the peer must fail verification.
  Status untrusted = Send(HttpTransportOptions{}, Dsn());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().message().find("Post \"https://127.0.0.1:"), std::string::npos)
      << untrusted.error().message();

  Status closed = Send(trusted, "https://pubkey@127.0.0.1:" + std::to_string(FreePort()) + "/42");
  ASSERT_FALSE(closed.has_value());

  // Only the 500 reached the handler; the untrusted connection never got past TLS.
  EXPECT_EQ(server_->Requests().size(), 1u);
}

TEST_F(HttpTransportTest, GetReturnsTheBodyAsSentWhateverTheStatus) {
  HttpRequest get;
  server_->SetResponseFor("/ip", 200, "198.51.100.7\n");
  server_->SetResponseFor("/unavailable", 503);
  get.url = server_->url() + "/ip";
  get.caFile = server_->caFile();
  Result<HttpResponse> ok = DoHttpRequest(get);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "198.51.100.7\n");

  get.url = server_->url() + "/unavailable";
  Result<HttpResponse> unavailable = DoHttpRequest(get);
  ASSERT_TRUE(unavailable.has_value());
  EXPECT_EQ(unavailable->status, 503);
}

// Holds every delivery until the test opens the gate; counts what it was given.
class GatedTransport final : public Transport {
 public:
  void Configure(const std::optional<Dsn>&) override {}
  Status SendEvent(const Event& event) override {
    std::unique_lock lock(mu_);
    started_.push_back(event.message);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || closed_; });
    if (closed_) return Fail(Errorf("closed"));
    delivered_.push_back(event.message);
    return Ok();
  }
  bool Flush(std::chrono::milliseconds) override { return true; }
  void Close(std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool closed_ = false;
  std::vector<std::string> started_, delivered_;
};

Event Named(std::string message) {
  Event e;
  e.message = std::move(message);
  return e;
}

TEST(QueuedTransportTest, SendingNeverWaitsAndAFullQueueDropsTheNewest) {
  auto inner = std::make_shared<GatedTransport>();
  std::mutex mu;
  std::vector<uint64_t> reported;
  QueuedTransport queued(inner, {.capacity = 2, .onDropped = [&](uint64_t total) {
                                   std::lock_guard lock(mu);
                                   reported.push_back(total);
                                 }});
  ASSERT_TRUE(queued.SendEvent(Named("1")).has_value());
  ASSERT_TRUE(inner->WaitStarted(1)) << "the delivery thread took the first";
  struct Want {
    const char* message;
    bool queued;
  };
  for (Want w : {Want{"2", true}, Want{"3", true}, Want{"4", false}, Want{"5", false}}) {
    EXPECT_EQ(queued.SendEvent(Named(w.message)).has_value(), w.queued) << w.message;
  }
  EXPECT_EQ(queued.Dropped(), 2u);
  EXPECT_FALSE(queued.Flush(std::chrono::milliseconds(20))) << "one under way, two queued";

  inner->Open();
  EXPECT_TRUE(queued.Flush(std::chrono::seconds(30)));
  EXPECT_EQ(inner->Delivered(), (std::vector<std::string>{"1", "2", "3"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(reported, (std::vector<uint64_t>{2})) << "one report after the delivery that saw them";
}

TEST(QueuedTransportTest, CloseGivesUpWhatIsLeftAndLaterEventsAreDropped) {
  auto inner = std::make_shared<GatedTransport>();
  QueuedTransportOptions ten;
  ten.capacity = 10;
  QueuedTransport queued(inner, ten);
  ASSERT_TRUE(queued.SendEvent(Named("stuck")).has_value());
  ASSERT_TRUE(inner->WaitStarted(1));
  ASSERT_TRUE(queued.SendEvent(Named("waiting")).has_value());
  queued.Close(std::chrono::milliseconds(20));
  EXPECT_EQ(inner->Delivered(), std::vector<std::string>{});
  EXPECT_EQ(queued.Dropped(), 1u);
  EXPECT_FALSE(queued.SendEvent(Named("late")).has_value());
  queued.Close(std::chrono::milliseconds(20));  // idempotent
}

TEST(QueuedTransportTest, CloseCutsShortADeliveryToAServiceThatNeverAnswers) {
  BlackHole hole;
  auto http =
      std::make_shared<HttpSyncTransport>(HttpTransportOptions{std::chrono::seconds(30), ""});
  auto queued = std::make_shared<QueuedTransport>(http);
  ClientOptions options;
  options.dsn = "https://k@127.0.0.1:" + std::to_string(hole.port()) + "/1";
  options.transport = queued;
  auto client = Client::New(options).value();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->CaptureEvent(Named("e"), nullptr).has_value());
  EXPECT_FALSE(client->Flush(std::chrono::milliseconds(50)));
  client->Close(std::chrono::milliseconds(50));
  // Far below the 30-second delivery time-out: the abort is seen within about a second.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(queued->Dropped(), 2u);
}

}  // namespace
}  // namespace qv::sentry
