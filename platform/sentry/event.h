// The event model of the error-reporting service and its JSON form: events, exceptions, stack
// traces, threads, breadcrumbs, users and requests. Plain value types; not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::sentry {

struct Frame {
  std::string function{};
  uint64_t instructionAddr = 0;
  std::string package{};  // the module (executable or shared object) holding the code
  std::string filename{};
  int lineno = 0;
  bool inApp = false;
};

// Frames oldest call first; the frame that captured the trace is last.
struct Stacktrace {
  std::vector<Frame> frames{};
};

struct Exception {
  std::string type{};
  std::string value{};
  std::string module{};
  std::optional<Stacktrace> stacktrace{};
};

struct Thread {
  uint64_t id = 0;
  bool current = false;
  bool crashed = false;
  std::optional<Stacktrace> stacktrace{};
};

struct Breadcrumb {
  std::string type{};  // "default" or "error"
  std::string category{};
  std::string message{};
  std::string level{};
  std::chrono::system_clock::time_point timestamp{};
  nlohmann::json data{};  // an object, or null for none
};

struct User {
  std::string id{};
  std::string username{};
  std::string email{};
  std::string ipAddress{};

  bool IsEmpty() const {
    return id.empty() && username.empty() && email.empty() && ipAddress.empty();
  }
  bool operator==(const User&) const = default;
};

struct Request {
  std::string url{};
  std::string method{};
  std::map<std::string, std::string> headers{};
  std::string queryString{};
  std::string data{};
};

struct Sdk {
  std::string name{};
  std::string version{};
};

struct Event {
  std::string eventId{};  // 32 lower-case hex digits; the client fills it in when empty
  std::chrono::system_clock::time_point timestamp{};
  std::string level{};  // "fatal", "error", "warning", "info" or "debug"
  std::string platform{};
  std::string logger{};
  std::string serverName{};
  std::string release{};
  std::string environment{};
  std::string message{};
  std::map<std::string, std::string> tags{};
  std::map<std::string, nlohmann::json> extra{};
  std::map<std::string, nlohmann::json> contexts{};
  std::map<std::string, std::string> modules{};
  std::vector<std::string> fingerprint{};
  User user{};
  std::optional<Request> request{};
  std::vector<Breadcrumb> breadcrumbs{};
  std::vector<Exception> exceptions{};  // innermost cause first
  std::vector<Thread> threads{};
  Sdk sdk{};
};

// The event's JSON payload; empty members are left out.
nlohmann::json EventToJson(const Event& event);

// RFC 3339 in UTC with microseconds: "2006-01-02T15:04:05.000000Z".
std::string FormatTimestamp(std::chrono::system_clock::time_point t);

// A random version-4 UUID as 32 lower-case hex digits.
std::string NewEventId();

// The calling thread's stack, oldest call first, ending with the caller of this function;
// `skip` drops that many more of the innermost frames. Function names come from the dynamic
// symbol table, so frames of code that is not exported carry only their address and module.
Stacktrace CurrentStacktrace(int skip = 0);

// The calling thread's kernel id.
uint64_t CurrentThreadId();

}  // namespace qv::sentry
