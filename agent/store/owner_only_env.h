// OwnerOnlyEnv: the store's Env. Every file the store creates (tables, write-ahead logs, the
// manifest, CURRENT and its temporary file, LOCK, LOG) is made 0600 by the daemon itself, not
// through the process's umask, since the logs hold password digests; everything else passes to
// the wrapped Env, which must work on real paths. Thread-safe as the wrapped Env is.
#pragma once

#include <leveldb/env.h>

#include <string>

namespace qv::agent {

class OwnerOnlyEnv : public leveldb::EnvWrapper {
 public:
  // `target` null: the default Env. Not owned.
  explicit OwnerOnlyEnv(leveldb::Env* target);

  leveldb::Status NewWritableFile(const std::string& fname,
                                  leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& fname,
                                    leveldb::WritableFile** result) override;
  leveldb::Status NewLogger(const std::string& fname, leveldb::Logger** result) override;
  leveldb::Status LockFile(const std::string& fname, leveldb::FileLock** lock) override;
};

// Creates the store folder `path` and every missing folder above it with mode 0700. An existing
// store folder that group or others may reach loses those bits, with one warning. A folder
// that cannot be made shows up as the store's own error when it is opened.
void PrepareStoreFolder(const std::string& path);

}  // namespace qv::agent
