#include "platform/net/unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace qv::net {
namespace {

using namespace std::chrono_literals;

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-net-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/s.sock";
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_, path_;
};

TEST_F(UnixSocketTest, ExchangeDeadlineEofAndCredentials) {
  auto l = Listener::Listen(path_);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  EXPECT_TRUE(IsListeningUnixStream((*l)->fd()));
  auto client = DialUnix(path_, 1s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  EXPECT_FALSE(IsListeningUnixStream((*server)->fd()));

  ASSERT_TRUE((*client)->Write("hello").has_value());
  char buf[16];
  auto n = (*server)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "hello");

  auto cred = (*server)->PeerCred();
  ASSERT_TRUE(cred.has_value());
  EXPECT_EQ(cred->pid, getpid());

  (*server)->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  auto timed = (*server)->Read(buf, sizeof buf);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(IsTimeout(timed.error()));

  client->reset();
  (*server)->SetReadDeadline(std::nullopt);
  auto eof = (*server)->Read(buf, sizeof buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(IsEof(eof.error()));
  auto pipe = (*server)->Write("x");
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(ErrnoOf(pipe.error()), EPIPE);
}

TEST_F(UnixSocketTest, ShutdownWakesBlockedReadAndAccept) {
  auto l = Listener::Listen(path_);
  ASSERT_TRUE(l.has_value());
  auto client = DialUnix(path_, 1s);
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  std::thread reader([&] {
    char buf[4];
    auto r = (*server)->Read(buf, sizeof buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "use of closed network connection");
  });
  std::thread acceptor([&] {
    auto r = (*l)->Accept();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "use of closed network connection");
  });
  std::this_thread::sleep_for(20ms);
  (*server)->Shutdown();
  (*l)->Close();
  reader.join();
  acceptor.join();
  struct stat st;
  EXPECT_NE(::stat(path_.c_str(), &st), 0) << "own socket file is removed on close";
}

TEST_F(UnixSocketTest, WriteWaitsForRoomUntilTheDeadline) {
  auto l = Listener::Listen(path_);
  ASSERT_TRUE(l.has_value());
  // Far more than the socket buffers hold, so a write has to wait for the reader.
  const std::string big(4 << 20, 'x');

  auto stalled = DialUnix(path_, 1s);
  ASSERT_TRUE(stalled.has_value());
  auto unread = (*l)->Accept();
  ASSERT_TRUE(unread.has_value());
  // Accepted connections are blocking; waits and deadlines go through poll.
  EXPECT_EQ(::fcntl((*unread)->fd(), F_GETFL) & O_NONBLOCK, 0);
  (*unread)->SetWriteDeadline(std::chrono::steady_clock::now() + 50ms);
  auto timed = (*unread)->Write(big);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(IsTimeout(timed.error())) << timed.error().message();

  auto reading = DialUnix(path_, 1s);
  ASSERT_TRUE(reading.has_value());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  size_t got = 0;
  std::thread reader([&] {
    std::vector<char> buf(64 << 10);
    while (got < big.size()) {
      auto n = (*reading)->Read(buf.data(), buf.size());
      if (!n) break;
      got += *n;
    }
  });
  (*server)->SetWriteDeadline(std::chrono::steady_clock::now() + 30s);
  auto full = (*server)->Write(big);
  reader.join();
  EXPECT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(got, big.size());

  (*server)->Shutdown();
  auto closed = (*server)->Write("x");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "use of closed network connection");
}

TEST_F(UnixSocketTest, DialFailures) {
  auto missing = DialUnix(path_, 100ms);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  auto l = Listener::Listen(path_);
  ASSERT_TRUE(l.has_value());
  auto taken = Listener::Listen(path_);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(ErrnoOf(taken.error()), EADDRINUSE);
}

}  // namespace
}  // namespace qv::net
