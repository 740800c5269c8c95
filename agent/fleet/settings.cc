/*
 * Parses and checks the fleet's NATS settings before they are used. The URL check runs each entry
 * through the parser, then applies the transport rules to the parsed scheme and host, and stops at
 * the first failure. The name checks share the server id's rule.
 */
#include "agent/fleet/settings.h"

#include "agent/fleet/server_id.h"
#include "platform/net/tcp.h"

namespace qv::agent::fleet {

Result<NatsUrl> ParseNatsUrl(std::string_view text) {
  NatsUrl url{"nats", "", 0};
  std::string_view rest = text;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    url.scheme = std::string(rest.substr(0, scheme));
    rest.remove_prefix(scheme + 3);
    if (url.scheme != "nats" && url.scheme != "tls") {
      return Fail(Errorf("NATS URL {:?}: scheme {:?} is neither nats nor tls", std::string(text),
                         url.scheme));
    }
  }
  // Comes before the host is split because the later errors quote the whole text; this one quotes
  // only what follows the first '@'.
  if (rest.find('@') != std::string_view::npos) {
    return Fail(
        Errorf("NATS URL of host {:?} holds user info: put the user and password into "
               "fleet_nats_creds_file instead",
               std::string(rest.substr(rest.find('@') + 1))));
  }
  // Drops one trailing slash, which would otherwise end up in the port.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  auto hp = net::SplitHostPort(rest);
  if (!hp) return Fail(Wrap(hp.error(), fmt::format("NATS URL {:?}", std::string(text))));
  if (hp->host.empty() || hp->port == 0) {
    return Fail(Errorf("NATS URL {:?}: a host and a port are needed", std::string(text)));
  }
  url.host = hp->host;
  url.port = hp->port;
  return url;
}

Status CheckNatsUrls(std::span<const std::string> urls, bool haveCaFile, bool haveCredentials) {
  for (const std::string& text : urls) {
    auto url = ParseNatsUrl(text);
    if (!url) return Fail(url.error());
    if (url->scheme == "tls" && !haveCaFile) {
      return Fail(Errorf("NATS URL {:?} asks for TLS: set fleet_nats_ca_file", text));
    }
    // Either a CA file or credentials lifts the loopback rule. An empty list passes.
    if (!haveCaFile && !haveCredentials && !net::IsLoopbackHost(url->host)) {
      return Fail(
          Errorf("NATS URL {:?} is not a loopback address: without TLS "
                 "(fleet_nats_ca_file) and credentials (fleet_nats_creds_file) the fleet's "
                 "messages would cross the network in clear",
                 text));
    }
  }
  return Ok();
}

bool ValidStreamName(std::string_view name) { return ValidServerId(name); }

bool ValidSubjectPrefix(std::string_view subject) {
  size_t start = 0;
  while (true) {
    size_t dot = subject.find('.', start);
    if (!ValidServerId(subject.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    // The length limit covers the whole prefix, dots included; "a.b" passes through here on its
    // second token.
    if (dot == std::string_view::npos) return subject.size() <= 128;
    start = dot + 1;
  }
}

}  // namespace qv::agent::fleet
