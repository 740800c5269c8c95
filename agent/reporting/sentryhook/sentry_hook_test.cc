/*
 * Drives the hook with hand-built log entries and inspects what reaches a recording transport and
 * what stays on the shared scope. The fixture's MakeHook builds a real client around that
 * transport and replaces the fixture's transport and scope on each call, so the checks that follow
 * see only the newest hook. Most tests call Fire directly; two go through a real Logger, to see
 * the written line and to run several threads. Tables of cases cover the decisions, the user
 * sources and the UUID forms.
 */
#include "agent/reporting/sentryhook/sentry_hook.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace qv::agent::sentryhook {
namespace {

using log::Level;
using log::Value;
using nlohmann::json;

// Stands in for the network: it keeps each event as the client delivers it, after the scope has
// been applied, and reports success at once. The vectors have no lock, so concurrent callers must
// be serialized elsewhere.
class RecordingTransport final : public sentry::Transport {
 public:
  void Configure(const std::optional<sentry::Dsn>&) override {}
  Status SendEvent(const sentry::Event& event) override {
    events.push_back(event);
    return Ok();
  }
  bool Flush(std::chrono::milliseconds timeout) override {
    // Only the timeout is recorded, which is enough to check the bound that the hook passes on.
    flushTimeouts.push_back(timeout);
    return true;
  }

  std::vector<sentry::Event> events;
  std::vector<std::chrono::milliseconds> flushTimeouts;
};

// Withholds errors with a given suffix and counts how often it was asked.
class SuffixLimiter final : public ErrorRateLimiter {
 public:
  explicit SuffixLimiter(std::string suffix) : suffix_(std::move(suffix)) {}
  bool IsLimited(const qv::Error& err) override {
    ++asked;
    return err.message().ends_with(suffix_);
  }
  // Atomic because the interface allows calls from any logging thread.
  std::atomic<int> asked{0};

 private:
  std::string suffix_;
};

// The configuration the daemon runs with.
SentryHookConfiguration DaemonConfiguration() {
  // Differs from the defaults in two effective ways: errors leave a breadcrumb of their own, and
  // stack traces are on. The stacktrace level set here equals the default.
  SentryHookConfiguration c;
  c.IncludeErrorBreadcrumb = true;
  c.StacktraceEnable = true;
  c.StacktraceLevel = Level::kError;
  return c;
}

class SentryHookTest : public ::testing::Test {
 protected:
  // Zero for `maxBreadcrumbs` selects the hook's own limit of 30. The scope is kept in the fixture
  // so that tests can read the trail without going through the hook.
  std::shared_ptr<SentryHook> MakeHook(SentryHookConfiguration config, int maxBreadcrumbs = 0) {
    transport_ = std::make_shared<RecordingTransport>();
    sentry::ClientOptions options;
    options.dsn = "https://key@errors.example.net/1";
    options.transport = transport_;
    options.maxBreadcrumbs = maxBreadcrumbs;
    scope_ = std::make_shared<sentry::Scope>();
    auto hook = NewSentryHook(sentry::Client::New(options).value(), scope_, std::move(config));
    // An EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(hook.has_value());
    return *hook;
  }

  static log::Entry At(Level level, std::string message, log::Fields fields = {}) {
    // A fixed time makes entries repeatable and lets a test compare the event's timestamp with the
    // entry's.
    return log::Entry{level, std::chrono::system_clock::from_time_t(1700000000), std::move(message),
                      std::move(fields)};
  }

  // The shared trail as "type:message".
  std::vector<std::string> Crumbs() const {
    // Listed oldest first, so comparisons also check the order in which breadcrumbs were added.
    std::vector<std::string> out;
    for (const auto& b : scope_->Breadcrumbs()) out.push_back(b.type + ":" + b.message);
    return out;
  }

