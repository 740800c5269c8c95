// StoreOptions: the LevelDB options the lock store is opened and repaired with, and the bloom
// filter policy they point at, which it owns: it must outlive every store opened with them.
// Constant after construction; the policy is safe to share between threads and stores.
#pragma once

#include <leveldb/options.h>

#include <memory>

namespace leveldb {
class Env;
class FilterPolicy;
}  // namespace leveldb

namespace qv::agent {

class StoreOptions {
 public:
  // Options whose files go through `env` (null: the default Env, not owned).
  explicit StoreOptions(leveldb::Env* env);
  ~StoreOptions();
  StoreOptions(StoreOptions&&) noexcept;
  StoreOptions& operator=(StoreOptions&&) = delete;
  StoreOptions(const StoreOptions&) = delete;
  StoreOptions& operator=(const StoreOptions&) = delete;

  // What LevelDB is given: creating a missing store, reporting damage.
  const leveldb::Options& options() const { return options_; }
  leveldb::Env* env() const { return options_.env; }

 private:
  std::unique_ptr<const leveldb::FilterPolicy> filter_;
  leveldb::Options options_;
};

}  // namespace qv::agent
