// ARCCache: a fixed-capacity cache with the adaptive replacement policy (ARC), per-entry
// lifetimes and single-flight loading: concurrent Get calls for one missing key share one run of
// the loader and its result. Thread-safe; the loader runs outside the cache's lock.
//
// ARC keeps two lists of resident entries, T1 (seen once recently) and T2 (seen at least twice),
// and two ghost lists of keys without values, B1 and B2, that remember what was evicted from
// each. A hit on a ghost moves the target size of T1 towards the list that would have kept the
// key, so the cache adapts between recency and frequency, and a one-time scan only cycles
// through T1 without flushing the frequent entries in T2. An entry past its lifetime counts as
// missing; it turns into a ghost of its list, so loading it again is a ghost hit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/clock/clock.h"
#include "platform/sync/mutex.h"

namespace qv::cache {

// Lifetime of an entry that never expires.
inline constexpr std::chrono::nanoseconds kNoExpiry = std::chrono::nanoseconds::max();

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class ARCCache {
 public:
  // What a loader produces: the value and its lifetime (none: the cache's default lifetime).
  struct Loaded {
    V value;
    std::optional<std::chrono::nanoseconds> ttl;
  };

  // Counts since construction, and the current list sizes and T1 target.
  struct Stats {
    size_t t1 = 0, t2 = 0, b1 = 0, b2 = 0;
    size_t target = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    // Get calls that waited for a load another caller had started.
    uint64_t shared_loads = 0;
  };

  // `capacity` resident entries at most (at least 1); `default_ttl` applies where a Set or a
  // loader gives no lifetime. Expiry is read from `clock`'s monotonic time.
  ARCCache(size_t capacity, const Clock& clock, std::chrono::nanoseconds default_ttl = kNoExpiry)
      : capacity_(std::max<size_t>(capacity, 1)), default_ttl_(default_ttl), clock_(clock) {}

  ARCCache(const ARCCache&) = delete;
  ARCCache& operator=(const ARCCache&) = delete;

  // The value under `key`; when it is missing or expired, `loader(key)` (returning Loaded) fills
  // it. Callers that arrive while a load of the key runs wait for that load and take its value.
  // An exception from the loader reaches every caller of that load, and nothing is stored.
  template <typename Loader>
  V Get(const K& key, Loader&& loader) EXCLUDES(mu_) {
    std::shared_future<V> pending;
    std::promise<V> promise;
    {
      MutexLock lock(mu_);
      if (std::optional<V> v = lookup(key)) {
        ++stats_.hits;
        return *std::move(v);
      }
      auto it = loading_.find(key);
      if (it != loading_.end()) {
        ++stats_.shared_loads;
        pending = it->second;
      } else {
        ++stats_.misses;
        loading_.emplace(key, promise.get_future().share());
      }
    }
    if (pending.valid()) return pending.get();

    try {
      Loaded loaded = std::forward<Loader>(loader)(key);
      {
        MutexLock lock(mu_);
        insert(key, loaded.value, loaded.ttl.value_or(default_ttl_));
        loading_.erase(key);
      }
      promise.set_value(loaded.value);
      return std::move(loaded.value);
    } catch (...) {
      {
        MutexLock lock(mu_);
        loading_.erase(key);
      }
      promise.set_exception(std::current_exception());
      throw;
    }
  }

  // The value under `key` when it is resident and alive; counts as a request for ARC.
  std::optional<V> GetIfPresent(const K& key) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::optional<V> v = lookup(key);
    ++(v ? stats_.hits : stats_.misses);
    return v;
  }

