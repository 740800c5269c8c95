#include <fmt/format.h>

#include <charconv>
#include <map>
#include <memory>
#include <optional>

#include "agent/admin/admin.h"
#include "agent/serving/address.h"
#include "platform/text/text.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// Decodes %XX and "+" of a query component; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must be present: "%4" fails here, while "%41" has its last digit at index
      // 2 of 3 and gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The first digit is the high half: "%2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(hi << 4 | lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query's parameters; nullopt for a malformed one.
std::optional<std::map<std::string, std::string>> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    // Without an "&" the position is npos and substr takes the whole rest.
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Tolerates stray separators, as in "a=1&&b=2".
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Decoding comes after the splitting, so that an escaped "&" or "=" stays part of its name or
    // value.
    auto name = PercentDecode(part.substr(0, eq));
    auto value = PercentDecode(eq == std::string_view::npos ? "" : part.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    // Of a repeated name the last value wins: "user=a&user=b" gives "b". A name without "=" gets
    // an empty value.
    out[*name] = *value;
  }
  return out;
}

AdminResponse JsonResponse(int status, const json& body) {
  AdminResponse r;
  r.status = status;
  // Names can hold bytes that are not valid UTF-8, for instance from "%ff" in a query. The default
  // handler would throw on them; this one writes the replacement character.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return r;
}

AdminResponse ErrorResponse(int status, std::string_view message) {
  return JsonResponse(status, json{{"error", message}});
}

// What a request names, by the module protocol's rules: an address is an address literal (what
// ToIP keeps without a look-up: "192.0.2.9/alice" is none, though it has a pair key's form),
// a user name is text (a JSON string's UTF-8). Empty means not given.
std::optional<std::string> badName(std::string_view user, std::string_view ip) {
  for (size_t i = 0; i < user.size();) {
    size_t n = text::ValidSequenceLength(user, i);
    if (n == 0) return "user must be UTF-8 text";
    i += n;
  }
  if (!ip.empty() && !IsAddressLiteral(ip)) return "ip must be an IPv4 or IPv6 address";
  return std::nullopt;
}

AdminResponse FromResult(const Result<json>& r) {
  if (!r) return ErrorResponse(500, r.error().message());
  return JsonResponse(200, *r);
}

// The most locks one page holds.
constexpr size_t kMaxPageLocks = 10'000;

// GET /locks: the whole listing streamed, or with `limit` one page of it.
AdminResponse LocksResponse(Admin& admin, const std::string& user, const std::string& ip,
                            const std::string& limitText, const std::string& cursor) {
  size_t limit = 0;
  if (!limitText.empty()) {
    auto [end, ec] = std::from_chars(limitText.data(), limitText.data() + limitText.size(), limit);
    if (ec != std::errc() || end != limitText.data() + limitText.size() || limit == 0 ||
        limit > kMaxPageLocks) {
      return ErrorResponse(400, fmt::format("limit must be a number from 1 to {}", kMaxPageLocks));
    }
  }
  std::string after;
  if (!cursor.empty()) {
    auto key = CursorKey(cursor);
    if (!key) return ErrorResponse(400, "malformed cursor");
    after = std::move(*key);
  }
  auto listing = admin.ListLocks(user, ip, after);
  if (!listing) {
    if (!HasKind(listing.error(), kWalkBusy)) return ErrorResponse(500, listing.error().message());
    AdminResponse busy = ErrorResponse(503, listing.error().message());
    busy.headers.emplace_back("Retry-After", "5");
    return busy;
  }
  if (limit > 0) return FromResult((*listing)->Page(limit));
  AdminResponse r;
  r.stream = [held = std::shared_ptr<Admin::LockListing>(std::move(*listing))](std::string& out) {
    return held->Stream(out);
  };
  return r;
}

}  // namespace

AdminResponse Handle(Admin& admin, Metrics* metrics, const AdminRequest& req, uid_t peerUid,
                     uid_t self) {
  // The socket file is root's with mode 0600; the peer is checked all the same, so that a
  // changed mode or a socket handed over with a wider one lets nobody else in.
  if (peerUid != 0 && peerUid != self) return ErrorResponse(403, "root only");

  std::string_view target = req.target;
  size_t qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  auto query = ParseQuery(qmark == std::string_view::npos ? "" : target.substr(qmark + 1));
  if (!query) return ErrorResponse(400, "malformed query");
  auto param = [&query](const std::string& name) {
    auto it = query->find(name);
    return it == query->end() ? std::string() : it->second;
  };

  const bool get = req.method == "GET" || req.method == "HEAD";
  if (path == "/status" || path == "/locks" || path == "/explain" || path == "/metrics") {
    if (!get) return ErrorResponse(405, "method not allowed");
  } else if (path == "/unlock") {
    if (req.method != "POST") return ErrorResponse(405, "method not allowed");
  } else {
    return ErrorResponse(404, "not found");
  }

  if (path == "/status") return JsonResponse(200, admin.Status());
  if (path == "/locks") {
    if (auto bad = badName(param("user"), param("ip"))) return ErrorResponse(400, *bad);
    return LocksResponse(admin, param("user"), param("ip"), param("limit"), param("cursor"));
  }
  if (path == "/explain") {
    if (param("user").empty()) return ErrorResponse(400, "explain needs user");
    // The host may be a name to resolve, as a module's may.
    if (auto bad = badName(param("user"), "")) return ErrorResponse(400, *bad);
    return FromResult(admin.Explain(param("user"), param("ip")));
  }
  if (path == "/metrics") {
    if (!metrics) return ErrorResponse(404, "metrics are off");
    AdminResponse r;
    r.contentType = std::string(kMetricsContentType);
    r.body = metrics->Expose();
    return r;
  }
  // POST /unlock
  json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (!body.is_object()) return ErrorResponse(400, "the body must be a JSON object");
  std::string user, ip;
  bool autowhitelist = false;
  bool fleet = false;
  for (const auto& [name, value] : body.items()) {
    if (name == "autowhitelist" || name == "fleet") {
      if (!value.is_boolean()) return ErrorResponse(400, name + " must be true or false");
      (name == "fleet" ? fleet : autowhitelist) = value.get<bool>();
      continue;
    }
    if (name != "user" && name != "ip") return ErrorResponse(400, "unknown member " + name);
    if (!value.is_string()) return ErrorResponse(400, name + " must be a string");
    (name == "user" ? user : ip) = value.get<std::string>();
  }
  if (user.empty() && ip.empty()) return ErrorResponse(400, "unlock needs user, ip or both");
  if (autowhitelist && fleet) {
    return ErrorResponse(400, "an unlock is of an autowhitelist or of the fleet, not both");
  }
  if (autowhitelist && (user.empty() || ip.empty())) {
    return ErrorResponse(400, "unlock of an autowhitelist needs user and ip");
  }
  if (fleet && (!user.empty() || ip.empty())) {
    return ErrorResponse(400, "a fleet unlock takes an ip alone");
  }
  if (auto bad = badName(user, ip)) return ErrorResponse(400, *bad);
  if (autowhitelist) return FromResult(admin.UnlockAutowhitelist(user, ip, peerUid));
  if (!fleet) return FromResult(admin.Unlock(user, ip, peerUid));
  // The fleet is told first: a local unlock that went ahead of a failed fleet one would look
  // like success.
  auto sent = admin.FleetUnlock(ip, peerUid);
  if (!sent) return FromResult(Result<json>(Fail(sent.error())));
  auto local = admin.Unlock(user, ip, peerUid);
  if (local) (*local)["fleet"] = *sent;
  return FromResult(std::move(local));
}

}  // namespace qv::agent
