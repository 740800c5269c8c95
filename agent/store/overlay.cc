#include "agent/store/overlay.h"

#include <algorithm>
#include <iterator>

namespace qv::agent {
namespace {

// The most entries a key keeps: a record keeps at most kMaxAttemptsKept attempts (or its kind's
// count, which is not above it), so older ones would be evicted from it anyway.
constexpr size_t kMaxEntriesPerKey = 4 * kMaxAttemptsKept;

}  // namespace

bool ApplyEntries(Record& r, std::span<const OverlayEntry> entries, const LockConfig& settings) {
  bool changed = false;
  for (const OverlayEntry& e : entries) {
    if (e.clear) {
      changed = changed || !r.IsEmpty();
      r = Record{};
    } else if (AddAttempt(r, e.text, e.at, settings)) {
      changed = true;
    }
  }
  return changed;
}

void Overlay::drop(Slot& s, size_t from, size_t to) {
  s.entries.erase(s.entries.begin() + static_cast<std::ptrdiff_t>(from),
                  s.entries.begin() + static_cast<std::ptrdiff_t>(to));
  s.seqs.erase(s.seqs.begin() + static_cast<std::ptrdiff_t>(from),
               s.seqs.begin() + static_cast<std::ptrdiff_t>(to));
  entries_.fetch_sub(to - from);
}

size_t Overlay::Add(std::string_view key, const LockConfig& settings,
                    std::vector<OverlayEntry> entries, size_t maxKeys) {
  MutexLock held(mu_);
  auto [it, inserted] = slots_.try_emplace(std::string(key));
  Slot& s = it->second;
  if (inserted) {
    s.order = order_.insert(order_.end(), it->first);
    keys_.fetch_add(1);
  } else {
    order_.splice(order_.end(), order_, s.order);
  }
  s.settings = settings;
  for (OverlayEntry& e : entries) {
    if (e.clear) {
      // A success deletes the record: what came before it no longer matters.
      drop(s, 0, s.entries.size());
    } else if (std::any_of(s.entries.begin(), s.entries.end(), [&](const OverlayEntry& o) {
                 return !o.clear && o.text == e.text && o.at + settings.Period >= e.at;
               })) {
      continue;  // a text that still counts is not counted again
    }
    s.entries.push_back(std::move(e));
    s.seqs.push_back(nextSeq_++);
    entries_.fetch_add(1);
  }
  if (s.entries.size() > kMaxEntriesPerKey) {
    // A clear can only be first; it stays, the oldest attempts after it go.
    const size_t from = s.entries.front().clear ? 1 : 0;
    drop(s, from, from + s.entries.size() - kMaxEntriesPerKey);
  }
  size_t evicted = 0;
  while (slots_.size() > std::max<size_t>(maxKeys, 1)) {
    auto victim = slots_.find(order_.front());
    entries_.fetch_sub(victim->second.entries.size());
    order_.pop_front();
    slots_.erase(victim);
    keys_.fetch_sub(1);
    ++evicted;
  }
  evicted_.fetch_add(evicted);
  return evicted;
}

Overlay::Pending Overlay::Of(std::string_view key) const {
  if (Empty()) return {};
  MutexLock held(mu_);
  auto it = slots_.find(std::string(key));
  if (it == slots_.end()) return {};
  return Pending{it->second.settings, it->second.entries, it->second.seqs.back()};
}

void Overlay::Written(std::string_view key, uint64_t seq) {
  if (seq == 0 || Empty()) return;
  MutexLock held(mu_);
  auto it = slots_.find(std::string(key));
  if (it == slots_.end()) return;
  Slot& s = it->second;
  const size_t n =
      static_cast<size_t>(std::upper_bound(s.seqs.begin(), s.seqs.end(), seq) - s.seqs.begin());
  drop(s, 0, n);
  if (!s.entries.empty()) return;
  order_.erase(s.order);
  slots_.erase(it);
  keys_.fetch_sub(1);
}

std::vector<std::string> Overlay::Keys(size_t n) const {
  MutexLock held(mu_);
  std::vector<std::string> keys;
  for (auto it = order_.begin(); it != order_.end() && keys.size() < n; ++it) keys.push_back(*it);
  return keys;
}

}  // namespace qv::agent
