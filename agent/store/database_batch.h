// Database::Batch: a write batch of the lock database and what it records besides its
// operations, shared by the store's source files. Used by one thread at a time.
#pragma once

#include <leveldb/write_batch.h>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/store/database.h"

namespace qv::agent {

struct Database::Batch {
  leveldb::WriteBatch ops;
  int count = 0;
  // The request outcomes it records, for the overlay when the store cannot take them: the
  // attempts (views of the request's texts, alive until the batch is written) at one second,
  // or a clear.
  struct Outcome {
    std::string key;
    LockConfig settings;
    std::span<const std::string_view> attempts;
    int64_t at = 0;
    bool clear = false;

    std::vector<OverlayEntry> Entries() const {
      if (clear) return {OverlayEntry{"", at, true}};
      std::vector<OverlayEntry> entries;
      entries.reserve(attempts.size());
      for (std::string_view a : attempts) entries.push_back({std::string(a), at, false});
      return entries;
    }
  };
  std::vector<Outcome> outcomes;
  // The overlay entries merged into its records (key, last sequence number), dropped from the
  // overlay once the batch is written.
  std::vector<std::pair<std::string, uint64_t>> merged;

  // What the fleet's part of it changes once written: the last sequence it used (0: none), the
  // outbox's depth, and the fleet records as it leaves them.
  uint64_t sequence = 0;
  int64_t outboxChange = 0;
  // The entries it drops at fleet_outbox_limit, the last of them (0: none).
  uint64_t outboxDrops = 0;
  uint64_t outboxDroppedUpTo = 0;
  std::map<std::string, fleet::FleetRecord, std::less<>> fleetRecords;

  void Put(std::string_view key, std::string_view value) {
    ops.Put(leveldb::Slice(key.data(), key.size()), leveldb::Slice(value.data(), value.size()));
    ++count;
  }
  void Delete(std::string_view key) {
    ops.Delete(leveldb::Slice(key.data(), key.size()));
    ++count;
  }
};

}  // namespace qv::agent
