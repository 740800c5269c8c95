// Fills a LevelDB store straight through LevelDB, for tests and benchmarks that need many
// records before a Database or the daemon opens them. Stateless; any thread.
#pragma once

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/store/record.h"

namespace qv::testsupport {

// Writes `pairs` triples of a user key, an IP key and their user-IP key (the i-th of user
// `user(i)` at `ip(i)`, all three holding `record(i)`) into the store at `path`, created when
// missing, in large batches, then compacts it. False when the store cannot be opened or
// written.
inline bool FillStore(const std::string& path, int64_t pairs,
                      const std::function<std::string(int64_t)>& user,
                      const std::function<std::string(int64_t)>& ip,
                      const std::function<agent::Record(int64_t)>& record) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  if (!leveldb::DB::Open(options, path, &raw).ok()) return false;
  std::unique_ptr<leveldb::DB> db(raw);
  leveldb::WriteBatch batch;
  for (int64_t i = 0; i < pairs; ++i) {
    const std::string value = record(i).Marshal(), u = user(i), a = ip(i);
    batch.Put(agent::UserKey(u), value);
    batch.Put(agent::IPKey(a), value);
    batch.Put(agent::UserIPKey(a, u), value);
    if (i % 20000 == 19999 || i + 1 == pairs) {
      if (!db->Write(leveldb::WriteOptions(), &batch).ok()) return false;
      batch.Clear();
    }
  }
  db->CompactRange(nullptr, nullptr);
  return true;
}

}  // namespace qv::testsupport
