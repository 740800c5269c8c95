#include "agent/store/store_options.h"

#include <leveldb/env.h>
#include <leveldb/filter_policy.h>

namespace qv::agent {
namespace {

// Chosen by measurement: a store grown to a million records by "failed" log-ins, on two
// server cores, against the same daemon on an empty store (bench/module_load_bench,
// bench/README.md). With LevelDB's defaults compaction took a sixth of the daemon's CPU.
//
// The write buffer takes the new records of a burst before they reach the levels; every flush
// is merged into the level below, rewriting it, so a larger buffer means fewer, larger merges.
// It is also the size the write-ahead log grows to before it is turned into a table. 16 MiB
// kept most of the cost; 64 MiB cost as much CPU a log-in over the growth as 32 MiB, with twice
// the memory.
constexpr size_t kWriteBufferSize = 32 << 20;
// Fewer, larger tables a level: fewer compactions and fewer files a read looks into.
constexpr size_t kMaxFileSize = 16 << 20;
// A check reads mostly keys that do not exist (a new user, address or pair): the filter answers
// for a table without reading a block of it. 10 bits a key: about 1 % false positives.
constexpr int kBloomBitsPerKey = 10;

}  // namespace

StoreOptions::StoreOptions(leveldb::Env* env)
    : filter_(leveldb::NewBloomFilterPolicy(kBloomBitsPerKey)) {
  options_.create_if_missing = true;
  // Damage is reported instead of skipped silently, so that it goes through the repair.
  options_.paranoid_checks = true;
  if (env != nullptr) options_.env = env;
  options_.write_buffer_size = kWriteBufferSize;
  options_.max_file_size = kMaxFileSize;
  // Records are mostly password digests in hex, which compress by half at best; compressing
  // every block a compaction writes and decompressing every one a read or an expiry pass
  // touches cost more CPU than the smaller files saved. Uncompressed tables are read straight
  // from their mapping, without a copy into the block cache.
  options_.compression = leveldb::kNoCompression;
  // "leveldb.BuiltinBloomFilter2", which every LevelDB reader knows; a reader without a
  // filter policy reads the tables as it would without it.
  options_.filter_policy = filter_.get();
}

StoreOptions::~StoreOptions() = default;
StoreOptions::StoreOptions(StoreOptions&&) noexcept = default;

}  // namespace qv::agent
