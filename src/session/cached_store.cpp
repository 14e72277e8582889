#include "session/cached_store.hpp"

#include <algorithm>

namespace session {

namespace {

// What the containers around an entry and around each value cost beyond
// the text, roughly; enough that many tiny sessions cannot slip past the
// byte bound.
constexpr std::size_t kEntryOverhead = 192;
constexpr std::size_t kValueOverhead = 96;

std::size_t SizeOf(std::string_view sid, const Snapshot& s) {
  std::size_t n = kEntryOverhead + 2 * sid.size();
  for (const auto& [key, value] : s.values) n += kValueOverhead + key.size() + json::Dump(value).size();
  return n;
}

}  // namespace

CachedStore::CachedStore(StorePtr inner, CacheLimits limits) : inner_(std::move(inner)) {
  shard_count_ = std::clamp<std::size_t>(limits.shards, 1, kMaxShards);
  shard_sessions_ = std::max<std::size_t>(1, limits.max_sessions / shard_count_);
  shard_bytes_ = limits.max_bytes / shard_count_;
}

CachedStore::Shard& CachedStore::ShardOf(const global::HashedText& sid) { return shards_[sid.hash % shard_count_]; }

CachedStore::Entry* CachedStore::Find(Shard& shard, const global::HashedText& sid) {
  auto it = shard.entries.find(sid);
  if (it == shard.entries.end()) return nullptr;
  shard.lru.splice(shard.lru.begin(), shard.lru, it->second.lru);
  return &it->second;
}

void CachedStore::EraseLocked(Shard& shard,
                              Map::iterator it) {
  shard.bytes -= it->second.bytes;
  shard.lru.erase(it->second.lru);
  shard.entries.erase(it);
}

void CachedStore::Forget(std::string_view sid) {
  const global::HashedText hashed = global::HashedText::Of(sid);
  Shard& shard = ShardOf(hashed);
  std::lock_guard lock(shard.mu);
  ++shard.generation;
  if (auto it = shard.entries.find(hashed); it != shard.entries.end()) EraseLocked(shard, it);
}

global::Result<std::optional<Snapshot>> CachedStore::LoadAndKeep(std::string_view sid) {
  const global::HashedText hashed = global::HashedText::Of(sid);
  Shard& shard = ShardOf(hashed);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shard.mu);
    generation = shard.generation;
  }
  auto loaded = inner_->Load(sid);
  if (!loaded.ok() || !*loaded) return loaded;
  const Snapshot& snap = **loaded;
  const std::size_t bytes = SizeOf(sid, snap);
  if (bytes > shard_bytes_) return loaded;

  Entry entry{.expires = snap.expires, .values = {}, .bytes = bytes, .lru = {}};
  for (const auto& [key, value] : snap.values) entry.values.emplace(key, value);

  std::lock_guard lock(shard.mu);
  // A change since the read may have made it stale: serve it, keep nothing.
  // Once closed, nothing is kept again.
  if (shard.generation != generation || closed_.load(std::memory_order_acquire)) return loaded;
  if (auto it = shard.entries.find(hashed); it != shard.entries.end()) EraseLocked(shard, it);
  while (!shard.lru.empty() && (shard.entries.size() + 1 > shard_sessions_ || shard.bytes + bytes > shard_bytes_)) {
    EraseLocked(shard, shard.entries.find(shard.lru.back()));
  }
  shard.lru.emplace_front(sid);
  entry.lru = shard.lru.begin();
  shard.bytes += bytes;
  shard.entries.emplace(std::string(sid), std::move(entry));
  return loaded;
}

void CachedStore::SetLogger(StoreLog log) { inner_->SetLogger(std::move(log)); }

clk::TimePoint CachedStore::Acquire(std::string_view sid, clk::Duration lifetime) {
  {
    const global::HashedText hashed = global::HashedText::Of(sid);
    Shard& shard = ShardOf(hashed);
    std::lock_guard lock(shard.mu);
    if (Entry* e = Find(shard, hashed)) return e->expires;
  }
  clk::TimePoint out = inner_->Acquire(sid, lifetime);
  // A new session was written; nothing of it is cached, but a load in
  // flight may have seen it absent.
  Forget(sid);
  return out;
}

