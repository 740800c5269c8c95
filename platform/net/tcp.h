// TCP listeners and connections for the few services offered over TCP (on loopback), served
// through the same Listener and Conn types as Unix sockets. Addresses are numeric: nothing here
// resolves names, except "localhost", which is 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/result.h"
#include "platform/net/unix.h"

namespace qv::net {

struct HostPort {
  std::string host;
  uint16_t port = 0;
};

// "127.0.0.1:8080", "[::1]:8080", "localhost:8080". Errors name the text.
Result<HostPort> SplitHostPort(std::string_view text);

// Whether `host` (as SplitHostPort returns it) is a loopback address: 127.0.0.0/8, ::1 or
// "localhost".
bool IsLoopbackHost(std::string_view host);

// A listening TCP socket (close-on-exec, SO_REUSEADDR) on a numeric address; port 0 picks a
// free port (see LocalPort). Errors name "listen tcp HOST:PORT".
Result<std::unique_ptr<Listener>> ListenTcp(const HostPort& addr, int backlog = 128);

// The port a socket is bound to.
Result<uint16_t> LocalPort(int fd);

// "ADDRESS:PORT" of the peer of a TCP socket ("[ADDRESS]:PORT" for IPv6), "" for other sockets.
std::string PeerAddress(int fd);

// Connects to a numeric TCP address, waiting at most `timeout`.
Result<std::shared_ptr<Conn>> DialTcp(const HostPort& addr, std::chrono::milliseconds timeout);

}  // namespace qv::net
