// PanelStub: the tests' stand-in for the control panel's FTP authentication socket. Its one
// thread is joined when it goes; Received may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/unix.h"
#include "platform/sync/event.h"
#include "platform/sync/mutex.h"
#include "tests/support/daemon.h"

namespace qv::testsupport {

// Listens on `path` and takes its connections one after another: reads the relayed message
// and answers `reply`, or, when `reply` is empty, answers nothing and keeps the connection
// until the stub goes.
class PanelStub {
 public:
  PanelStub(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    auto l = net::Listener::Listen(path);
    EXPECT_TRUE(l.has_value()) << "control-panel stub: cannot listen on " << path;
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Serve(); });
  }
  ~PanelStub() {
    stop_.Set();
    if (listener_) listener_->Close();
    if (thread_.joinable()) thread_.join();
  }
  PanelStub(const PanelStub&) = delete;
  PanelStub& operator=(const PanelStub&) = delete;

  // The first message relayed to the stub, waited for a while; "" when none came.
  std::string Received() const {
    std::string first;
    WaitUntil([&] {
      MutexLock lock(mu_);
      if (received_.empty()) return false;
      first = received_.front();
      return true;
    });
    return first;
  }

 private:
  void Serve() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      char buf[4096];
      auto n = (*c)->Read(buf, sizeof buf);
      if (n) {
        MutexLock lock(mu_);
        received_.emplace_back(buf, *n);
      }
      // A reply the daemon did not take shows in what the test checks on its side.
      if (!reply_.empty()) {
        (void)(*c)->Write(reply_);
      } else {
        stop_.Wait();
      }
    }
  }

  const std::string reply_;
  std::unique_ptr<net::Listener> listener_;
  Event stop_;
  mutable Mutex mu_;
  std::vector<std::string> received_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace qv::testsupport
