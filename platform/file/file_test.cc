#include "platform/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace qv::file {
namespace {

class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-file-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(ReadFileTest, ReadsEveryByte) {
  // Longer than one read, with bytes a text stream might translate or stop at.
  std::string big;
  for (int i = 0; i < 20000; ++i) big.push_back(static_cast<char>(i % 251));
  for (const std::string& content : {std::string(), std::string("key\n"), big}) {
    auto got = ReadFile(Write("f", content));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
  }
}

TEST_F(ReadFileTest, OpenAndReadFailuresCarryPathAndErrno) {
  std::filesystem::create_directory(dir_ + "/d");
  struct Case {
    std::string path;
    std::string want;
    int errnum;
  };
  const Case cases[] = {
      {dir_ + "/missing", "open " + dir_ + "/missing: No such file or directory", ENOENT},
      {dir_ + "/d", "read " + dir_ + "/d: Is a directory", EISDIR},
  };
  for (const Case& c : cases) {
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(ErrnoOf(got.error()), c.errnum);
  }
}

// A read that fails after the first bytes arrived: a pipe whose writer stays open, drained
// without blocking. The bytes already read are not returned as if they were the whole file.
TEST(ReadAllTest, ReadFailingPartWayIsAnError) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  ASSERT_EQ(write(p[1], "a = 1\n", 6), 6);
  auto got = ReadAll(p[0], "pipe");
  close(p[0]);
  close(p[1]);
  ASSERT_FALSE(got.has_value()) << "read as " << *got;
  EXPECT_EQ(got.error().message(), "read pipe: Resource temporarily unavailable");
  EXPECT_EQ(ErrnoOf(got.error()), EAGAIN);
}

}  // namespace
}  // namespace qv::file
