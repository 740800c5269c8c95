#include "agent/socket.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace qv::agent {
namespace {

TEST(ModifyDovecotSocketTest, AddsGroupReadWriteAndSkipsMissingGroup) {
  char tmpl[] = "/tmp/qv-sock-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/m.sock";
  std::ofstream(path) << "";
  ASSERT_EQ(::chmod(path.c_str(), 04700), 0);

  EXPECT_TRUE(ModifyDovecotSocket(path, "no-such-group-qv").has_value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04700u) << "a missing group changes nothing";

  struct group* g = ::getgrgid(::getgid());
  ASSERT_NE(g, nullptr);
  ASSERT_TRUE(ModifyDovecotSocket(path, g->gr_name).has_value());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0760u) << "group rw added, special bits dropped";
  EXPECT_EQ(st.st_gid, ::getgid());

  auto missing = ModifyDovecotSocket(dir + "/none.sock", g->gr_name);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message().rfind("failed to set '" + std::string(g->gr_name) +
                                                "' group for sock '" + dir + "/none.sock': chown",
                                            0),
            0u)
      << missing.error().message();
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qv::agent
