#include "platform/sentry/event.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>

#include "platform/sync/mutex.h"

namespace qv::sentry {
namespace {

using nlohmann::json;

json StacktraceToJson(const Stacktrace& st) {
  json frames = json::array();
  for (const Frame& f : st.frames) {
    json frame = json::object();
    if (!f.function.empty()) frame["function"] = f.function;
    frame["instruction_addr"] = fmt::format("0x{:x}", f.instructionAddr);
    if (!f.package.empty()) frame["package"] = f.package;
    if (!f.filename.empty()) frame["filename"] = f.filename;
    if (f.lineno > 0) frame["lineno"] = f.lineno;
    frame["in_app"] = f.inApp;
    frames.push_back(std::move(frame));
  }
  return json{{"frames", std::move(frames)}};
}

void PutText(json& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

json UserToJson(const User& u) {
  json out = json::object();
  PutText(out, "id", u.id);
  PutText(out, "username", u.username);
  PutText(out, "email", u.email);
  PutText(out, "ip_address", u.ipAddress);
  return out;
}

json RequestToJson(const Request& r) {
  json out = json::object();
  PutText(out, "url", r.url);
  PutText(out, "method", r.method);
  if (!r.headers.empty()) out["headers"] = r.headers;
  PutText(out, "query_string", r.queryString);
  PutText(out, "data", r.data);
  return out;
}

json BreadcrumbToJson(const Breadcrumb& b) {
  json out = json::object();
  out["timestamp"] = FormatTimestamp(b.timestamp);
  PutText(out, "type", b.type);
  PutText(out, "category", b.category);
  PutText(out, "level", b.level);
  PutText(out, "message", b.message);
  if (b.data.is_object() && !b.data.empty()) out["data"] = b.data;
  return out;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Random bits for event ids, shared by all threads.
struct IdSource {
  Mutex mu;
  std::mt19937_64 gen GUARDED_BY(mu){std::random_device{}()};
};

// The load address of the module this code is linked into.
const void* OwnModuleBase() {
  static const void* base = [] {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void*>(&OwnModuleBase), &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return base;
}

const std::string& ExecutablePath() {
  static const std::string path = [] {
    std::array<char, 4096> buf{};
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
  }();
  return path;
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06}Z", buf, frac);
}

json EventToJson(const Event& e) {
  json out = json::object();
  out["event_id"] = e.eventId;
  out["timestamp"] = FormatTimestamp(e.timestamp);
  PutText(out, "level", e.level);
  PutText(out, "platform", e.platform);
  PutText(out, "logger", e.logger);
  PutText(out, "server_name", e.serverName);
  PutText(out, "release", e.release);
  PutText(out, "environment", e.environment);
  PutText(out, "message", e.message);
  if (!e.tags.empty()) out["tags"] = e.tags;
  if (!e.extra.empty()) out["extra"] = e.extra;
  if (!e.contexts.empty()) out["contexts"] = e.contexts;
  if (!e.modules.empty()) out["modules"] = e.modules;
  if (!e.fingerprint.empty()) out["fingerprint"] = e.fingerprint;
  if (!e.user.IsEmpty()) out["user"] = UserToJson(e.user);
  if (e.request) out["request"] = RequestToJson(*e.request);
  if (!e.breadcrumbs.empty()) {
    json values = json::array();
    for (const Breadcrumb& b : e.breadcrumbs) values.push_back(BreadcrumbToJson(b));
    out["breadcrumbs"] = json{{"values", std::move(values)}};
  }
  if (!e.exceptions.empty()) {
    json values = json::array();
    for (const Exception& x : e.exceptions) {
      json v = json::object();
      v["type"] = x.type;
      v["value"] = x.value;
      PutText(v, "module", x.module);
      if (x.stacktrace) v["stacktrace"] = StacktraceToJson(*x.stacktrace);
      values.push_back(std::move(v));
    }
    out["exception"] = json{{"values", std::move(values)}};
  }
  if (!e.threads.empty()) {
    json values = json::array();
    for (const Thread& t : e.threads) {
      json v = json::object();
      v["id"] = t.id;
      v["current"] = t.current;
      v["crashed"] = t.crashed;
      if (t.stacktrace) v["stacktrace"] = StacktraceToJson(*t.stacktrace);
      values.push_back(std::move(v));
    }
    out["threads"] = json{{"values", std::move(values)}};
  }
  if (!e.sdk.name.empty()) out["sdk"] = json{{"name", e.sdk.name}, {"version", e.sdk.version}};
  return out;
}

std::string NewEventId() {
  static IdSource source;
  uint64_t hi, lo;
  {
    MutexLock lock(source.mu);
    hi = source.gen();
    lo = source.gen();
  }
  hi = (hi & ~0xF000ULL) | 0x4000ULL;              // version 4
  lo = (lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);  // variant 10xx
  return fmt::format("{:016x}{:016x}", hi, lo);
}

[[gnu::noinline]] Stacktrace CurrentStacktrace(int skip) {
  std::array<void*, 64> addrs{};
  int n = ::backtrace(addrs.data(), static_cast<int>(addrs.size()));
  // The caller's frame is the one returning to where this call was made; frames before it
  // belong to this function and to whatever wraps backtrace() (sanitizers do).
  void* caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (addrs[static_cast<size_t>(i)] == caller) {
      first = i;
      break;
    }
  }
  Stacktrace st;
  for (int i = n - 1; i >= first + skip; --i) {
    Frame f;
    // A return address points after the call; one byte back lies inside the call.
    uintptr_t pc = reinterpret_cast<uintptr_t>(addrs[static_cast<size_t>(i)]);
    f.instructionAddr = pc - 1;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(f.instructionAddr), &info) != 0) {
      if (info.dli_sname != nullptr) f.function = Demangle(info.dli_sname);
      f.inApp = info.dli_fbase != nullptr && info.dli_fbase == OwnModuleBase();
      if (f.inApp) {
        f.package = ExecutablePath();
      } else if (info.dli_fname != nullptr) {
        f.package = info.dli_fname;
      }
    }
    st.frames.push_back(std::move(f));
  }
  return st;
}

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::gettid()); }

}  // namespace qv::sentry
