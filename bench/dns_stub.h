// A name server stub for benchmarks: a UDP socket on 127.0.0.1 answering every query at once
// with "no such name" (NXDOMAIN), so every blocklist look-up is a miss that costs one exchange
// per query. One thread, owned by the object and joined by its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace qv::bench {

class NxDomainServer {
 public:
  NxDomainServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("dns stub");
      std::exit(1);
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~NxDomainServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  NxDomainServer(const NxDomainServer&) = delete;
  NxDomainServer& operator=(const NxDomainServer&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint64_t answered() const { return answered_.load(); }

 private:
  void Serve() {
    unsigned char buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      // The query itself with the answer bits: response, recursion available, NXDOMAIN.
      buf[2] = static_cast<unsigned char>(0x80 | (buf[2] & 0x01));
      buf[3] = 0x83;
      for (int i = 6; i < 12; ++i) buf[i] = 0;
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      answered_.fetch_add(1);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0};
  std::thread thread_;
};

}  // namespace qv::bench
