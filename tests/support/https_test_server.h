// HttpsTestServer: runs tests/support/https_server.py (a loopback HTTPS server with a CA made
// at start) in a private temporary directory for one test, and reads back what it received.
// The child is killed when the object goes, or when the test process dies. Used from one
// thread; the server itself serves many connections at once.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qv::testsupport {

class HttpsTestServer {
 public:
  // Null, with `error` filled, when the server could not be started within 30 seconds.
  static std::unique_ptr<HttpsTestServer> Start(std::string* error) {
    const char* src = std::getenv("QV_SOURCE_DIR");
    if (src == nullptr) {
      *error = "QV_SOURCE_DIR is not set (run the test through ctest)";
      return nullptr;
    }
    std::string script = std::string(src) + "/tests/support/https_server.py";
    char tmpl[] = "/tmp/qv-https-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *error = "mkdtemp failed";
      return nullptr;
    }
    std::unique_ptr<HttpsTestServer> s(new HttpsTestServer(tmpl));
    pid_t parent = getpid();
    s->pid_ = fork();
    if (s->pid_ < 0) {
      *error = "fork failed";
      return nullptr;
    }
    if (s->pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      execlp("python3", "python3", script.c_str(), "--dir", tmpl, static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(s->dir_ + "/port");
      int port = 0;
      if (in >> port && port > 0) {
        s->url_ = "https://127.0.0.1:" + std::to_string(port);
        return s;
      }
      int status = 0;
      if (waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        s->pid_ = -1;
        *error = "https_server.py exited with status " + std::to_string(status);
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "https_server.py did not start in time";
    return nullptr;
  }

  ~HttpsTestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:PORT", no trailing slash.
  const std::string& url() const { return url_; }
  // The CA that signed the server's certificate.
  std::string caFile() const { return dir_ + "/ca.pem"; }
  const std::string& dir() const { return dir_; }

  // The answer to every following request, until changed.
  void SetResponse(int status, const std::string& body = "", double delaySeconds = 0) const {
    nlohmann::json j = {{"status", status}, {"body", body}, {"delay", delaySeconds}};
    std::string tmp = dir_ + "/response.json.tmp";
    std::ofstream(tmp) << j.dump();
    std::filesystem::rename(tmp, dir_ + "/response.json");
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

  std::string dir_;
  std::string url_;
  pid_t pid_ = -1;
};

}  // namespace qv::testsupport
