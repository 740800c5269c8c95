#include "platform/net/unix.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/blocker.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

using testsupport::Blocker;
using testsupport::kPollCalls;

// Each test gets its own directory. rmdir removes only an empty one, so a test that makes anything
// besides path_ has to delete it itself.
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
  // "hello" has been consumed, so nothing is left and the read runs into its deadline.
  auto timed = (*server)->Read(buf, sizeof buf);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(IsTimeout(timed.error()));

  // Dropping the last reference closes the client's descriptor, which the server sees as end of
  // stream. Its write then gets EPIPE as an error and not a fatal SIGPIPE, because Write passes
  // MSG_NOSIGNAL.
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
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  Blocker reader([&] {
    char buf[4];
    auto r = (*server)->Read(buf, sizeof buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "use of closed network connection");
  });
  Blocker acceptor([&] {
    auto r = (*l)->Accept();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "use of closed network connection");
  });
  EXPECT_TRUE(reader.AwaitIn(kPollCalls)) << "the read did not block";
  EXPECT_TRUE(acceptor.AwaitIn(kPollCalls)) << "the accept did not block";
  (*server)->Shutdown();
  (*l)->Close();
  reader.Join();
  acceptor.Join();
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
  // Nobody reads the other end: send fills the buffer, gets EAGAIN, and the wait for room lasts
  // until the 50 ms are over.
  auto timed = (*unread)->Write(big);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(IsTimeout(timed.error())) << timed.error().message();

  auto reading = DialUnix(path_, 1s);
  ASSERT_TRUE(reading.has_value());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  // Written by the reader alone and checked after the join, so it needs no lock.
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

TEST_F(UnixSocketTest, DialWaitsForRoomInAFullBacklogAndNamesThePath) {
  auto l = Listener::Listen(path_, /*backlog=*/0);
  ASSERT_TRUE(l.has_value()) << l.error().message();
  auto queued = DialUnix(path_, 1s);
  ASSERT_TRUE(queued.has_value()) << queued.error().message();
  // The backlog is full now: a dial is no connection, but a bounded wait for one.
  auto full = DialUnix(path_, 50ms);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(IsTimeout(full.error())) << full.error().message();
  EXPECT_EQ(full.error().message(), "dial unix " + path_ + ": i/o timeout");

  ASSERT_TRUE((*l)->Accept().has_value());
  auto next = DialUnix(path_, 1s);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  (*next)->SetReadDeadline(std::chrono::steady_clock::now());
  char c;
  auto silent = (*next)->Read(&c, 1);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().message(), "read unix " + path_ + ": i/o timeout");
}

TEST_F(UnixSocketTest, DialFailures) {
  auto missing = DialUnix(path_, 100ms);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  auto l = Listener::Listen(path_);
  ASSERT_TRUE(l.has_value());
  // Unlike Create, Listen does not replace a file, so a second bind on the path fails.
  auto taken = Listener::Listen(path_);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(ErrnoOf(taken.error()), EADDRINUSE);
}

// Restores the umask on every way out of a test.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// With a umask of 0 nothing is masked out, so the exact bits seen by stat must come from Create's
// own chmod.
TEST_F(UnixSocketTest, CreateSetsTheModeWhateverTheUmaskAndReplacesAFile) {
  UmaskScope open_mask(0);
  // In a folder whose name is close to the address limit the private directory's path would
  // not fit an address: the bind then goes through the directory's descriptor.
  const std::string long_dir = dir_ + "/" + std::string(100 - dir_.size(), 'l');
  ASSERT_EQ(::mkdir(long_dir.c_str(), 0700), 0);
  const std::string long_path = long_dir + "/s";
  // dir_ has 18 bytes, so long_dir has 101 and long_path 103, which fits in 108. The private
  // directory's socket path would have 119 and does not.
  ASSERT_LT(long_path.size(), sizeof(sockaddr_un::sun_path));
  struct Case {
    std::string path;
    mode_t mode;
    bool stale_file;
  };
  for (const Case& c :
       {Case{path_, 0600, true}, Case{path_, 0660, false}, Case{long_path, 0600, false}}) {
    SCOPED_TRACE(c.path);
    if (c.stale_file) {
      int fd = ::open(c.path.c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
    }
    auto l = Listener::Create(c.path, c.mode);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_TRUE(IsAccepting(c.path));
    EXPECT_TRUE(DialUnix(c.path, 1s).has_value());
    (*l)->Close();
    EXPECT_NE(::stat(c.path.c_str(), &st), 0) << "own socket file is removed on close";
  }
  ::rmdir(long_dir.c_str());  // fails when something was left in it
  // The folder is gone only if rmdir found it empty, which proves that Create removed its private
  // directory there.
  EXPECT_NE(::access(long_dir.c_str(), F_OK), 0);
  // Nothing but the sockets was ever left beside them.
  int entries = 0;
  for (DIR* d = ::opendir(dir_.c_str()); d != nullptr;) {
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      ::closedir(d);
      break;
    }
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
  }
  EXPECT_EQ(entries, 0);
}

