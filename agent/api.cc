/*
 * Turns batches of statistics records into a hand-built JSON document and posts it over HTTP
 * behind a circuit breaker. SendStats refuses an empty batch, fills a request and passes it to
 * send, which encodes it once and makes the POST inside the breaker. The Append helpers share one
 * output string and leave the commas between members to their callers. The request holds only a
 * pointer to the caller's records, so these must stay alive and unchanged until the call returns.
 */
#include "agent/api.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace qv::agent {
namespace {

// Appended to baseURL as it stands, so a base that ends in "/" would give a double slash.
constexpr std::string_view kSendMessagePath = "/api/send-message";

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one (overlong
// forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  // Range allowed for the second byte; a few lead bytes narrow it below, while later bytes may use
  // all of 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. 80 to BF are
  // continuation bytes and cannot start a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    // ED A0 80 would decode to U+D800, the first surrogate, so after ED the second byte ends at
    // 9F.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end on a sequence cut
  // short.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// A JSON string with the usual escapes; "<", ">", "&", U+2028 and U+2029 escaped too so the
// text is safe inside HTML and JavaScript, and every byte that is not valid UTF-8 replaced by
// U+FFFD so the document stays valid JSON.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that can be copied unchanged. The test takes an unsigned char, since a signed one would
  // make bytes from 80 up negative.
  const auto plain = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;

    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        // Advances by one byte only, so a valid character right after a bad byte is kept. A lone
        // E2 80 at the end gives two replacements.
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:  // other control characters, "<", ">" and "&"
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void AppendStringMember(std::string& out, std::string_view key, std::string_view value) {
  AppendString(out, key);
  out.push_back(':');
  AppendString(out, value);
}

void AppendIntMember(std::string& out, std::string_view key, int64_t value) {
  AppendString(out, key);
  out.push_back(':');
  fmt::format_to(std::back_inserter(out), "{}", value);
}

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
    // The comma goes before each record but the first, so an empty list gives [] and no comma
    // trails.
    if (i > 0) out.push_back(',');
    AppendRecord(out, records[i]);
  }
  out.push_back(']');
}

breaker::Settings BreakerSettings(std::chrono::milliseconds timeout, const Clock* clock) {
  breaker::Settings s;
  s.Name = "SendMessageAPIBreaker";
  s.MaxRequests = 0;
  // Both periods scale with the request timeout: with 10 seconds, Interval is 50 and Timeout is
  // 20.
  s.Interval = 5 * timeout;
  s.Timeout = 2 * timeout;
  // True from the third failure in a row.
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
  AppendStringMember(out, "rpm_ver", AgentVersion);
  // Optional members bring their own leading comma. That works because rpm_ver is written first,
  // whatever the others hold.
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
  // A missing list is written as null, an empty one as [].
  if (Payload == nullptr) {
    out += "null";
  } else {
    AppendRecords(out, *Payload);
  }
  out.push_back('}');
  return out;
}

Result<std::string> ReadServerId(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError(errno, fmt::format("open {}", path)));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ParseServerId(content);
}

std::string ParseServerId(std::string_view content) {
  // With exceptions off, bad or empty text gives a discarded value, which is not an object and so
  // ends in an empty id.
  nlohmann::json doc = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::string();
  auto it = doc.find("id");
  // A numeric id such as 5 is not converted; it counts as no id.
  if (it == doc.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// The moves take only the strings, each from its own field, so opts.timeout and opts.clock can
// still be read for the breaker.
SendMessageAPI::SendMessageAPI(SendMessageAPIOptions opts)
    : agentVersion(std::move(opts.agentVersion)),
      client([&] {
        http::ClientOptions o;
        o.timeout = opts.timeout;
        o.caFile = opts.caFile;
        return o;
      }()),
      baseURL(std::move(opts.baseURL)),
      identityFile(std::move(opts.identityFile)),
      cb(BreakerSettings(opts.timeout, opts.clock)) {}

Status SendMessageAPI::SendStats(const std::vector<StatRecord>& records) {
  if (records.empty()) return Fail(Error("there is no payload"));
  SendMessagesApiRequest req;
  req.AgentVersion = agentVersion;
  req.Method = "INCIDENT_LIST";
  req.ProtocolVersion = "0.8";
  // Read again on each call, so a changed identity file takes effect without a restart. If it
  // cannot be opened the id stays empty, and MarshalJSON leaves server_id out.
  if (!identityFile.empty()) req.ServerID = ReadServerId(identityFile).value_or(std::string());
  req.Payload = &records;
  return send(req);
}

Status SendMessageAPI::send(const SendMessagesApiRequest& body) {
  const std::string encoded = body.MarshalJSON();
  const std::string url = baseURL + std::string(kSendMessagePath);
  // Both a transport error and a status other than 200 come back as a failed Status from inside
  // Execute, so the breaker sees them as the result of the call.
  return cb.Execute([&]() -> Status {
    auto resp = client.Post(url, {{"Content-Type", "application/json"}}, encoded);
    if (!resp) return Fail(resp.error());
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
