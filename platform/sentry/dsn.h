// Dsn: the data source name of an error-reporting project, parsed into the parts that the
// transport needs. "SCHEME://PUBLIC_KEY[:SECRET]@HOST[:PORT][/PATH]/PROJECT_ID". A value type.
#pragma once

#include <string>
#include <string_view>

#include "platform/error/result.h"

namespace qv::sentry {

class Dsn {
 public:
  static Result<Dsn> Parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& publicKey() const { return publicKey_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  const std::string& projectId() const { return projectId_; }

  // The envelope endpoint: "SCHEME://HOST[:PORT][/PATH]/api/PROJECT_ID/envelope/".
  std::string EnvelopeUrl() const;
  // The DSN without its secret part, as it may travel in an envelope header.
  std::string PublicText() const;

 private:
  std::string HostPort() const;

  std::string scheme_;
  std::string publicKey_;
  std::string host_;  // IPv6 literals without brackets
  int port_ = 0;
  std::string path_;  // the prefix before the project id, without a trailing "/"
  std::string projectId_;
};

}  // namespace qv::sentry