std::optional<clk::TimePoint> CachedStore::Expiry(std::string_view sid) {
  {
    const global::HashedText hashed = global::HashedText::Of(sid);
    Shard& shard = ShardOf(hashed);
    std::lock_guard lock(shard.mu);
    if (Entry* e = Find(shard, hashed)) return e->expires;
  }
  auto loaded = LoadAndKeep(sid);
  if (!loaded.ok()) return inner_->Expiry(sid);
  if (!*loaded) return std::nullopt;
  return (*loaded)->expires;
}

global::Result<std::optional<Snapshot>> CachedStore::Load(std::string_view sid) {
  {
    const global::HashedText hashed = global::HashedText::Of(sid);
    Shard& shard = ShardOf(hashed);
    std::lock_guard lock(shard.mu);
    if (Entry* e = Find(shard, hashed)) {
      Snapshot out{.expires = e->expires, .values = {e->values.begin(), e->values.end()}};
      return std::optional<Snapshot>(std::move(out));
    }
  }
  return LoadAndKeep(sid);
}

global::Error CachedStore::OnUpdateExpiration(std::string_view sid, clk::Duration lifetime) {
  auto err = inner_->OnUpdateExpiration(sid, lifetime);
  Forget(sid);
  return err;
}

global::Error CachedStore::Set(std::string_view sid, std::string_view key, const json::Value& value,
                               clk::Duration ttl, bool immutable) {
  // Dropped, not updated: two writers of one session may reach the store
  // and the cache in opposite orders, and the store decides who wins.
  auto err = inner_->Set(sid, key, value, ttl, immutable);
  Forget(sid);
  return err;
}

global::Error CachedStore::Decode(std::string_view sid, std::string_view key, json::Value& out) {
  {
    const global::HashedText hashed = global::HashedText::Of(sid);
    Shard& shard = ShardOf(hashed);
    std::lock_guard lock(shard.mu);
    if (Entry* e = Find(shard, hashed)) {
      auto it = e->values.find(key);
      if (it == e->values.end()) return kNoRows;
      out = it->second;
      return {};
    }
  }
  return inner_->Decode(sid, key, out);
}

global::Error CachedStore::Visit(std::string_view sid,
                                 const std::function<void(std::string_view, const json::Value&)>& fn) {
  std::optional<std::map<std::string, json::Value, std::less<>>> values;
  {
    const global::HashedText hashed = global::HashedText::Of(sid);
    Shard& shard = ShardOf(hashed);
    std::lock_guard lock(shard.mu);
    if (Entry* e = Find(shard, hashed)) values = e->values;
  }
  if (!values) return inner_->Visit(sid, fn);
  // Without the lock: the callback may use the store.
  for (const auto& [key, value] : *values) fn(key, value);
  return {};
}

std::int64_t CachedStore::Len(std::string_view sid) {
  {
    const global::HashedText hashed = global::HashedText::Of(sid);
    Shard& shard = ShardOf(hashed);
    std::lock_guard lock(shard.mu);
    if (Entry* e = Find(shard, hashed)) return static_cast<std::int64_t>(e->values.size());
  }
  return inner_->Len(sid);
}

bool CachedStore::Delete(std::string_view sid, std::string_view key) {
  bool out = inner_->Delete(sid, key);
  Forget(sid);
  return out;
}

global::Error CachedStore::Clear(std::string_view sid) {
  auto err = inner_->Clear(sid);
  Forget(sid);
  return err;
}

global::Error CachedStore::Release(std::string_view sid) {
  auto err = inner_->Release(sid);
  Forget(sid);
  return err;
}

global::Result<std::int64_t> CachedStore::ReleaseExpired(clk::TimePoint now) {
  auto n = inner_->ReleaseExpired(now);
  // Also after a failure: whatever the store removed must not be served.
  for (std::size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mu);
    ++shard.generation;
    for (auto it = shard.entries.begin(); it != shard.entries.end();) {
      auto next = std::next(it);
      if (it->second.expires <= now) EraseLocked(shard, it);
      it = next;
    }
  }
  return n;
}

global::Error CachedStore::Close() {
  closed_.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < shard_count_; ++i) {
    Shard& shard = shards_[i];
    std::lock_guard lock(shard.mu);
    ++shard.generation;
    shard.entries.clear();
    shard.lru.clear();
    shard.bytes = 0;
  }
  return inner_->Close();
}

std::size_t CachedStore::Sessions() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].entries.size();
  }
  return n;
}

std::size_t CachedStore::Bytes() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard lock(shards_[i].mu);
    n += shards_[i].bytes;
  }
  return n;
}

}  // namespace session
