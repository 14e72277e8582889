#pragma once
// A session store that keeps the sessions requests read in memory, in front
// of the store that holds them (the SQLite file, the log-structured store).
//
//   auto store = sqlitesession::New(conn);
//   auto cached = std::make_shared<session::CachedStore>(*store, session::CacheLimits{});
//   session::EnableSessions(app, cached, settings, options);
//
// A session is loaded whole (expiry and values, one read of the store) the
// first time a request looks at it; the request's later reads, and those of
// later requests, are answered from memory until the session changes or is
// evicted. Every change goes to the store first and then drops the session
// from the cache, so the next read loads what the store holds: the cache
// never answers with a value the store no longer has, and it keeps nothing
// that is not written. Reads of sessions the store does not hold are not
// cached; they go to the store each time, as they did without the cache.
//
// The cache assumes it sees every change: nothing else may write the store
// behind its back while it is in use.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "global/text_hash.hpp"
#include "session/store.hpp"

namespace session {

/// How much a CachedStore keeps. The bounds are split evenly over the
/// shards; each shard drops its least recently used sessions to stay within
/// its share.
struct CacheLimits {
  /// Sessions held at most (at least one per shard).
  std::size_t max_sessions = 10'000;
  /// Approximate bytes held at most: identifiers, keys and the JSON text of
  /// the values. A session larger than a shard's share is not kept.
  std::size_t max_bytes = 16u << 20;
  /// Independently locked parts of the cache, so that requests of different
  /// sessions rarely wait for each other; 1 to 64.
  std::size_t shards = 16;
};

/// Thread-safe. No lock is held while the inner store works.
class CachedStore final : public Store {
 public:
  /// Caches in front of `inner`, which it owns from now on (closing this
  /// store closes it).
  explicit CachedStore(StorePtr inner, CacheLimits limits = {});

  void SetLogger(StoreLog log) override;
  /// A cached session's expiry without asking the store (the store would
  /// only return it); otherwise the store's, and the session is dropped.
  clk::TimePoint Acquire(std::string_view sid, clk::Duration lifetime) override;
  /// From memory when cached; otherwise loads the session.
  std::optional<clk::TimePoint> Expiry(std::string_view sid) override;
  global::Result<std::optional<Snapshot>> Load(std::string_view sid) override;
  global::Error OnUpdateExpiration(std::string_view sid, clk::Duration lifetime) override;
  global::Error Set(std::string_view sid, std::string_view key, const json::Value& value, clk::Duration ttl,
                    bool immutable) override;
  /// From memory when the session is cached (kNoRows for a key it lacks).
  global::Error Decode(std::string_view sid, std::string_view key, json::Value& out) override;
  global::Error Visit(std::string_view sid,
                      const std::function<void(std::string_view key, const json::Value& value)>& fn) override;
  std::int64_t Len(std::string_view sid) override;
  bool Delete(std::string_view sid, std::string_view key) override;
  global::Error Clear(std::string_view sid) override;
  global::Error Release(std::string_view sid) override;
  /// The store's purge; then every cached session expired at `now` goes.
  global::Result<std::int64_t> ReleaseExpired(clk::TimePoint now) override;
  /// Empties the cache for good and closes the inner store.
  global::Error Close() override;

  /// Sessions and approximate bytes held now.
  std::size_t Sessions() const;
  std::size_t Bytes() const;
  Store& Inner() { return *inner_; }

 private:
  static constexpr std::size_t kMaxShards = 64;

  struct Entry {
    clk::TimePoint expires;
    std::map<std::string, json::Value, std::less<>> values;
    std::size_t bytes = 0;
    std::list<std::string>::iterator lru;  // position in the shard's use order
  };
  using Map = std::unordered_map<std::string, Entry, global::TextHash, global::TextEqual>;
  struct Shard {
    mutable std::mutex mu;
    Map entries;
    std::list<std::string> lru;  // front: most recently used
    std::size_t bytes = 0;
    // Bumped by every change made through this shard; a load keeps what it
    // read only when no change happened while it was reading.
    std::uint64_t generation = 0;
  };

  Shard& ShardOf(const global::HashedText& sid);
  /// The cached entry of `sid`, marked as just used; null on a miss. The
  /// shard's lock must be held.
  Entry* Find(Shard& shard, const global::HashedText& sid);
  /// Reads the session from the inner store and keeps it when nothing
  /// changed it meanwhile.
  global::Result<std::optional<Snapshot>> LoadAndKeep(std::string_view sid);
  /// Drops `sid` after a change made to it; also stops loads in flight in
  /// its shard from keeping what they read.
  void Forget(std::string_view sid);
  void EraseLocked(Shard& shard, Map::iterator it);

  StorePtr inner_;
  std::size_t shard_count_;
  std::size_t shard_sessions_;
  std::size_t shard_bytes_;
  std::array<Shard, kMaxShards> shards_;
  std::atomic<bool> closed_{false};
};

}  // namespace session
