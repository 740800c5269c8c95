/*
 * Plays the client of the module socket in tests. MakeRequest fills in a request, SignedRequest
 * turns it into signed bytes, and Exchange sends bytes over a fresh connection and returns the
 * reply.
 */
#include "tests/support/module_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net/unix.h"
#include "qv/build_config.h"

namespace qv::testsupport {

using namespace std::chrono_literals;

agent::Request MakeRequest(std::string type, std::string user, std::string host,
                           std::optional<std::vector<std::string>> hash) {
  agent::Request r;
  r.Type = std::move(type);
  r.Service = "sshd";
  r.User = std::move(user);
  r.Host = std::move(host);
  r.Hash = std::move(hash);
  r.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  r.Timeout = 5000;
  return r;
}

std::string SignedRequest(agent::Request r, const std::string& key) {
  // The signature goes on a by-value copy, so the caller can alter its request and sign it again.
  r.SignWith(build::kSignaturePrefix, key);
  return r.MarshalJSON();
}

std::optional<std::string> Exchange(const std::string& socket, const std::string& data) {
  auto c = net::DialUnix(socket, 2s);
  EXPECT_TRUE(c.has_value());
  if (!c) return std::nullopt;
  EXPECT_TRUE((*c)->Write(data).has_value());
  (*c)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  char buf[4096];
  auto n = (*c)->Read(buf, sizeof buf);
  if (!n) {
    // Other errors, such as the 10 s deadline passing, also give nullopt but fail the test.
    EXPECT_TRUE(IsEof(n.error()) || ErrnoOf(n.error()) == ECONNRESET) << n.error().message();
    return std::nullopt;
  }
  return std::string(buf, *n);
}

}  // namespace qv::testsupport
