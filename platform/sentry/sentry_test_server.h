// Test support: runs tests/support/sentry_server.py, an HTTPS server on loopback with a CA
// made at start, and reads back the requests it recorded. One instance per test; not
// thread-safe. Needs QV_SOURCE_DIR (set by CTest) to find the script.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/result.h"

namespace qv::sentry::testing {

class SentryTestServer {
 public:
  SentryTestServer() = default;
  SentryTestServer(const SentryTestServer&) = delete;
  SentryTestServer& operator=(const SentryTestServer&) = delete;
  ~SentryTestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  // Starts the server and waits (at most 30 s) until it listens.
  Status Start() {
    const char* source = std::getenv("QV_SOURCE_DIR");
    if (source == nullptr) return Fail(Errorf("QV_SOURCE_DIR is not set"));
    std::string script = std::string(source) + "/tests/support/sentry_server.py";
    char tmpl[] = "/tmp/qv-sentry-server-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Fail(SystemError(errno, "mkdtemp"));
    dir_ = tmpl;
    std::string log = dir_ + "/server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string lifetime = "300";
    std::string python = "python3";
    std::string flag = "--lifetime";
    char* argv[] = {python.data(), script.data(),   dir_.data(),
                    flag.data(),   lifetime.data(), nullptr};
    int rc = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return Fail(SystemError(rc, "posix_spawnp python3"));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ + "/port");
      if (in >> port_) return Ok();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return Fail(Errorf("test server ended early: {}", ReadFile(log)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Fail(Errorf("test server did not start: {}", ReadFile(log)));
  }

  int port() const { return port_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string dir() const { return dir_; }
  // "https://127.0.0.1:PORT".
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // The recorded requests, oldest first: {"method", "path", "headers", "body"}.
  std::vector<nlohmann::json> Requests() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/requests")) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> out;
    for (const auto& f : files) out.push_back(nlohmann::json::parse(ReadFile(f.string())));
    return out;
  }

 private:
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The lines of an envelope body.
inline std::vector<nlohmann::json> EnvelopeLines(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace qv::sentry::testing
