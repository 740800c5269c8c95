// Overlay: the outcomes of requests that the lock store could not take, keyed like the store,
// each key's entries in arrival order with the second they happened, so that they can be merged
// into the stored record later exactly as the store would have recorded them. Bounded in keys:
// past the bound the key whose newest entry is oldest goes. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/config.h"
#include "agent/store/record.h"
#include "platform/sync/mutex.h"

namespace qv::agent {

// One outcome for one key: a failed attempt (or the empty text of an autowhitelist's grant), or
// a success that deletes the key.
struct OverlayEntry {
  std::string text;
  int64_t at = 0;  // the Unix second it happened
  bool clear = false;
};

// Applies `entries` to `r` in order, each at its own second under `settings`. True when the
// record changed.
bool ApplyEntries(Record& r, std::span<const OverlayEntry> entries, const LockConfig& settings);

class Overlay {
 public:
  // A key's entries as they stand, with the sequence number of the last one (0: none).
  struct Pending {
    LockConfig settings;
    std::vector<OverlayEntry> entries;
    uint64_t seq = 0;
  };

  // Appends the entries of one outcome to `key` (recorded under `settings`), keeping at most
  // `maxKeys` keys. Gives the number of keys that had to go for it.
  size_t Add(std::string_view key, const LockConfig& settings, std::vector<OverlayEntry> entries,
             size_t maxKeys) EXCLUDES(mu_);
  // The key's entries; empty when it has none.
  Pending Of(std::string_view key) const EXCLUDES(mu_);
  // Drops the key's entries up to sequence number `seq` once they are in the store.
  void Written(std::string_view key, uint64_t seq) EXCLUDES(mu_);
  // Up to `n` keys that hold entries.
  std::vector<std::string> Keys(size_t n) const EXCLUDES(mu_);

  bool Empty() const { return keys_.load() == 0; }
  size_t KeyCount() const { return keys_.load(); }
  size_t EntryCount() const { return entries_.load(); }
  // Keys dropped at the bound, over the overlay's life.
  uint64_t Evicted() const { return evicted_.load(); }

 private:
  struct Slot {
    LockConfig settings;
    std::vector<OverlayEntry> entries;
    std::vector<uint64_t> seqs;              // of `entries`, one each
    std::list<std::string>::iterator order;  // in order_
  };
  // Drops the slot's entries [from, to).
  void drop(Slot& s, size_t from, size_t to) REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<std::string, Slot> slots_ GUARDED_BY(mu_);
  // Keys by the time of their newest entry, oldest first.
  std::list<std::string> order_ GUARDED_BY(mu_);
  uint64_t nextSeq_ GUARDED_BY(mu_) = 1;
  std::atomic<size_t> keys_{0};
  std::atomic<size_t> entries_{0};
  std::atomic<uint64_t> evicted_{0};
};

}  // namespace qv::agent