  // Whether `key` is resident and alive; not a request for ARC (the lists stay as they are).
  bool Contains(const K& key) const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    auto it = nodes_.find(key);
    return it != nodes_.end() && it->second.value && !expired(it->second);
  }

  // Stores `value` under `key` with `ttl` (none: the default lifetime).
  void Set(const K& key, V value, std::optional<std::chrono::nanoseconds> ttl = std::nullopt)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    insert(key, std::move(value), ttl.value_or(default_ttl_));
  }

  // Resident entries, expired ones not yet noticed included.
  size_t Len() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return t1_.size + t2_.size;
  }

  size_t capacity() const { return capacity_; }

  Stats stats() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    Stats s = stats_;
    s.t1 = t1_.size;
    s.t2 = t2_.size;
    s.b1 = b1_.size;
    s.b2 = b2_.size;
    s.target = target_;
    return s;
  }

 private:
  enum class ListId : uint8_t { kT1, kT2, kB1, kB2 };

  struct Node {
    std::optional<V> value;  // empty for ghosts
    std::chrono::steady_clock::time_point expires{};
    const K* key = nullptr;  // the map's own key; map nodes do not move
    Node* prev = nullptr;    // towards the most recent end
    Node* next = nullptr;    // towards the least recent end
    ListId list = ListId::kT1;
  };

  // An intrusive list, most recent first.
  struct List {
    Node* head = nullptr;
    Node* tail = nullptr;
    size_t size = 0;
  };

  List& listOf(ListId id) REQUIRES(mu_) {
    switch (id) {
      case ListId::kT1:
        return t1_;
      case ListId::kT2:
        return t2_;
      case ListId::kB1:
        return b1_;
      case ListId::kB2:
        break;
    }
    return b2_;
  }

  void unlink(Node* n) REQUIRES(mu_) {
    List& l = listOf(n->list);
    (n->prev ? n->prev->next : l.head) = n->next;
    (n->next ? n->next->prev : l.tail) = n->prev;
    n->prev = n->next = nullptr;
    --l.size;
  }

  void pushFront(Node* n, ListId id) REQUIRES(mu_) {
    List& l = listOf(id);
    n->list = id;
    n->prev = nullptr;
    n->next = l.head;
    (l.head ? l.head->prev : l.tail) = n;
    l.head = n;
    ++l.size;
  }

  void moveTo(Node* n, ListId id) REQUIRES(mu_) {
    unlink(n);
    pushFront(n, id);
  }

  // Drops the least recent entry of a list from the cache altogether.
  void dropTail(List& l) REQUIRES(mu_) {
    Node* n = l.tail;
    unlink(n);
    nodes_.erase(*n->key);
  }

  // Turns a resident entry into a ghost of its list.
  void toGhost(Node* n) REQUIRES(mu_) {
    n->value.reset();
    moveTo(n, n->list == ListId::kT1 ? ListId::kB1 : ListId::kB2);
  }

  bool expired(const Node& n) const { return clock_.Monotonic() >= n.expires; }

  // The request step of ARC for a key that is resident: an alive entry moves to the front of
  // T2; an expired one becomes a ghost.
  std::optional<V> lookup(const K& key) REQUIRES(mu_) {
    auto it = nodes_.find(key);
    if (it == nodes_.end() || !it->second.value) return std::nullopt;
    Node* n = &it->second;
    if (expired(*n)) {
      toGhost(n);
      return std::nullopt;
    }
    moveTo(n, ListId::kT2);
    return n->value;
  }

  // Makes room for one more resident entry by evicting from T1 or T2 into its ghost list.
  // `in_b2`: the key being brought in is a ghost of B2.
  void replace(bool in_b2) REQUIRES(mu_) {
    if (t1_.size + t2_.size < capacity_) return;
    if (t1_.size > 0 && (t1_.size > target_ || (in_b2 && t1_.size == target_) || t2_.size == 0)) {
      toGhost(t1_.tail);
    } else {
      toGhost(t2_.tail);
    }
  }

  void insert(const K& key, V value, std::chrono::nanoseconds ttl) REQUIRES(mu_) {
    auto it = nodes_.find(key);
    Node* n = nullptr;
    if (it != nodes_.end() && it->second.value) {
      // Resident (alive or expired): refresh it in place and count it as frequent.
      n = &it->second;
      moveTo(n, ListId::kT2);
    } else if (it != nodes_.end() && it->second.list == ListId::kB1) {
      n = &it->second;
      target_ = std::min(capacity_, target_ + std::max<size_t>(b2_.size / b1_.size, 1));
      replace(false);
      moveTo(n, ListId::kT2);
    } else if (it != nodes_.end()) {
      n = &it->second;
      size_t step = std::max<size_t>(b1_.size / b2_.size, 1);
      target_ = target_ > step ? target_ - step : 0;
      replace(true);
      moveTo(n, ListId::kT2);
    } else {
      if (t1_.size + b1_.size >= capacity_) {
        if (t1_.size < capacity_) {
          dropTail(b1_);
          replace(false);
        } else {
          dropTail(t1_);
        }
      } else if (t1_.size + t2_.size + b1_.size + b2_.size >= capacity_) {
        if (t1_.size + t2_.size + b1_.size + b2_.size >= 2 * capacity_) dropTail(b2_);
        replace(false);
      }
      auto [pos, inserted] = nodes_.try_emplace(key);
      n = &pos->second;
      n->key = &pos->first;
      pushFront(n, ListId::kT1);
    }
    n->value = std::move(value);
    auto now = clock_.Monotonic();
    n->expires = ttl >= std::chrono::steady_clock::time_point::max() - now
                     ? std::chrono::steady_clock::time_point::max()
                     : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl);
  }

  // constant after construction
  const size_t capacity_;
  const std::chrono::nanoseconds default_ttl_;
  const Clock& clock_;

  mutable Mutex mu_;
  std::unordered_map<K, Node, Hash, Eq> nodes_ GUARDED_BY(mu_);
  List t1_ GUARDED_BY(mu_);
  List t2_ GUARDED_BY(mu_);
  List b1_ GUARDED_BY(mu_);
  List b2_ GUARDED_BY(mu_);
  size_t target_ GUARDED_BY(mu_) = 0;  // ARC's p: the size T1 aims at
  std::unordered_map<K, std::shared_future<V>, Hash, Eq> loading_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
};

}  // namespace qv::cache
