#include "platform/sentry/dsn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qv::sentry {
namespace {

Error DsnError(std::string_view reason) { return Errorf("invalid DSN: {}", reason); }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<Dsn> Dsn::Parse(std::string_view text) {
  Dsn dsn;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return Fail(DsnError("missing scheme"));
  dsn.scheme_ = Lower(text.substr(0, sep));
  if (dsn.scheme_ != "http" && dsn.scheme_ != "https") return Fail(DsnError("invalid scheme"));
  std::string_view rest = text.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);

  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return Fail(DsnError("empty username"));
  std::string_view userinfo = authority.substr(0, at);
  std::string_view hostport = authority.substr(at + 1);
  dsn.publicKey_ = std::string(userinfo.substr(0, userinfo.find(':')));
  if (dsn.publicKey_.empty()) return Fail(DsnError("empty username"));

  std::string_view portText;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail(DsnError("invalid host"));
    dsn.host_ = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(DsnError("invalid host"));
      portText = after.substr(1);
    }
  } else {
    size_t colon = hostport.find(':');
    dsn.host_ = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) portText = hostport.substr(colon + 1);
  }
  if (dsn.host_.empty()) return Fail(DsnError("empty host"));
  // Brackets only enclose an IPv6 address; inside the host they could not be written back.
  if (dsn.host_.find_first_of("[]") != std::string::npos) return Fail(DsnError("invalid host"));
  dsn.port_ = dsn.scheme_ == "https" ? 443 : 80;
  if (!portText.empty()) {
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
      return Fail(DsnError("invalid port"));
    }
    dsn.port_ = port;
  }

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 == path.size()) {
    return Fail(DsnError("empty project id"));
  }
  dsn.projectId_ = std::string(path.substr(last + 1));
  dsn.path_ = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::HostPort() const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  bool defaultPort = (scheme_ == "https" && port_ == 443) || (scheme_ == "http" && port_ == 80);
  return defaultPort ? host : fmt::format("{}:{}", host, port_);
}

std::string Dsn::EnvelopeUrl() const {
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme_, HostPort(), path_, projectId_);
}

std::string Dsn::PublicText() const {
  return fmt::format("{}://{}@{}{}/{}", scheme_, publicKey_, HostPort(), path_, projectId_);
}

}  // namespace qv::sentry