TEST_F(UnixSocketTest, CreateTakesARelativePath) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  // A path without a slash puts the private directory into the working directory; the check by
  // absolute path shows where the socket ended up.
  auto l = Listener::Create("s.sock", 0600);
  EXPECT_TRUE(l.has_value()) << l.error().message();
  EXPECT_TRUE(IsAccepting(path_));
  // Close unlinks the same relative name, so it has to run before the working directory changes
  // back.
  if (l) (*l)->Close();
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(IsAccepting(path_));
}

TEST_F(UnixSocketTest, CreateFailuresNameThePath) {
  // mkdtemp fails first here, yet the message names the caller's path and not the private
  // directory's.
  auto missing_dir = Listener::Create(dir_ + "/none/s.sock", 0600);
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message(),
            "listen unix " + dir_ + "/none/s.sock: No such file or directory");
  ::mkdir((dir_ + "/d").c_str(), 0700);
  // Bind, chmod and listen succeed; only the final rename fails, because a socket file cannot
  // replace a directory.
  auto onto_dir = Listener::Create(dir_ + "/d", 0600);
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_EQ(ErrnoOf(onto_dir.error()), EISDIR);
  ::rmdir((dir_ + "/d").c_str());
}

TEST_F(UnixSocketTest, IsAcceptingTellsALiveSocketFromAStaleOne) {
  EXPECT_FALSE(IsAccepting(path_));
  auto l = Listener::Listen(path_);
  ASSERT_TRUE(l.has_value());
  EXPECT_TRUE(IsAccepting(path_));
  // A socket file whose listener is gone (a crashed process) is stale.
  int fd = ::dup((*l)->fd());
  // Destroying the listener removes its file, which frees the path for the bind below.
  l->reset();
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  // Bound but never listening. Closing a socket leaves its file behind, so a later connect finds
  // the file and is refused.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  ::close(fd);
  EXPECT_FALSE(IsAccepting(path_));
}

TEST_F(UnixSocketTest, CancelledAcceptKeepsPendingConnections) {
  auto l = Listener::Listen(path_);
  ASSERT_TRUE(l.has_value());
  Event cancel;
  Blocker acceptor([&] {
    auto r = (*l)->Accept(&cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "use of closed network connection");
  });
  EXPECT_TRUE(acceptor.AwaitIn(kPollCalls)) << "the accept did not block";
  cancel.Set();
  acceptor.Join();
  // Connections made while nobody accepts wait for the next Accept.
  auto client = DialUnix(path_, 1s);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->Write("queued").has_value());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  char buf[16];
  auto n = (*server)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "queued");
}

TEST_F(UnixSocketTest, ShutdownReadLosesNoWrittenByte) {
  auto l = Listener::Listen(path_);
  ASSERT_TRUE(l.has_value());
  auto client = DialUnix(path_, 1s);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE((*client)->Write("before").has_value());
  (*server)->ShutdownRead();
  // The peer learns at once that a further request would not be read.
  auto late = (*client)->Write("after");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(ErrnoOf(late.error()), EPIPE);
  char buf[16];
  auto n = (*server)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "before");
  auto eof = (*server)->Read(buf, sizeof buf);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(IsEof(eof.error()));
  // The reply still goes out.
  ASSERT_TRUE((*server)->Write("reply").has_value());
  n = (*client)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "reply");

  // A blocked read wakes up.
  auto idle = DialUnix(path_, 1s);
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  auto idle_server = (*l)->Accept();
  ASSERT_TRUE(idle_server.has_value());
  Blocker reader([&] {
    char b[4];
    auto r = (*idle_server)->Read(b, sizeof b);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsEof(r.error()));
  });
  EXPECT_TRUE(reader.AwaitIn(kPollCalls)) << "the read did not block";
  (*idle_server)->ShutdownRead();
  reader.Join();
}

}  // namespace
}  // namespace qv::net
