/*
 * Encodes batches of records as JSON by hand and posts them through a circuit breaker. SendStats
 * fills a request, taking the server identifier from the identity file, and send encodes it and
 * runs the POST inside the breaker. The append helpers write into one growing string, so the order
 * of the calls is the order of the members. The request only points at the caller's batch, which
 * must stay unchanged until SendStats returns.
 */
#include "agent/reporting/api.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/file/file.h"
#include "platform/json/json_string.h"

namespace qv::agent {
namespace {

constexpr std::string_view kSendMessagePath = "/api/send-message";

void AppendStringMember(std::string& out, std::string_view key, std::string_view value) {
  json::AppendString(out, key);
  out.push_back(':');
  json::AppendString(out, value);
}

void AppendIntMember(std::string& out, std::string_view key, int64_t value) {
  json::AppendString(out, key);
  out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{}", value);
}

// Shared by the single-record and the list encoding, so a record has the same bytes in a payload
// as on its own.
void AppendRecord(std::string& out, const StatRecord& r) {
  out.push_back('{');
  AppendStringMember(out, "name", r.Name);
  out.push_back(',');
  AppendStringMember(out, "attackers_ip", r.AttackersIP);
  out.push_back(',');
  AppendIntMember(out, "rule", r.Rule);
  out.push_back(',');
  AppendStringMember(out, "message", r.Message);
  out.push_back(',');
  AppendIntMember(out, "severity", r.Severity);
  out.push_back(',');
  AppendIntMember(out, "retries", r.Retries);
  out.push_back(',');
  AppendIntMember(out, "timestamp", r.Timestamp);
  out.push_back(',');
  AppendStringMember(out, "plugin_id", r.PluginId);
  out.push_back('}');
}

void AppendRecords(std::string& out, const std::vector<StatRecord>& records) {
  out.push_back('[');
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendRecord(out, records[i]);
  }
  out.push_back(']');
}

// Both periods scale with the call time-out: 10 s gives an Interval of 50 s and a Timeout of 20 s.
breaker::Settings BreakerSettings(std::chrono::milliseconds timeout, const Clock* clock) {
  breaker::Settings s;
  s.Name = "SendMessageAPIBreaker";
  s.MaxRequests = 0;
  s.Interval = 5 * timeout;
  s.Timeout = 2 * timeout;
  // Holds first at the third failure in a row.
  s.ReadyToTrip = [](const breaker::Counts& c) { return c.ConsecutiveFailures > 2; };
  s.clock = clock;
  return s;
}

}  // namespace

std::string StatRecord::MarshalJSON() const {
  std::string out;
  AppendRecord(out, *this);
  return out;
}

std::string MarshalJSON(const std::vector<StatRecord>& records) {
  std::string out;
  AppendRecords(out, records);
  return out;
}

std::string SendMessagesApiRequest::MarshalJSON() const {
  std::string out = "{";
  // Written unconditionally and first, so each later member can put its comma in front without
  // checking what came before.
  AppendStringMember(out, "rpm_ver", AgentVersion);
  if (!Method.empty()) {
    out.push_back(',');
    AppendStringMember(out, "method", Method);
  }
  out.push_back(',');
  AppendStringMember(out, "ver", ProtocolVersion);
  if (!ServerID.empty()) {
    out.push_back(',');
    AppendStringMember(out, "server_id", ServerID);
  }
  out += ",\"payload\":";
  // A missing list gives null, an empty one gives [].
  if (Payload == nullptr) {
    out += "null";
  } else {
    AppendRecords(out, *Payload);
  }
  out.push_back('}');
  return out;
}

Result<std::string> ReadServerId(const std::string& path) {
  // Only a failed open is an error; a failed read ends the text.
  file::ReadOptions opts;
  opts.endAtReadError = true;
  Result<std::string> content = file::ReadAll(path, opts);
  if (!content) return Fail(content.error());
  return ParseServerId(*content);
}

std::string ParseServerId(std::string_view content) {
  // With exceptions off, malformed text becomes a discarded value, which is no object, so it ends
  // as "" like an array does.
  nlohmann::json doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::string();
  auto it = doc.find("id");
  if (it == doc.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// Members are set up in declaration order, so aborted_ exists before client gets its address. The
// moves take only strings, which leaves opts.timeout and opts.clock intact for cb at the end.
SendMessageAPI::SendMessageAPI(SendMessageAPIOptions opts)
    : agentVersion(std::move(opts.agentVersion)),
      client([&] {
        http::ClientOptions o;
        o.timeout = opts.timeout;
        o.caFile = opts.caFile;
        o.abort = &aborted_;
        return o;
      }()),
      baseURL(std::move(opts.baseURL)),
      identityFile_(std::move(opts.identityFile)),
      cb(BreakerSettings(opts.timeout, opts.clock)) {}

Status SendMessageAPI::SendStats(const std::vector<StatRecord>& records) {
  if (records.empty()) return Fail(Error("there is no payload"));
  SendMessagesApiRequest req;
  req.AgentVersion = agentVersion;
  req.Method = "INCIDENT_LIST";
  req.ProtocolVersion = "0.8";
  // A file that cannot be opened turns into an empty identifier, which drops "server_id" but still
  // sends the batch.
  if (!identityFile_.empty()) req.ServerID = ReadServerId(identityFile_).value_or(std::string());
  req.Payload = &records;
  return send(req);
}

Status SendMessageAPI::send(const SendMessagesApiRequest& body) {
  const std::string encoded = body.MarshalJSON();
  const std::string url = baseURL + std::string(kSendMessagePath);
  return cb.Execute([&]() -> Status {
    auto resp = client.Post(url, {{"Content-Type", "application/json"}}, encoded);
    if (!resp) return Fail(resp.error());
    // Other 2xx codes fail too, and returning the failure from inside Execute lets the breaker
    // count it.
    if (resp->status != 200) {
      return Fail(Errorf("error response: {}, {}", resp->status, resp->body));
    }
    return Ok();
  });
}

std::unique_ptr<SendMessageAPI> NewSendMessageAPI(SendMessageAPIOptions opts) {
  return std::make_unique<SendMessageAPI>(std::move(opts));
}

}  // namespace qv::agent
