// DatabaseTestPeer: reaches the internals of a Database for its tests and benchmarks: raw
// store access, single expiry passes, the end of the expiry task and tries to end an outage. Same
// thread contract as the Database itself.
#pragma once

#include <leveldb/db.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "agent/store/database.h"

namespace qv::agent {

class DatabaseTestPeer {
 public:
  explicit DatabaseTestPeer(Database& d) : d_(d) {}

  Result<Record> Read(std::string_view key) { return d_.readRecord(key); }
  Result<int64_t> ExpireOld() { return d_.expireOld(); }
  // One try to end an outage, as the recovery task makes it; true once it is over.
  bool Recover() { return d_.recoverFromOutage(); }
  // Runs `f` (on the pass's thread, no lock held) between each segment's walk and its write.
  void AfterExpiryWalk(std::function<void()> f) { d_.afterExpiryWalk = std::move(f); }

  // Writes a raw value, bypassing the record layer.
  Status Put(std::string_view key, std::string_view value) {
    ReaderLock handle(d_.handleLock);
    leveldb::Status st = d_.db->Put(leveldb::WriteOptions(), leveldb::Slice(key.data(), key.size()),
                                    leveldb::Slice(value.data(), value.size()));
    if (!st.ok()) return Fail(Errorf("{}", st.ToString()));
    return Ok();
  }
  // Whether the key is in the store at all.
  bool Has(std::string_view key) {
    ReaderLock handle(d_.handleLock);
    std::string value;
    return d_.db->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &value).ok();
  }
  // The open store itself, for baselines that must run against the very same store. Valid
  // until Close.
  leveldb::DB* Store() NO_THREAD_SAFETY_ANALYSIS { return d_.db.get(); }
  // Moves everything from memory into table files.
  void Compact() {
    ReaderLock handle(d_.handleLock);
    d_.db->CompactRange(nullptr, nullptr);
  }

  // True once the expiry task has ended, waiting up to `limit` for it.
  bool TaskEnded(std::chrono::steady_clock::duration limit = std::chrono::seconds(0)) {
    return d_.waitExpireOld.WaitFor(limit);
  }

 private:
  Database& d_;
};

}  // namespace qv::agent