  std::shared_ptr<RecordingTransport> transport_;
  std::shared_ptr<sentry::Scope> scope_;
};

TEST_F(SentryHookTest, DecidesWhatIsSentAndRecorded) {
  // The trailing members have defaults, so a row names only what departs from "no exception, no
  // stack, hook enabled".
  struct Case {
    std::string name;
    Level level;
    log::Fields fields;
    bool wantSent;
    std::vector<std::string> wantCrumbs;
    size_t wantExceptions = 0;
    bool wantStack = false;
    bool disabled = false;
  };
  // `boom` passes the limiter installed for every case; `full` ends in its suffix and is withheld.
  const qv::Error boom("boom");
  const qv::Error full("write: no space left on device");
  // The rows pair the level rule with the fields that override it. An info entry is below the
  // kError report level and is not sent, yet `sentry` set to true sends it; the same field as text
  // changes nothing. Where an event is held back by `sentry` or by the limiter, the breadcrumbs
  // are still expected.
  const Case cases[] = {
      {"info is a breadcrumb only", Level::kInfo, {}, false, {"default:m"}},
      {"warn is a breadcrumb only", Level::kWarn, {}, false, {"default:m"}},
      {"debug is neither", Level::kDebug, {}, false, {}},
      {"error is sent", Level::kError, {}, true, {"default:m"}, 0, true},
      {"error with an error",
       Level::kError,
       {{"error", boom}},
       true,
       {"error:boom", "default:m"},
       1,
       true},
      {"fatal is sent", Level::kFatal, {}, true, {"default:m"}, 0, true},
      {"sentry true sends info", Level::kInfo, {{"sentry", true}}, true, {"default:m"}},
      {"sentry false keeps error back",
       Level::kError,
       {{"sentry", false}, {"error", boom}},
       false,
       {"error:boom", "default:m"}},
      {"sentry as text is ignored", Level::kInfo, {{"sentry", "true"}}, false, {"default:m"}},
      {"breadcrumb false", Level::kError, {{"breadcrumb", false}}, true, {}, 0, true},
      {"breadcrumb true on debug", Level::kDebug, {{"breadcrumb", true}}, false, {"default:m"}},
      {"stacktrace false",
       Level::kError,
       {{"stacktrace", false}, {"error", boom}},
       true,
       {"error:boom", "default:m"},
       1,
       false},
      {"stacktrace true on a sent info",
       Level::kInfo,
       {{"sentry", true}, {"stacktrace", true}},
       true,
       {"default:m"},
       0,
       true},
      {"an error text is no error",
       Level::kError,
       {{"error", "just text"}},
       true,
       {"default:m"},
       0,
       true},
      {"a limiter withholds but keeps crumbs",
       Level::kError,
       {{"error", full}},
       false,
       {"error:write: no space left on device", "default:m"}},
      {"disabled does nothing", Level::kError, {{"error", boom}}, false, {}, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new hook, scope and limiter, so no breadcrumb or event carries over from
    // the row before.
    SentryHookConfiguration config = DaemonConfiguration();
    config.LimitErrors = {std::make_shared<SuffixLimiter>("no space left on device")};
    auto hook = MakeHook(config);
    // Done before Fire, which returns early while disabled: not even a breadcrumb may appear.
    if (c.disabled) hook->SetEnabled(false);
    log::Entry entry = At(c.level, "m", c.fields);
    hook->Fire(entry);

    EXPECT_EQ(Crumbs(), c.wantCrumbs);
    // An ASSERT, because the code below indexes the first event.
    ASSERT_EQ(transport_->events.size(), c.wantSent ? 1u : 0u);
    if (!c.wantSent) continue;
    const sentry::Event& e = transport_->events[0];
    EXPECT_EQ(e.message, "m");
    EXPECT_EQ(e.timestamp, entry.time);
    EXPECT_EQ(e.exceptions.size(), c.wantExceptions);
    // The trace appears as one thread entry, with or without an exception. An error-level entry
    // with no error therefore expects zero exceptions but one thread.
    EXPECT_EQ(e.threads.size(), c.wantStack ? 1u : 0u);
    // The key is reserved whatever its type, so the row with a plain text under `error` must not
    // leak it into extra data either.
    EXPECT_EQ(e.extra.count("error"), 0u);
    // Its own breadcrumbs come later; only the error crumb of the event itself is attached.
    std::vector<std::string> attached;
    for (const auto& b : e.breadcrumbs) attached.push_back(b.type + ":" + b.message);
    // Every sent row that has an exception uses `boom`, which is why one fixed breadcrumb is
    // enough here.
    EXPECT_EQ(attached, c.wantExceptions > 0 ? std::vector<std::string>{"error:boom"}
                                             : std::vector<std::string>{});
  }
}

// Follows the trail over three entries. The first event carries "started" plus the breadcrumb of
// its own error, "disk", but not its own message "failed". The second event shows all three,
// because the shared scope received "disk" and "failed" once the first event had gone out.
TEST_F(SentryHookTest, EarlierEntriesBecomeTheBreadcrumbsOfLaterEvents) {
  auto hook = MakeHook(DaemonConfiguration());
  log::Entry info = At(Level::kInfo, "started");
  hook->Fire(info);
  // This entry adds two breadcrumbs to the shared scope, one for the error and one for the
  // message.
  log::Entry err = At(Level::kError, "failed", {{"error", qv::Error("disk")}});
  hook->Fire(err);
  log::Entry again = At(Level::kError, "failed again");
  hook->Fire(again);

  ASSERT_EQ(transport_->events.size(), 2u);
  // Uses the breadcrumb's level where Crumbs uses its type, so message breadcrumbs show the
  // service's level name instead of "default".
  auto messages = [](const sentry::Event& e) {
    std::vector<std::string> out;
    for (const auto& b : e.breadcrumbs) out.push_back(b.level + ":" + b.message);
    return out;
  };
  EXPECT_EQ(messages(transport_->events[0]),
            (std::vector<std::string>{"info:started", "error:disk"}));
  // "disk" appears once: the copy added for the first event went to a clone of the scope, not to
  // the shared trail.
  EXPECT_EQ(messages(transport_->events[1]),
            (std::vector<std::string>{"info:started", "error:disk", "error:failed"}));
  EXPECT_EQ(transport_->events[1].level, "error");
}

TEST_F(SentryHookTest, BreadcrumbLimitFollowsTheClientOption) {
  auto hook = MakeHook(DaemonConfiguration(), /*maxBreadcrumbs=*/2);
  // With room for two, adding "c" pushes out "a", the oldest.
  for (std::string m : {"a", "b", "c"}) {
    log::Entry e = At(Level::kInfo, m);
    hook->Fire(e);
  }
  EXPECT_EQ(Crumbs(), (std::vector<std::string>{"default:b", "default:c"}));

  // Replaces the fixture's scope, so the trail starts empty again. The option is left at zero
  // here, so the hook applies its limit of 30.
  auto unlimited = MakeHook(DaemonConfiguration());
  for (int i = 0; i < 35; ++i) {
    log::Entry e = At(Level::kInfo, std::to_string(i));
    unlimited->Fire(e);
  }
  EXPECT_EQ(Crumbs().size(), 30u);
  // Of the messages 0 to 34, the five oldest, 0 to 4, have been dropped.
  EXPECT_EQ(Crumbs().front(), "default:5");
}

TEST_F(SentryHookTest, LimitersAreAskedInOrderUntilOneWithholds) {
  auto first = std::make_shared<SuffixLimiter>("device");
  auto second = std::make_shared<SuffixLimiter>("permitted");
  SentryHookConfiguration config = DaemonConfiguration();
  // The order in this vector is the order of asking.
  config.LimitErrors = {first, second};
  auto hook = MakeHook(config);

  // Matches the first limiter, so the second must not be asked at all.
  log::Entry full = At(Level::kError, "m", {{"error", qv::Error("no space left on device")}});
  hook->Fire(full);
  EXPECT_EQ(first->asked, 1);
  EXPECT_EQ(second->asked, 0);
  // The first limiter lets this pass, and the second withholds it.
  log::Entry perm = At(Level::kError, "m", {{"error", qv::Error("operation not permitted")}});
  hook->Fire(perm);
  EXPECT_EQ(second->asked, 1);
  log::Entry other = At(Level::kError, "m", {{"error", qv::Error("other")}});
  hook->Fire(other);
  // Without an error there is nothing to judge: the entry is sent and neither count moves.
  log::Entry noError = At(Level::kError, "m");
  hook->Fire(noError);
  // The first limiter saw all three errors, the second only the two that the first let through.
  EXPECT_EQ(first->asked, 3);
  EXPECT_EQ(second->asked, 2);
  // The entry with "other" and the one without an error.
  EXPECT_EQ(transport_->events.size(), 2u);
}

// An error chain of `depth` errors: "e0" innermost, each wrapped with kind K<i>.
qv::Error Chain(int depth) {
  qv::Error err("e0", "K0");
  for (int i = 1; i < depth; ++i) {
    // Each step puts its own name before the message so far and keeps the previous error as the
    // cause: Chain(3) reads "e2: e1: e0" and has kind K2.
    err = qv::Error(fmt::format("e{}: {}", i, err.message()), fmt::format("K{}", i)).WithCause(err);
  }
  return err;
}

TEST_F(SentryHookTest, ExceptionsFollowTheCauseChainInnermostFirst) {
  struct Case {
    int depth;
    std::vector<std::string> wantTypes;
  };
  // A depth of 12 exceeds the limit of 10. The walk starts at K11 and stops after K2, so K0 and K1
  // are missing, and the reversal puts K2 first.
  const Case cases[] = {
      {3, {"K0", "K1", "K2"}},
      {12, {"K2", "K3", "K4", "K5", "K6", "K7", "K8", "K9", "K10", "K11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    auto hook = MakeHook(DaemonConfiguration());
    qv::Error err = Chain(c.depth);
    log::Entry e = At(Level::kError, "m", {{"error", err}});
    hook->Fire(e);
    ASSERT_EQ(transport_->events.size(), 1u);
    const auto& exceptions = transport_->events[0].exceptions;
    std::vector<std::string> types;
    for (const auto& x : exceptions) types.push_back(x.type);
    EXPECT_EQ(types, c.wantTypes);
    EXPECT_EQ(exceptions.back().value, err.message());
    // For depth 12 the first exception kept is K2, whose message is the same as that of a chain of
    // three, "e2: e1: e0".
    EXPECT_EQ(exceptions.front().value, c.depth == 3 ? "e0" : Chain(3).message());
    // The logged error carries the stack of the call; its causes carry none.
    EXPECT_TRUE(exceptions.back().stacktrace.has_value());
    EXPECT_FALSE(exceptions.front().stacktrace.has_value());
  }
  // The real wrapping helper gives the same shape.
  auto hook = MakeHook(DaemonConfiguration());
  // Three links: the system error innermost, then two wrappers that each put their word in front
  // of the message.
  qv::Error wrapped = qv::Wrap(qv::Wrap(qv::SystemError(ENOSPC, "write"), "flush"), "save");
  log::Entry e = At(Level::kError, "m", {{"error", wrapped}});
  hook->Fire(e);
  std::vector<std::string> values;
  // Type and message are joined so that one comparison covers the kinds, the texts and their
  // order.
  for (const auto& x : transport_->events[0].exceptions) values.push_back(x.type + "|" + x.value);
  EXPECT_EQ(values,
            (std::vector<std::string>{"SystemError|write: No space left on device",
                                      "WrapError|flush: write: No space left on device",
                                      "WrapError|save: flush: write: No space left on device"}));
}

TEST(ParseUuidTest, AcceptsTheThreeForms) {
  const std::string want = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The rejected texts fail at different steps: a length other than 32, 36 or 45, a character that
  // is no hex digit, an underscore where a dash belongs, and a prefix with one wrong letter. The
  // prefix before bare digits is refused because only the dashed form may follow it.
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef", want},
      {"0123456789ABCDEF0123456789ABCDEF", want},
      {"01234567-89ab-cdef-0123-456789abcdef", want},
      {"urn:uuid:01234567-89AB-CDEF-0123-456789ABCDEF", want},
      {"URN:UUID:01234567-89ab-cdef-0123-456789abcdef", want},
      {"01234567-89ab-cdef-0123-456789abcde", std::nullopt},  // 35 characters
      {"0123456789abcdef0123456789abcdeg", std::nullopt},
      {"01234567-89ab-cdef-0123_456789abcdef", std::nullopt},
      {"0123456789ab-cdef-0123-456789abcdef", std::nullopt},
      {"urn:uuid:0123456789abcdef0123456789abcdef", std::nullopt},
      {"urn:uuix:01234567-89ab-cdef-0123-456789abcdef", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseUuid(c.text), c.want) << c.text;
}

// Goes through a real Logger because the point is the order: the hook rewrites the field before
// the line is formatted, so the written line shows the placeholder and not the id.
TEST_F(SentryHookTest, EventIdIsTakenAndBlankedInTheWrittenLine) {
  auto hook = MakeHook(DaemonConfiguration());
  log::Logger logger;
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The logger writes to the descriptor directly, past the buffer of the FILE that owns it.
  logger.SetOutput(fileno(out));
  logger.AddHook(hook);
  logger.Log(Level::kError, "with id",
             {{"event_id", "urn:uuid:01234567-89AB-CDEF-0123-456789ABCDEF"}});
  // One digit short, so the id is refused.
  logger.Log(Level::kError, "bad id", {{"event_id", "01234567-89ab-cdef-0123-456789abcde"}});

  ASSERT_EQ(transport_->events.size(), 2u);
  EXPECT_EQ(transport_->events[0].eventId, "0123456789abcdef0123456789abcdef");
  // The event still leaves with an id of 32 characters, just not one taken from the field.
  EXPECT_EQ(transport_->events[1].eventId.size(), 32u);
  EXPECT_NE(transport_->events[1].eventId, "0123456789abcdef0123456789abcdef");
  // A refused id is still a reserved field and does not turn up as extra data.
  EXPECT_EQ(transport_->events[1].extra.count("event_id"), 0u);

  std::string lines(4096, '\0');
  // The stream and the descriptor share one file position, which the logger's writes have moved to
  // the end; without this the read would find nothing.
  std::rewind(out);
  // Shrinks the buffer to the bytes actually read, so the searches and the failure output see only
  // log text.
  lines.resize(std::fread(lines.data(), 1, lines.size(), out));
  std::fclose(out);
  EXPECT_NE(lines.find("msg=\"with id\" event_id=\"{}\"\n"), std::string::npos) << lines;
  // A refused id stays in the line exactly as it was logged.
  EXPECT_NE(lines.find("event_id=01234567-89ab-cdef-0123-456789abcde\n"), std::string::npos)
      << lines;
}

TEST_F(SentryHookTest, ReservedFieldsSteerTheEventAndTheRestIsExtra) {
  SentryHookConfiguration config = DaemonConfiguration();
  // `ignored_filtered` is also given a filter that returns its input, so it would show up in the
  // extra data if filters ran before the ignore list.
  config.IgnoreFields = {"secret", "ignored_filtered"};
  // `doubled` dereferences the integer it asks for, so the field below must hold an integer.
  // `dropped` returns a null Value, which removes its field.
  config.ExtraFilters = {
      {"dropped", [](const Value&) { return Value(); }},
      {"doubled", [](const Value& v) { return Value(*v.get<int64_t>() * 2); }},
      {"ignored_filtered", [](const Value& v) { return v; }},
  };
  auto hook = MakeHook(config);
  // The entry holds only a pointer to this object, so it has to outlive the Fire call; the event
  // then takes a copy.
  sentry::Request request{.url = "https://panel/login", .method = "POST"};
  // One entry with every kind of field: reserved ones, an ignored one, filtered ones, and a value
  // of each type that the default conversion has to handle.
  log::Entry e = At(Level::kError, "m",
                    {{"logger", "auth"},
                     {"server_name", "web-7"},
                     {"tags", Value::StringMap{{"only", "this"}}},
                     {"fingerprint", Value::Strings{"group", "x"}},
                     {"http_request", Value::Opaque{&request, "request"}},
                     {"user", Value::Opaque{sentry::User{.id = "u1", .email = "a@b"}, "user"}},
                     {"user_name", "ignored because user is set"},
                     {"secret", "never sent"},
                     {"ignored_filtered", "never sent"},
                     {"dropped", "x"},
                     {"doubled", 21},
                     {"count", 5},
                     {"flag", true},
                     {"list", Value::Strings{"a", "b"}},
                     {"doc", Value::Json{std::make_shared<const json>(json{{"k", 1}})}},
                     {"cause", qv::Error("inner")},
                     {"opaque", Value::Opaque{42, "forty-two"}},
                     {"nothing", Value()},
                     {"tags_as_text", "t"}});
  hook->Fire(e);
  ASSERT_EQ(transport_->events.size(), 1u);
  const sentry::Event& ev = transport_->events[0];
  EXPECT_EQ(ev.logger, "auth");
  EXPECT_EQ(ev.serverName, "web-7");
  EXPECT_EQ(ev.tags, (std::map<std::string, std::string>{{"only", "this"}}));
  EXPECT_EQ(ev.fingerprint, (std::vector<std::string>{"group", "x"}));
  ASSERT_TRUE(ev.request.has_value());
  EXPECT_EQ(ev.request->url, "https://panel/login");
  // Comes from the object alone: `user_name` does not fill in the missing name.
  EXPECT_EQ(ev.user, (sentry::User{.id = "u1", .email = "a@b"}));
  // Shows the two conversions side by side: 21 passes a filter and arrives as the number 42, while
  // 5 has none and arrives as the text "5". The JSON document keeps its structure, and the null
  // field is missing altogether.
  EXPECT_EQ(json(ev.extra), json::parse(R"({
      "user_name": "ignored because user is set", "doubled": 42, "count": "5", "flag": "true",
      "list": "[a b]", "doc": {"k": 1}, "cause": "inner", "opaque": "forty-two",
      "tags_as_text": "t"})"));
}

TEST_F(SentryHookTest, UserFromTextFieldsOrThroughAReference) {
  struct Case {
    std::string name;
    log::Fields fields;
    sentry::User want;
  };
  // Two ways of holding the user other than by value, which the test above covers: a shared
  // pointer and a plain pointer to const. Both objects outlive the loop.
  auto shared = std::make_shared<sentry::User>(sentry::User{.id = "shared"});
  const sentry::User byPointer{.id = "pointer"};
  // A number under `user_email` counts as absent, and texts that are all empty leave the event's
  // user unset. An object of an unrelated type is passed over, so the text fields are used
  // instead.
  const Case cases[] = {
      {"text fields",
       {{"user_id", "7"}, {"user_ip", "192.0.2.9"}, {"user_email", 5}},
       sentry::User{.id = "7", .ipAddress = "192.0.2.9"}},
      {"empty texts", {{"user_id", ""}, {"user_name", ""}}, sentry::User{}},
      {"shared_ptr", {{"user", Value::Opaque{shared, "u"}}}, sentry::User{.id = "shared"}},
      {"pointer", {{"user", Value::Opaque{&byPointer, "u"}}}, sentry::User{.id = "pointer"}},
      {"other type falls back",
       {{"user", Value::Opaque{std::string("x"), "u"}}, {"user_name", "n"}},
       sentry::User{.username = "n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hook = MakeHook(DaemonConfiguration());
    log::Entry e = At(Level::kError, "m", c.fields);
    hook->Fire(e);
    ASSERT_EQ(transport_->events.size(), 1u);
    EXPECT_EQ(transport_->events[0].user, c.want);
  }
}

// Swaps the usual thresholds: info and above is sent, but only errors and above leave a
// breadcrumb. No entry here reaches kError, so the trail stays empty throughout.
TEST_F(SentryHookTest, SettersChangeTheDecisions) {
  auto hook = MakeHook(DaemonConfiguration());
  hook->SetReportLevels(Level::kInfo);
  hook->SetBreadcrumbLevels(Level::kError);
  // The switch is off, so the level given with it has no effect.
  hook->SetStacktrace(false, Level::kError);
  log::Entry info = At(Level::kInfo, "now sent");
  hook->Fire(info);
  log::Entry warn = At(Level::kWarn, "also sent");
  hook->Fire(warn);
  log::Entry debug = At(Level::kDebug, "still not");
  hook->Fire(debug);
  ASSERT_EQ(transport_->events.size(), 2u);
  EXPECT_EQ(transport_->events[1].level, "warning");
  EXPECT_TRUE(transport_->events[0].threads.empty());
  EXPECT_TRUE(Crumbs().empty());

  // Now warn is severe enough for a trace and info is not, though both are still sent.
  hook->SetStacktrace(true, Level::kWarn);
  // The earlier entries can be fired again, since they have no `event_id` field for the hook to
  // rewrite.
  hook->Fire(warn);
  hook->Fire(info);
  ASSERT_EQ(transport_->events.size(), 4u);
  EXPECT_EQ(transport_->events[2].threads.size(), 1u);
  EXPECT_TRUE(transport_->events[3].threads.empty());
  // The thread that logged is marked as the current one and not as crashed.
  const sentry::Thread& t = transport_->events[2].threads[0];
  EXPECT_TRUE(t.current);
  EXPECT_FALSE(t.crashed);
  EXPECT_FALSE(t.stacktrace->frames.empty());
}

TEST_F(SentryHookTest, ServiceLevels) {
  auto hook = MakeHook(DaemonConfiguration());
  // The lowest threshold, so that all seven levels produce an event.
  hook->SetReportLevels(Level::kTrace);
  for (Level l : {Level::kPanic, Level::kFatal, Level::kError, Level::kWarn, Level::kInfo,
                  Level::kDebug, Level::kTrace}) {
    log::Entry e = At(l, "m");
    hook->Fire(e);
  }
  std::vector<std::string> levels;
  for (const auto& e : transport_->events) levels.push_back(e.level);
  // Seven levels map to five names: panic shares "fatal" with fatal, and trace shares "debug" with
  // debug.
  EXPECT_EQ(levels, (std::vector<std::string>{"fatal", "fatal", "error", "warning", "info", "debug",
                                              "debug"}));
}

TEST_F(SentryHookTest, ConstructionAndFlush) {
  // The client is checked first, so the null scope beside it plays no part in the failure.
  Result<std::shared_ptr<SentryHook>> none = NewSentryHook(nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no client provided");

  auto transport = std::make_shared<RecordingTransport>();
  sentry::ClientOptions options;
  options.transport = transport;
  // Passes neither scope nor configuration, so the hook makes its own scope, which is reachable
  // only through scope() and not through the fixture.
  auto hook = NewSentryHook(sentry::Client::New(options).value(), nullptr, std::nullopt).value();
  EXPECT_TRUE(hook->IsEnabled());
  EXPECT_EQ(hook->Levels().size(), 7u);
  // Defaults: errors are sent without a stack trace; info becomes a breadcrumb; no error crumb.
  log::Entry e = At(Level::kError, "m", {{"error", qv::Error("x")}});
  hook->Fire(e);
  ASSERT_EQ(transport->events.size(), 1u);
  EXPECT_TRUE(transport->events[0].threads.empty());
  EXPECT_TRUE(transport->events[0].breadcrumbs.empty());
  // The message's breadcrumb is stored after the event, which is why the event above has none and
  // the scope has one.
  EXPECT_EQ(hook->scope().Breadcrumbs().size(), 1u);

  hook->Flush();
  EXPECT_EQ(transport->flushTimeouts,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(150)}));
}

// Runs logging threads against a thread that keeps changing the hook. While the hook is being
// toggled the number of events depends on timing, so the only value checked is the bound on the
// trail; the rest of the test is that it runs to the end, without a deadlock between Fire, the
// setters and Flush.
TEST_F(SentryHookTest, ConcurrentFireAndSetters) {
  auto hook = MakeHook(DaemonConfiguration());
  log::Logger logger;
  // The written lines do not matter here.
  int devnull = ::open("/dev/null", O_WRONLY);
  logger.SetOutput(devnull);
  logger.AddHook(hook);
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; !stop; ++i) {
      // Different periods for the two settings give changing combinations of enabled state and
      // threshold.
      hook->SetEnabled(i % 2 == 0);
      hook->SetReportLevels(i % 3 == 0 ? Level::kWarn : Level::kError);
      // Changes the scope while Fire may be cloning it. The hook's mutex is not taken for this
      // call, so the scope has to do its own locking.
      hook->scope().SetTag("i", std::to_string(i));
      hook->Flush();
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&] {
      // All threads share one logger, which holds its own lock while it calls the hook; the
      // transport's event vector depends on that.
      for (int i = 0; i < 200; ++i) logger.Log(Level::kError, "e", {{"error", qv::Error("x")}});
    });
  }
  // The loggers finish before the toggler is told to stop, so the settings keep changing for as
  // long as entries are logged.
  for (auto& t : loggers) t.join();
  stop = true;
  toggler.join();
  ::close(devnull);
  // 30 is the hook's limit when the client option is zero; 800 entries, most leaving two
  // breadcrumbs when enabled, would go far beyond it without trimming.
  EXPECT_LE(scope_->Breadcrumbs().size(), 30u);
}

}  // namespace
}  // namespace qv::agent::sentryhook
