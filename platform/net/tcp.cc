/*
 * Turns numeric host and port pairs into listening or connected TCP sockets, handed out as
 * Listener and Conn. SplitHostPort parses text into a HostPort without judging the host; ListenTcp
 * and DialTcp pass that through Resolve, which does, and then use the resulting family and length
 * for their system calls. Failures carry the operation and address in their text. LocalPort and
 * PeerAddress go the other way, from a socket back to its addresses.
 */
#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace qv::net {
namespace {

// Room for an address of either family; `len` is the size of the one filled in, which bind and
// connect need.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Result<SockAddr> Resolve(const HostPort& addr) {
  SockAddr out;
  const std::string host = addr.host == "localhost" ? "127.0.0.1" : addr.host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // Ports are kept in network byte order: 8080 is 0x1f90 and must lie in memory as 1f 90.
    v4->sin_port = htons(addr.port);
    out.len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(addr.port);
    out.len = sizeof *v6;
  } else {
    return Fail(Errorf("not a numeric address: {:?}", addr.host));
  }
  return out;
}

// Brackets a host that contains a colon, so ::1 with port 80 reads [::1]:80, the form
// SplitHostPort accepts.
std::string Text(const HostPort& addr) {
  return addr.host.find(':') == std::string::npos ? fmt::format("{}:{}", addr.host, addr.port)
                                                  : fmt::format("[{}]:{}", addr.host, addr.port);
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("address {:?}: {}", std::string(text), why));
  };
  // The last colon, since an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // In "::1:80" the final group could belong to the address or be the port, so it is refused.
    return bad("an IPv6 address must be in brackets");
  }
  if (host.empty()) return bad("missing host");
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is not a digit, so "8x" yields 8 and only the
  // `end` check refuses it. 65536 fits an unsigned and needs the explicit limit.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return bad("invalid port");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(value)};
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  in_addr v4{};
  in6_addr v6{};
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string h(host);
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<std::unique_ptr<Listener>> ListenTcp(const HostPort& addr, int backlog) {
  const std::string op = fmt::format("listen tcp {}", Text(addr));
  auto sa = Resolve(addr);
  if (!sa) return Fail(Wrap(sa.error(), op));
  int fd = ::socket(sa->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError(errno, op));
  // Lets bind succeed while old connections on the port are still in TIME_WAIT; it has to be set
  // before bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, sa->get(), sa->len) != 0 || ::listen(fd, backlog) != 0) {
    // Taken before close, which may overwrite errno.
    Error e = SystemError(errno, op);
    ::close(fd);
    return Fail(e);
  }
  // The text is the address as requested, so port 0 still shows as 0; LocalPort tells the port
  // chosen.
  return Listener::FromFd(fd, Text(addr));
}

Result<uint16_t> LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(SystemError(errno, "getsockname"));
  }
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return Fail(Error("getsockname: not a TCP socket"));
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Also the way out for a socket that is not connected.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  // Large enough for the text of either family.
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

Result<std::shared_ptr<Conn>> DialTcp(const HostPort& addr, std::chrono::milliseconds timeout) {
  const std::string op = fmt::format("dial tcp {}", Text(addr));
  auto sa = Resolve(addr);
  if (!sa) return Fail(Wrap(sa.error(), op));
  // Non-blocking, so that connect returns at once and the wait can be limited by `timeout`.
  int fd = ::socket(sa->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(SystemError(errno, op));
  // Holds the descriptor from here on; the error returns below have no close of their own, unlike
  // those in ListenTcp.
  auto conn = std::make_shared<Conn>(fd);
  // A connect that completes at once falls through to the fcntl, which clears O_NONBLOCK. One
  // still in progress is left to AwaitConnect.
  if (::connect(fd, sa->get(), sa->len) != 0) {
    if (errno != EINPROGRESS) return Fail(SystemError(errno, op));
    if (auto s = AwaitConnect(fd, timeout, op); !s) return Fail(s.error());
    return conn;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return conn;
}

}  // namespace qv::net
