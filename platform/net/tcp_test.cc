#include "platform/net/tcp.h"

#include <gtest/gtest.h>

namespace qv::net {
namespace {

using namespace std::chrono_literals;

TEST(TcpTest, SplitHostPortAndLoopback) {
  struct Case {
    std::string text;
    std::string host;  // empty: an error
    uint16_t port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:9000", "127.0.0.1", 9000, true},
      {"127.1.2.3:1", "127.1.2.3", 1, true},
      {"[::1]:80", "::1", 80, true},
      {"localhost:0", "localhost", 0, true},
      {"192.0.2.1:80", "192.0.2.1", 80, false},
      {"0.0.0.0:80", "0.0.0.0", 80, false},
      {"[::]:80", "::", 80, false},
      {"example.org:80", "example.org", 80, false},
      {"127.0.0.1", "", 0, false},
      {"127.0.0.1:", "", 0, false},
      {"127.0.0.1:65536", "", 0, false},
      {"127.0.0.1:8x", "", 0, false},
      {"::1:80", "", 0, false},
      {":80", "", 0, false},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.text);
    if (c.host.empty()) {
      EXPECT_FALSE(hp.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << c.text << ": " << hp.error().message();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(IsLoopbackHost(hp->host), c.loopback) << c.text;
  }
}

TEST(TcpTest, ListenDialAndAddresses) {
  // Port 0 has the system pick a free port, so the test does not depend on a fixed one.
  auto l = ListenTcp({"127.0.0.1", 0});
  ASSERT_TRUE(l.has_value()) << l.error().message();
  auto port = LocalPort((*l)->fd());
  ASSERT_TRUE(port.has_value());
  ASSERT_NE(*port, 0);
  // Can finish before Accept is called, because the kernel completes the handshake for a listening
  // socket.
  auto client = DialTcp({"127.0.0.1", *port}, 1s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  // The client's port is arbitrary, so only the start is compared: rfind from position 0 can match
  // nowhere else.
  EXPECT_EQ(PeerAddress((*server)->fd()).rfind("127.0.0.1:", 0), 0u);
  ASSERT_TRUE((*client)->Write("x").has_value());
  char c;
  ASSERT_TRUE((*server)->Read(&c, 1).has_value());
  EXPECT_EQ(c, 'x');

  // SO_REUSEADDR does not let a second socket listen on the port while `l` is still open.
  EXPECT_FALSE(ListenTcp({"127.0.0.1", *port}).has_value()) << "the port is taken";
  EXPECT_FALSE(ListenTcp({"not-an-address", 0}).has_value());
}

}  // namespace
}  // namespace qv::net
