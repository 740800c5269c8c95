/*
 * Turns a log entry into an event for the client, breadcrumbs on a shared scope, both, or neither.
 * Fire decides each from the entry's own boolean fields first and the configured levels second,
 * lets the limiters veto an event that carries an error, and has setSpecialFields fill the event
 * from the entry's fields. The event is handed over before the entry's own breadcrumbs are stored,
 * so its trail shows what came earlier. Fire runs under a shared lock, and the setters change the
 * switches under an exclusive one.
 */
#include "agent/reporting/sentryhook/sentry_hook.h"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <array>
#include <cctype>

#include "platform/text/text.h"

namespace qv::agent::sentryhook {
namespace {

using log::Level;
using log::Value;
using nlohmann::json;

constexpr int kDefaultBreadcrumbLimit = 30;
// Bounds the walk along a cause chain. The walk starts at the logged error, so a chain of 12 loses
// its two innermost causes.
constexpr int kMaxExceptions = 10;
constexpr std::chrono::milliseconds kFlushTimeout{150};

// Fields that steer the hook and never become extra data.
constexpr std::array<std::string_view, 11> kDataFieldOmitList = {
    "event_id", "fingerprint", "logger",     "server_name", "tags", "http_request",
    "user",     "sentry",      "breadcrumb", "stacktrace",  "error"};

// Compares the whole key and ignores the value's type: an `error` field holding plain text is
// neither an exception nor extra data, while `tags_as_text` passes.
bool IsReserved(std::string_view key) {
  return std::find(kDataFieldOmitList.begin(), kDataFieldOmitList.end(), key) !=
         kDataFieldOmitList.end();
}

// A threshold admits every level at least as severe as itself.
bool Admits(Level threshold, Level level) {
  // Relies on Level numbers falling as severity rises: with kError as the threshold, kFatal passes
  // and kWarn does not.
  return static_cast<int>(threshold) >= static_cast<int>(level);
}

std::string ServiceLevel(Level level) {
  switch (level) {
    case Level::kTrace:
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
    case Level::kPanic:
      return "fatal";
  }
  // Reached only by a value outside the enumerators, which then counts as the most severe.
  return "fatal";
}

// Null both for a missing field and for one of another type, so callers treat a mistyped field as
// absent. The pointer refers into the entry and must not be used after that field is rewritten.
template <typename T>
const T* FieldAs(const log::Entry& entry, std::string_view key) {
  const Value* v = entry.Find(key);
  return v == nullptr ? nullptr : v->get<T>();
}

// nullopt lets the caller fall back to its level rule; the text "true" is not a bool and so
// decides nothing.
std::optional<bool> BoolField(const log::Entry& entry, std::string_view key) {
  const bool* b = FieldAs<bool>(entry, key);
  return b == nullptr ? std::nullopt : std::optional<bool>(*b);
}

// An object of type T held by an Opaque field, by value or through a pointer.
template <typename T>
const T* OpaqueAs(const log::Entry& entry, std::string_view key) {
  const Value::Opaque* o = FieldAs<Value::Opaque>(entry, key);
  if (o == nullptr) return nullptr;
  // any_cast matches only the exact stored type, so each way of holding a T needs its own attempt.
  // A held null pointer comes back as null, which callers take for an absent object.
  if (const T* v = std::any_cast<T>(&o->object)) return v;
  if (const T* const* p = std::any_cast<const T*>(&o->object)) return *p;
  if (T* const* p = std::any_cast<T*>(&o->object)) return *p;
  if (const auto* p = std::any_cast<std::shared_ptr<T>>(&o->object)) return p->get();
  if (const auto* p = std::any_cast<std::shared_ptr<const T>>(&o->object)) return p->get();
  return nullptr;
}

// The JSON form of a filter's result; null for an absent result.
json ToJson(const Value& value) {
  // Keeps the native JSON type, unlike ConvertExtra: a filter that returns the integer 42 yields
  // the number 42, not the text "42".
  struct Visitor {
    json operator()(std::monostate) const { return nullptr; }
    json operator()(bool v) const { return v; }
    json operator()(int64_t v) const { return v; }
    json operator()(uint64_t v) const { return v; }
    json operator()(double v) const { return v; }
    json operator()(const std::string& v) const { return v; }
    json operator()(const qv::Error& v) const { return v.message(); }
    json operator()(const Value::Strings& v) const { return v; }
    json operator()(const Value::StringMap& v) const { return v; }
    json operator()(const Value::Json& v) const { return v.json ? *v.json : json(); }
    json operator()(const Value::Opaque& v) const { return v.text; }
  };
  return std::visit(Visitor{}, value.variant());
}

// The default conversion: JSON stays JSON, everything else becomes its text.
json ConvertExtra(const Value& value) {
  // Null must be caught before Text(), since the caller drops a field only when its JSON is null.
  if (value.is_null()) return nullptr;
  if (const Value::Json* j = value.get<Value::Json>()) return j->json ? *j->json : json();
  return value.Text();
}

sentry::Breadcrumb ErrorBreadcrumb(const qv::Error& err, const log::Entry& entry) {
  // The level is fixed at "error", whatever the level of the entry that carried the error.
  return sentry::Breadcrumb{"error", "", err.message(), "error", entry.time, nullptr};
}

// The cause chain of `err`, innermost first; `trace` goes to the logged error when it has none.
std::vector<sentry::Exception> BuildExceptions(const qv::Error& err,
                                               const std::optional<sentry::Stacktrace>& trace) {
  std::vector<sentry::Exception> out;
  for (const qv::Error* e = &err; e != nullptr && out.size() < kMaxExceptions; e = e->cause()) {
    // qv::Error carries no stack of its own.
    out.push_back(sentry::Exception{e->kind(), e->message(), "", std::nullopt});
  }
  // Must precede the reversal: the logged error is still at the front here. The loop runs at least
  // once because `err` is a reference, so front() exists.
  if (trace && !out.front().stacktrace) out.front().stacktrace = trace;
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::string> ParseUuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // 45 is the 9-character prefix plus the 36-character dashed form. The prefix before 32 bare
  // digits makes 41 characters and fails the length checks below.
  if (text.size() == 45) {
    for (size_t i = 0; i < kUrn.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != kUrn[i]) return std::nullopt;
    }
    text.remove_prefix(kUrn.size());
  }
  std::string hex;
  if (text.size() == 36) {
    for (size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // Rejects both a missing dash at the four fixed positions and a dash anywhere else.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = text;
  } else {
    return std::nullopt;
  }
  // Decoding to bytes and printing them again rejects non-hex characters and brings either letter
  // case to one spelling.
  std::array<uint8_t, 16> bytes{};
  if (!text::DecodeHex(hex, bytes)) return std::nullopt;
  return text::Hex(bytes);
}

// levels_ is copied from config_, not from the moved-from parameter; this works because config_ is
// declared before levels_ in the class.
SentryHook::SentryHook(std::shared_ptr<sentry::Client> client, std::shared_ptr<sentry::Scope> scope,
                       SentryHookConfiguration config)
    : config_(std::move(config)),
      levels_(config_.Levels),
      client_(std::move(client)),
      scope_(std::move(scope)) {}

Result<std::shared_ptr<SentryHook>> NewSentryHook(std::shared_ptr<sentry::Client> client,
                                                  std::shared_ptr<sentry::Scope> scope,
                                                  std::optional<SentryHookConfiguration> config) {
  if (!client) return Fail(Errorf("no client provided"));
  if (!scope) scope = std::make_shared<sentry::Scope>();
  return std::make_shared<SentryHook>(std::move(client), std::move(scope),
                                      config ? std::move(*config) : SentryHookConfiguration{});
}

void SentryHook::Fire(log::Entry& entry) {
  // Held to the end, so one entry is judged by one consistent configuration, and a setter waits
  // until running calls are done.
  ReaderLock lock(mu_);
  if (!enabled_) return;

  int limit = client_->Options().maxBreadcrumbs;
  // Zero in the client's options means unset here, not "keep no breadcrumbs".
  if (limit == 0) limit = kDefaultBreadcrumbLimit;
  const std::string level = ServiceLevel(entry.level);
  // A copy: setSpecialFields may rewrite entry fields.
  std::optional<qv::Error> err;
  if (const qv::Error* e = FieldAs<qv::Error>(entry, "error")) err = *e;

  const bool breadcrumb =
      BoolField(entry, "breadcrumb").value_or(Admits(config_.BreadcrumbLevels, entry.level));
  bool send = BoolField(entry, "sentry").value_or(Admits(config_.ReportLevels, entry.level));
  // Limiters are consulted only for an event that would otherwise go out and has an error; the
  // first one to object ends the search. Breadcrumbs are unaffected by the veto.
  if (send && err) {
    for (const auto& limiter : config_.LimitErrors) {
      if (limiter->IsLimited(*err)) {
        send = false;
        break;
      }
    }
  }

  if (send) {
    // The event gets its own copy of the trail, so the error breadcrumb added for it below does
    // not land in the shared scope as well.
    std::unique_ptr<sentry::Scope> clone = scope_->Clone();
    const bool stacktrace =
        BoolField(entry, "stacktrace")
            .value_or(config_.StacktraceEnable && Admits(config_.StacktraceLevel, entry.level));
    std::optional<sentry::Stacktrace> trace;
    // The client option alone also captures a trace, but that one is attached only to the thread,
    // not to the exception.
    if (stacktrace || client_->Options().attachStacktrace) trace = sentry::CurrentStacktrace(1);
    sentry::Event event;
    event.timestamp = entry.time;
    event.level = level;
    event.message = entry.message;
    setSpecialFields(entry, event);
    if (err) {
      if (config_.IncludeErrorBreadcrumb) clone->AddBreadcrumb(ErrorBreadcrumb(*err, entry), limit);
      event.exceptions = BuildExceptions(*err, stacktrace ? trace : std::nullopt);
    }
    if (trace) {
      event.threads.push_back(sentry::Thread{sentry::CurrentThreadId(), true, false, trace});
    }
    // Delivery failures are the client's to drop; the hook must not log.
    (void)client_->CaptureEvent(std::move(event), clone.get());
  }

  if (breadcrumb) {
    // Stored after the capture, so the event does not list its own entry. The error's breadcrumb
    // goes in ahead of the message's.
    if (err && config_.IncludeErrorBreadcrumb)
      scope_->AddBreadcrumb(ErrorBreadcrumb(*err, entry), limit);
    scope_->AddBreadcrumb(
        sentry::Breadcrumb{"default", "", entry.message, level, entry.time, nullptr}, limit);
  }
}

void SentryHook::setSpecialFields(log::Entry& entry, sentry::Event& event) const {
  if (const std::string* s = FieldAs<std::string>(entry, "logger")) event.logger = *s;
  if (const std::string* s = FieldAs<std::string>(entry, "server_name")) event.serverName = *s;
  // A valid id is moved to the event and its field replaced by a "{}" placeholder, which is what
  // the log line then shows. An invalid one stays in the entry, and the event's id is left as it
  // was.
  if (Value* id = entry.Find("event_id")) {
    if (const std::string* s = id->get<std::string>()) {
      if (std::optional<std::string> uuid = ParseUuid(*s)) {
        event.eventId = *uuid;
        *id = Value(Value::Opaque{std::any(), "{}"});
      }
    }
  }
  if (const auto* tags = FieldAs<Value::StringMap>(entry, "tags")) event.tags = *tags;
  if (const auto* fp = FieldAs<Value::Strings>(entry, "fingerprint")) event.fingerprint = *fp;
  if (const auto* request = OpaqueAs<sentry::Request>(entry, "http_request"))
    event.request = *request;
  // A user object wins outright; the four text fields are read only without one. They are not
  // reserved, so they become extra data in either case.
  if (const auto* user = OpaqueAs<sentry::User>(entry, "user")) {
    event.user = *user;
  } else {
    auto text = [&](std::string_view key) {
      const std::string* s = FieldAs<std::string>(entry, key);
      return s == nullptr ? std::string() : *s;
    };
    sentry::User u{text("user_id"), text("user_name"), text("user_email"), text("user_ip")};
    if (!u.IsEmpty()) event.user = u;
  }

  for (const auto& [key, value] : entry.fields) {
    if (IsReserved(key)) continue;
    // Tested before the filters, so an ignored field stays out even if a filter exists for it.
    if (std::find(config_.IgnoreFields.begin(), config_.IgnoreFields.end(), key) !=
        config_.IgnoreFields.end()) {
      continue;
    }
    auto filter = config_.ExtraFilters.find(key);
    // An empty std::function would throw when called, so such an entry falls back to the default
    // conversion.
    json converted = filter != config_.ExtraFilters.end() && filter->second
                         ? ToJson(filter->second(value))
                         : ConvertExtra(value);
    if (!converted.is_null()) event.extra.emplace(key, std::move(converted));
  }
}

void SentryHook::Flush() {
  // Not under the lock: entries logged meanwhile must not wait for the queue to drain.
  client_->Flush(kFlushTimeout);
}

void SentryHook::Close(std::chrono::milliseconds timeout) {
  // Disabling first takes the write lock, which waits for running Fire calls; their events have
  // reached the client before it is closed.
  SetEnabled(false);
  client_->Close(timeout);
}

void SentryHook::SetEnabled(bool enabled) {
  WriterLock lock(mu_);
  enabled_ = enabled;
}

void SentryHook::SetReportLevels(log::Level level) {
  WriterLock lock(mu_);
  config_.ReportLevels = level;
}

void SentryHook::SetBreadcrumbLevels(log::Level level) {
  WriterLock lock(mu_);
  config_.BreadcrumbLevels = level;
}

void SentryHook::SetStacktrace(bool enable, log::Level level) {
  WriterLock lock(mu_);
  // Both values change under one lock, so no entry is judged by the new switch with the old level.
  config_.StacktraceEnable = enable;
  config_.StacktraceLevel = level;
}

bool SentryHook::IsEnabled() const {
  ReaderLock lock(mu_);
  return enabled_;
}

}  // namespace qv::agent::sentryhook
