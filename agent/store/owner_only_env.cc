#include "agent/store/owner_only_env.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/log/log.h"

namespace qv::agent {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// Creates `fname` 0600 (or gives an existing one that mode) before the wrapped Env opens it:
// an open of an existing file keeps its mode, so the file is never readable by others, not
// even between its creation and a later change of mode.
leveldb::Status ownerOnly(const std::string& fname) {
  int fd =
      ::open(fname.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kFileMode);
  if (fd < 0) return leveldb::Status::IOError(fname, std::strerror(errno));
  int rc = ::fchmod(fd, kFileMode);
  int err = errno;
  ::close(fd);
  if (rc != 0) return leveldb::Status::IOError(fname, std::strerror(err));
  return leveldb::Status::OK();
}

}  // namespace

OwnerOnlyEnv::OwnerOnlyEnv(leveldb::Env* target)
    : leveldb::EnvWrapper(target != nullptr ? target : leveldb::Env::Default()) {}

leveldb::Status OwnerOnlyEnv::NewWritableFile(const std::string& fname,
                                              leveldb::WritableFile** result) {
  if (leveldb::Status s = ownerOnly(fname); !s.ok()) return s;
  return target()->NewWritableFile(fname, result);
}

leveldb::Status OwnerOnlyEnv::NewAppendableFile(const std::string& fname,
                                                leveldb::WritableFile** result) {
  if (leveldb::Status s = ownerOnly(fname); !s.ok()) return s;
  return target()->NewAppendableFile(fname, result);
}

leveldb::Status OwnerOnlyEnv::NewLogger(const std::string& fname, leveldb::Logger** result) {
  if (leveldb::Status s = ownerOnly(fname); !s.ok()) return s;
  return target()->NewLogger(fname, result);
}

leveldb::Status OwnerOnlyEnv::LockFile(const std::string& fname, leveldb::FileLock** lock) {
  if (leveldb::Status s = ownerOnly(fname); !s.ok()) return s;
  return target()->LockFile(fname, lock);
}

void PrepareStoreFolder(const std::string& path) {
  namespace fs = std::filesystem;
  // Top down, each missing folder made 0700 (the umask can only narrow that).
  fs::path built;
  for (const fs::path& part : fs::path(path)) {
    built /= part;
    if (::mkdir(built.c_str(), kFolderMode) != 0 && errno != EEXIST) return;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
  const mode_t was = st.st_mode & 07777;
  const mode_t narrowed = was & ~mode_t{077};
  if (::chmod(path.c_str(), narrowed) != 0) {
    Error err = SystemError(errno, "chmod " + path);
    log::Warn(fmt::format("store folder {} has mode {:04o}, which lets others reach the store's "
                          "files, and could not be narrowed: {}",
                          path, was, err),
              {{"path", path}, {"error", err}});
    return;
  }
  log::Warn(fmt::format("store folder {} had mode {:04o}, which let others reach the store's "
                        "files; narrowed to {:04o}",
                        path, was, narrowed),
            {{"path", path}});
}

}  // namespace qv::agent
