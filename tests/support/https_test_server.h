// HttpsTestServer: runs tests/support/https_server.py (a loopback HTTPS server with a CA made
// at start) in a private temporary directory for one test, sets its answers and reads back what
// it received. HttpsServerTest is the GoogleTest fixture that gives each test a fresh one.
// The child is killed when the object goes; it ends by itself when the test process dies (its
// standard input closes). Used from one thread; the server itself serves many connections at
// once.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/error/result.h"

namespace qv::testsupport {

class HttpsTestServer {
 public:
  // Starts the server and waits (at most 30 s) until it listens. Needs QV_SOURCE_DIR (set by
  // CTest) to find the script.
  static Result<std::unique_ptr<HttpsTestServer>> Start() {
    const char* src = std::getenv("QV_SOURCE_DIR");
    if (src == nullptr)
      return Fail(Errorf("QV_SOURCE_DIR is not set (run the test through ctest)"));
    std::string script = std::string(src) + "/tests/support/https_server.py";
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-https-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Fail(SystemError(errno, "mkdtemp"));
    std::unique_ptr<HttpsTestServer> s(new HttpsTestServer(tmpl));

    // The child reads its standard input until it closes and writes the port to its output.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return Fail(SystemError(errno, "pipe2"));
    s->stdin_ = in[1];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      return Fail(SystemError(errno, "pipe2"));
    }
    std::string log = s->dir_ + "/server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string python = "python3", flag = "--dir";
    char* argv[] = {python.data(), script.data(), flag.data(), s->dir_.data(), nullptr};
    int rc = ::posix_spawnp(&s->pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      s->pid_ = -1;
      return Fail(SystemError(rc, "posix_spawnp python3"));
    }

    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30'000) == 1) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int port = std::atoi(line.c_str());
    if (line.find('\n') == std::string::npos || port <= 0) {
      return Fail(Errorf("https_server.py did not start: {}", ReadFile(log)));
    }
    s->port_ = port;
    s->url_ = "https://127.0.0.1:" + std::to_string(port);
    return s;
  }

  ~HttpsTestServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:PORT", no trailing slash.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // The CA that signed the server's certificate.
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // A private directory that lives as long as the server; tests may put their own files there.
  const std::string& dir() const { return dir_; }

  // The answer to every following request whose path has no answer of its own, until changed.
  void SetResponse(int status, const std::string& body = "", double delaySeconds = 0) {
    nlohmann::json paths = response_.value("paths", nlohmann::json::object());
    response_ = {{"status", status}, {"body", body}, {"delay", delaySeconds}, {"paths", paths}};
    WriteResponse();
  }
  // The answer to every following request for `path` (without the query), until changed.
  void SetResponseFor(const std::string& path, int status, const std::string& body = "") {
    response_["paths"][path] = {{"status", status}, {"body", body}};
    WriteResponse();
  }

  // Every request received so far, oldest first: {"method", "path", "headers", "body"}, header
  // names in lower case.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  explicit HttpsTestServer(std::string dir) : dir_(std::move(dir)) {}

  void WriteResponse() const {
    std::string tmp = dir_ + "/response.json.tmp";
    std::ofstream(tmp) << response_.dump();
    std::filesystem::rename(tmp, dir_ + "/response.json");
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;  // the write end of the child's standard input
  nlohmann::json response_ = nlohmann::json::object();
};

// A fresh server for each test. Proxy settings in the environment are cleared first, so that
// the HTTP clients under test go straight to loopback.
class HttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    auto started = HttpsTestServer::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    server_ = std::move(*started);
  }

  std::unique_ptr<HttpsTestServer> server_;
};

// The JSON values of a body of one JSON text a line (an error-report envelope); empty lines are
// skipped.
inline std::vector<nlohmann::json> JsonLines(const std::string& body) {
  std::vector<nlohmann::json> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

}  // namespace qv::testsupport
