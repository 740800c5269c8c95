// DNS peers for tests: Debian's unbound started on a free loopback port with a generated
// configuration (its own zones, every query logged so tests can count them), and a UDP socket
// that takes queries and never answers. Header-only; each object belongs to one test thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

#include "tests/support/temp_dir.h"

namespace qv::testsupport {

inline constexpr const char* kUnboundBinary = "/usr/sbin/unbound";

// A UDP socket on 127.0.0.1 whose queries nobody reads: a name server that never answers.
class SilentDnsServer {
 public:
  SilentDnsServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "silent DNS server: cannot bind";
    }
    port_ = ntohs(sa.sin_port);
  }
  ~SilentDnsServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentDnsServer(const SilentDnsServer&) = delete;
  SilentDnsServer& operator=(const SilentDnsServer&) = delete;
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// unbound on 127.0.0.1, UDP only, answering its local zones and the forward zones it is given.
class Unbound {
 public:
  // `server_lines` go into the server clause (local-zone:, local-data:, ...), `clauses` after
  // it (forward-zone: ...). Fails the running test and answers null when unbound does not come
  // up within 20 seconds.
  static std::unique_ptr<Unbound> Start(std::string_view server_lines,
                                        std::string_view clauses = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::unique_ptr<Unbound> u(new Unbound());
      if (u->Launch(server_lines, clauses)) return u;
    }
    ADD_FAILURE() << "unbound did not start";
    return nullptr;
  }

  ~Unbound() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Queries unbound has logged for `name` (written without the final dot), of record type
  // `type` ("A", "AAAA", "TXT") or of any type when `type` is empty.
  int QueriesFor(std::string_view name, std::string_view type = {}) const {
    std::ifstream in(dir_.path() + "/unbound.log");
    std::string needle = " " + std::string(name) + ". ";
    if (!type.empty()) needle += std::string(type) + " IN";
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" info: ") != std::string::npos && line.find(needle) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

 private:
  Unbound() = default;

  static uint16_t FreeUdpPort() {
    SilentDnsServer probe;
    return probe.port();
  }

  bool Launch(std::string_view server_lines, std::string_view clauses) {
    port_ = FreeUdpPort();
    std::string conf = dir_.path() + "/unbound.conf";
    {
      std::ofstream out(conf);
      out << "server:\n"
          << "  interface: 127.0.0.1@" << port_ << "\n"
          << "  port: " << port_ << "\n"
          << "  do-daemonize: no\n"
          << "  chroot: \"\"\n"
          << "  username: \"\"\n"
          << "  pidfile: \"\"\n"
          << "  use-syslog: no\n"
          << "  directory: \"" << dir_.path() << "\"\n"
          << "  logfile: \"" << dir_.path() << "/unbound.log\"\n"
          << "  log-queries: yes\n"
          << "  verbosity: 1\n"
          << "  num-threads: 1\n"
          << "  do-ip6: no\n"
          << "  do-tcp: no\n"
          << "  module-config: \"iterator\"\n"
          << "  do-not-query-localhost: no\n"
          << "  access-control: 127.0.0.0/8 allow\n"
          << server_lines << "\n"
          << "remote-control:\n"
          << "  control-enable: no\n"
          << clauses << "\n";
    }
    std::string output = dir_.path() + "/unbound.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string arg_conf = conf;
    char* argv[] = {const_cast<char*>("unbound"), const_cast<char*>("-d"), const_cast<char*>("-c"),
                    arg_conf.data(), nullptr};
    int rc = posix_spawn(&pid_, kUnboundBinary, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return WaitReady();
  }

  // Asks for a name until an answer comes back, while the process still runs.
  bool WaitReady() {
    // id 0x7151, recursion desired, one question: "ready.probe." A IN.
    static const unsigned char kQuery[] = {
        0x71, 0x51, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 5,    'r', 'e',
        'a',  'd',  'y',  5,    'p',  'r',  'o',  'b',  'e',  0,    0x00, 0x01, 0x00, 0x01};
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < give_up) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      sendto(fd, kQuery, sizeof kQuery, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) == 1) {
        unsigned char buf[512];
        ready = recv(fd, buf, sizeof buf, 0) >= 12;
      }
    }
    close(fd);
    return ready;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace qv::testsupport
