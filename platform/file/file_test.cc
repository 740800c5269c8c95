/*
 * Checks the whole-file readers against real files in a fresh temporary directory. A fixture
 * builds the same entries for each of its tests; a table then pairs a file and options with either
 * the expected bytes or the exact message and errno. Further tests cover the Secret reader, paths
 * relative to a directory descriptor, and a pipe whose read fails part-way.
 */
#include "platform/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

// Cases name only the options they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv::file {
namespace {

namespace fs = std::filesystem;

class ReadAllTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qv_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Write("small", "key\n");
    Write("empty", "");
    // Longer than the reader's 4096-byte buffer, so it takes at least three reads: 4096 + 4096 +
    // 1808.
    Write("big", std::string(10000, 'x'));
    fs::create_directory(dir_ / "sub");
    // No writer ever opens it, so a blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "small", dir_ / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(ReadAllTest, ContentOrTheError) {
  // One read and its outcome: `content` decides which half is checked, so `message` and `errnum`
  // count only for a failure.
  struct Case {
    std::string file;
    ReadOptions opts;
    std::optional<std::string> content;  // nullopt: fails
    std::string message;                 // with the path for "@"
    int errnum;
  };
  const std::string big(10000, 'x');
  // The caps 10000 and 9999 sit at the edge of the 10000-byte file: a cap equal to the size
  // passes, one byte less fails.
  const Case cases[] = {
      {"small", {}, "key\n", "", 0},
      {"empty", {}, "", "", 0},
      {"big", {}, big, "", 0},  // more than one read
      {"big", {.maxBytes = 10000}, big, "", 0},
      {"big", {.maxBytes = 9999}, std::nullopt, "@ is larger than 9999 bytes", 0},
      {"big", {.maxBytes = 100, .wipe = true}, std::nullopt, "@ is larger than 100 bytes", 0},
      {"missing", {}, std::nullopt, "open @: No such file or directory", ENOENT},
      // Only regular files: a directory, a FIFO without a writer (which would block the
      // reader) and a device that never ends are refused at once.
      {"sub", {}, std::nullopt, "@ is not a regular file", 0},
      {"sub", {.name = "key file k"}, std::nullopt, "key file k is not a regular file", 0},
      {"sub", {.endAtReadError = true}, std::nullopt, "@ is not a regular file", 0},
      {"fifo", {}, std::nullopt, "@ is not a regular file", 0},
      {"/dev/zero", {}, std::nullopt, "/dev/zero is not a regular file", 0},
      {"link", {}, "key\n", "", 0},
      {"link",
       {.followSymlink = false},
       std::nullopt,
       "open @: Too many levels of symbolic links",
       ELOOP},
      {"missing",
       {.endAtReadError = true},
       std::nullopt,
       "open @: No such file or directory",
       ENOENT},
      {"missing",
       {.name = "key file k"},
       std::nullopt,
       "open key file k: No such file or directory",
       ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.message);
    // Absolute names such as /dev/zero are used as they are; the others are looked up in the
    // fixture's directory.
    const std::string path = c.file.starts_with('/') ? c.file : Path(c.file);
    Result<std::string> got = ReadAll(path, c.opts);
    if (c.content) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.content);
      continue;
    }
    ASSERT_FALSE(got);
    std::string want = c.message;
    // Rows with a name option hold no "@", since that name stands in for the path in the message.
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    EXPECT_EQ(got.error().message(), want);
    // Zero for refusals that come from a check and not from a failed system call.
    EXPECT_EQ(ErrnoOf(got.error()), c.errnum);
  }
}

TEST_F(ReadAllTest, SecretsReadLikeTexts) {
  Result<Secret> key = ReadSecret(Path("small"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->view(), "key\n");
  Result<Secret> big = ReadSecret(Path("big"), {.maxBytes = 100});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), Path("big") + " is larger than 100 bytes");
  Result<Secret> fifo = ReadSecret(Path("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), Path("fifo") + " is not a regular file");
}

TEST_F(ReadAllTest, RelativeToADirectory) {
  int dirFd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  Result<std::string> got = ReadAllAt(dirFd, "small");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "key\n");
  // The message carries the relative path as passed, without the directory.
  Result<std::string> missing = ReadAllAt(dirFd, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open missing: No such file or directory");
  ::close(dirFd);
}

// A read that fails after the first bytes arrived: a pipe whose writer stays open, drained
// without blocking. The bytes already read are not returned as if they were the whole file.
TEST(ReadAllFromTest, ReadFailingPartWayIsAnError) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  // Six bytes arrive in the first read; the second finds the pipe empty with its writer open and
  // gets EAGAIN, where a closed writer would have given a normal end.
  ASSERT_EQ(write(p[1], "a = 1\n", 6), 6);
  auto got = ReadAllFrom(p[0], {.name = "pipe"});
  // Closed before the assertions, which may leave the test early.
  close(p[0]);
  close(p[1]);
  ASSERT_FALSE(got.has_value()) << "read as " << *got;
  EXPECT_EQ(got.error().message(), "read pipe: Resource temporarily unavailable");
  EXPECT_EQ(ErrnoOf(got.error()), EAGAIN);
}

}  // namespace
}  // namespace qv::file
