#pragma once
// Values worked out from the agents store and kept while the store's change
// stamp (db::DB::ChangeStamp) has not moved, per user and key (a task, a
// conversation): any commit to the store, by this program or another
// process, makes every kept value stale. Bounded in bytes in all, per user
// and per value; the value looked at longest ago goes first. Thread-safe.
//
//   internal::StampedCache<std::string> cache({.total = 64 << 20, .per_user = 8 << 20, .entry = 4 << 20});
//   if (auto stamp = store.DB().ChangeStamp())
//     if (auto kept = cache.Find(user, id, *stamp)) return *kept;
//   ... read and work it out, then, with the stamp taken before the reads:
//   cache.Keep(user, id, *stamp, std::make_shared<const std::string>(body), body.size());

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace agents::internal {

template <class V>
class StampedCache {
 public:
  struct Limits {
    std::size_t total = 0;     // bytes of all values
    std::size_t per_user = 0;  // bytes of one user's values
    std::size_t entry = 0;     // a bigger value is not kept
  };
  explicit StampedCache(Limits limits) : limits_(limits) {}

  /// The value kept for `user` and `key` at `stamp`; null when there is
  /// none or it was kept at another stamp.
  std::shared_ptr<const V> Find(std::uint64_t user, const std::string& key, std::uint64_t stamp) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({user, key});
    if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
    it->second.used = ++tick_;
    return it->second.value;
  }

  /// Keeps `value` (about `bytes` big) as read at `stamp`, in place of what
  /// `user` and `key` had; older values make room as the limits require.
  void Keep(std::uint64_t user, const std::string& key, std::uint64_t stamp, std::shared_ptr<const V> value,
            std::size_t bytes) {
    std::lock_guard lock(mu_);
    EraseLocked(entries_.find({user, key}));
    if (bytes > limits_.entry || bytes > limits_.per_user || bytes > limits_.total) return;
    while (UserBytesLocked(user) + bytes > limits_.per_user) EraseLocked(OldestLocked(user, true));
    while (total_ + bytes > limits_.total) EraseLocked(OldestLocked(user, false));
    entries_.emplace(std::make_pair(user, key), Entry{std::move(value), stamp, bytes, ++tick_});
    total_ += bytes;
  }

  /// Drops what any user has under `key`.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end();)
      it = it->first.second == key ? EraseLocked(it) : std::next(it);
  }

 private:
  struct Entry {
    std::shared_ptr<const V> value;
    std::uint64_t stamp = 0;
    std::size_t bytes = 0;
    std::uint64_t used = 0;  // the tick of the last look
  };
  using Map = std::map<std::pair<std::uint64_t, std::string>, Entry>;

  typename Map::iterator EraseLocked(typename Map::iterator it) {
    if (it == entries_.end()) return it;
    total_ -= it->second.bytes;
    return entries_.erase(it);
  }
  std::size_t UserBytesLocked(std::uint64_t user) const {
    std::size_t n = 0;
    for (auto it = entries_.lower_bound({user, std::string()}); it != entries_.end() && it->first.first == user; ++it)
      n += it->second.bytes;
    return n;
  }
  // The least recently looked-at value of `user` (mine) or of all.
  typename Map::iterator OldestLocked(std::uint64_t user, bool mine) {
    auto begin = mine ? entries_.lower_bound({user, std::string()}) : entries_.begin();
    auto oldest = entries_.end();
    for (auto it = begin; it != entries_.end() && (!mine || it->first.first == user); ++it)
      if (oldest == entries_.end() || it->second.used < oldest->second.used) oldest = it;
    return oldest;
  }

  const Limits limits_;
  std::mutex mu_;
  Map entries_;
  std::size_t total_ = 0;
  std::uint64_t tick_ = 0;
};

}  // namespace agents::internal
