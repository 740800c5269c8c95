/*
 * Checks on real files how a socket file is given to a group and how listeners are kept, replaced
 * and closed over repeated Acquire calls. Both tests work in temporary directories and judge the
 * outcome by file modes, listener pointers and the presence of socket files.
 */
#include "agent/socket.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace qv::agent {
namespace {

TEST(ModifyDovecotSocketTest, AddsGroupReadWriteAndSkipsMissingGroup) {
  char tmpl[] = "/tmp/qv-sock-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/m.sock";
  // A plain file will do, since chown, stat and chmod work on the path whatever its type.
  std::ofstream(path) << "";
  // The set-user-ID bit is there to be lost: 04700 & 0777 gives 0700, and | 0060 makes it 0760.
  ASSERT_EQ(::chmod(path.c_str(), 04700), 0);

  EXPECT_TRUE(ModifyDovecotSocket(path, "no-such-group-qv").has_value());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04700u) << "a missing group changes nothing";

  // The test's own group is used because a file's owner may give it to that group without being
  // root.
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

// Reloads ask for the module and FTP paths again: by role, an unchanged path keeps its
// listener, a changed one gets a new socket and the old file goes, an empty one gets none.
TEST(SocketSetTest, HandsListenersBackByRoleAcrossReloads) {
  testsupport::TempDir dir;
  // This folder does not exist, so the set sees no systemd and creates its own sockets.
  SocketSet set(dir / "not-systemd");
  const std::string mod = dir / "mod.sock", ftp = dir / "ftp.sock", ftp2 = dir / "ftp2.sock";

  auto first = set.Acquire(mod, ftp);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_NE(first->module, nullptr);
  ASSERT_NE(first->ftp, nullptr);
  EXPECT_EQ(first->module->path(), mod);
  EXPECT_EQ(first->ftp->path(), ftp);
  EXPECT_EQ(first->moduleFile, mod) << "an own socket is served at its configured path";

  auto moved = set.Acquire(mod, ftp2);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->module, first->module) << "an unchanged path keeps its listener";
  ASSERT_NE(moved->ftp, nullptr);
  EXPECT_EQ(moved->ftp->path(), ftp2);
  EXPECT_FALSE(std::filesystem::exists(ftp)) << "the socket of a path no longer asked for goes";

  auto without = set.Acquire(mod, "");
  ASSERT_TRUE(without.has_value()) << without.error().message();
  EXPECT_EQ(without->module, first->module);
  EXPECT_EQ(without->ftp, nullptr);
  EXPECT_FALSE(std::filesystem::exists(ftp2));
  EXPECT_TRUE(std::filesystem::exists(mod));

  // The listeners lent out above are destroyed here, so their pointers must not be used
  // afterwards.
  set.CloseAll();
  EXPECT_FALSE(std::filesystem::exists(mod));
}

}  // namespace
}  // namespace qv::agent
