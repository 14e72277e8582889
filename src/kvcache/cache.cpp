#include "kvcache/cache.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "crypto/digest.hpp"
#include "global/logging.hpp"
#include "kvcache/internal/log.hpp"

namespace kvcache {

namespace internal {

// Which keys the file may hold: a Bloom filter over the callers' keys, so
// that a read of a key that was never written answers without a
// transaction. It may say "maybe" for an absent key (the read then looks in
// the file) but never "absent" for a stored one: every write sets its key's
// bits inside its write transaction, and a rebuild (which drops the bits of
// deleted and expired keys) fills the idle half from a scan inside a write
// transaction too, so no write commits between its scan and the switch. A
// reader that still looks at the half being rebuilt can only be told
// "absent" for a key it would have read a moment earlier: a miss, never a
// wrong value.
class KeyFilter {
 public:
  static constexpr int kProbes = 3;

  /// `bits` rounded up to a power of two, at least 64.
  /// The halves come zeroed from calloc, which for blocks this large maps
  /// fresh pages without writing them: a filter takes memory only for the
  /// pages its keys' bits fall in, not its whole size from the start.
  explicit KeyFilter(std::size_t bits = std::size_t{1} << 21) {
    while (bits_ < bits) bits_ <<= 1;
    for (auto& half : halves_) {
      half.reset(static_cast<std::uint64_t*>(std::calloc(bits_ / 64, sizeof(std::uint64_t))));
      if (!half) throw std::bad_alloc();
    }
  }

  bool MayHold(std::string_view key) const {
    std::uint64_t* words = halves_[current_.load(std::memory_order_acquire)].get();
    std::uint64_t h = Hash(key), step = (h >> 32) | 1;
    for (int i = 0; i < kProbes; ++i, h += step) {
      const std::size_t bit = h & (bits_ - 1);
      if (!(Word(words, bit / 64).load(std::memory_order_relaxed) & (std::uint64_t{1} << (bit % 64)))) return false;
    }
    return true;
  }
  /// Inside a write transaction.
  void Add(std::string_view key) { AddTo(current_.load(std::memory_order_acquire), key); }

  /// Inside a write transaction: clears the idle half, lets `fill` add
  /// every stored key to it through `add`, then makes it the current one.
  template <class F>
  void Rebuild(F&& fill) {
    const int next = 1 - current_.load(std::memory_order_acquire);
    // Only words with bits set are written, so pages never set stay unmapped.
    for (std::size_t i = 0; i < bits_ / 64; ++i) {
      auto word = Word(halves_[next].get(), i);
      if (word.load(std::memory_order_relaxed) != 0) word.store(0, std::memory_order_relaxed);
    }
    set_[next].store(0, std::memory_order_relaxed);
    fill([&](std::string_view key) { AddTo(next, key); });
    rebuilt_fill_ = set_[next].load(std::memory_order_relaxed);
    current_.store(next, std::memory_order_release);
  }
  /// Worth a rebuild: the bits set since the last one have grown by a
  /// sixteenth of the filter (deleted and expired keys keep theirs).
  bool Stale() const {
    return set_[current_.load(std::memory_order_acquire)].load(std::memory_order_relaxed) > rebuilt_fill_ + bits_ / 16;
  }

 private:
  std::size_t bits_ = 64;
  static std::uint64_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  // Readers and writers share the words; every access goes through one.
  static std::atomic_ref<std::uint64_t> Word(std::uint64_t* words, std::size_t i) {
    return std::atomic_ref<std::uint64_t>(words[i]);
  }
  void AddTo(int half, std::string_view key) {
    std::uint64_t* words = halves_[half].get();
    std::uint64_t h = Hash(key), step = (h >> 32) | 1;
    for (int i = 0; i < kProbes; ++i, h += step) {
      const std::size_t bit = h & (bits_ - 1);
      const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
      auto word = Word(words, bit / 64);
      if (word.load(std::memory_order_relaxed) & mask) continue;
      if (!(word.fetch_or(mask, std::memory_order_relaxed) & mask)) {
        set_[half].fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  struct Free {
    void operator()(std::uint64_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint64_t[], Free> halves_[2];
  std::atomic<std::size_t> set_[2] = {0, 0};
  std::size_t rebuilt_fill_ = 0;  // written under the write transaction
  std::atomic<int> current_{0};
};

struct Env {
  MDB_env* env = nullptr;
  MDB_dbi data = 0;
  MDB_dbi ttl = 0;
  int lock_fd = -1;  // the file itself, flocked; also used to empty it
  std::string path;
  std::size_t max_key = 511;  // LMDB's compiled-in key limit, read at opening
  bool no_sync = false;          // MDB_NOSYNC
  std::size_t map_size = 0;      // at opening, and after the file was emptied
  std::size_t insert_limit = 0;  // new entries grow the map up to this
  std::size_t max_map_size = 0;  // removals may borrow the rest, up to this
  // Every transaction holds this shared; resizing the map or reopening the
  // file holds it alone, because LMDB may only resize while the process has
  // no transaction open and does not check that itself.
  std::shared_mutex map_mu;

  // Read transactions kept reset between reads, so that a read renews one
  // (a snapshot, no reader-table search) instead of beginning one. MDB_NOTLS
  // ties a reader slot to its transaction rather than to a thread, so any
  // thread may renew one it took from here. Shards keep threads off one
  // another's lock. A reset transaction still holds its reader slot: each
  // shard keeps a few, well under LMDB's 126 slots in all. They are aborted
  // before the map is resized or the file closed, with map_mu held alone (no
  // read runs then).
  struct alignas(64) ReaderShard {
    std::mutex mu;
    std::vector<MDB_txn*> idle;
  };
  static constexpr std::size_t kReaderShards = 8;
  static constexpr std::size_t kIdlePerShard = 6;
  ReaderShard readers[kReaderShards];
  std::unique_ptr<KeyFilter> keys;

  void DropIdleReaders() {
    for (ReaderShard& shard : readers) {
      std::lock_guard lk(shard.mu);
      for (MDB_txn* txn : shard.idle) mdb_txn_abort(txn);
      shard.idle.clear();
    }
  }

  ~Env() {
    DropIdleReaders();
    if (env != nullptr) mdb_env_close(env);
    if (lock_fd >= 0) ::close(lock_fd);  // releases the flock
  }
};

global::Error CheckEncodable(const json::Value& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    return global::Errorf("json: unsupported value: %v", v.get<double>());
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto err = CheckEncodable(e)) return err;
    }
  }
  return {};
}

}  // namespace internal

namespace {

constexpr auto kLockWait = std::chrono::seconds(1);
// The share of the maximum map size that new entries leave to removals.
constexpr std::size_t kHeadroomDivisor = 8;
// At most this many entries are removed per transaction when making room;
// fewer when the headroom is small.
constexpr std::size_t kMaxRemovalChunk = 256;

// Stored keys of entries whose own key LMDB cannot hold begin with this. 0xFF
// never occurs in UTF-8, so no text key of the plain layout looks like one; a
// key that does begin with it is itself stored in the digest form, which
// keeps the two key spaces apart.
constexpr std::string_view kDigestMarker = "\xff" "sha256:";

global::Error MdbError(int rc) { return global::Error::New(mdb_strerror(rc)); }

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

std::string BigEndian64(std::uint64_t u) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return out;
}

std::uint64_t ReadBigEndian64(std::string_view s) {
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(s[i]);
  return u;
}

std::string Expiry(std::int64_t ms) { return BigEndian64(static_cast<std::uint64_t>(ms)); }

// An expiry of another size than 8 bytes never comes from our own writes;
// it counts as already expired.
std::int64_t ReadExpiry(const MDB_val& v) {
  if (v.mv_size != 8) return INT64_MIN;
  return static_cast<std::int64_t>(ReadBigEndian64(View(v)));
}

// The key under which `key` is kept in both databases. A plain key is the
// caller's own text, not a copy: it lives as long as the caller's key.
struct StoredKey {
  std::string_view plain;
  std::string digest_key;
  bool digest = false;  // the digest form: the value carries the whole key
  std::string_view key() const { return digest ? std::string_view(digest_key) : plain; }
};

global::Result<StoredKey> StoreKeyOf(const internal::Env& e, std::string_view key) {
  if (key.size() <= e.max_key && !key.starts_with(kDigestMarker)) return StoredKey{.plain = key};
  const std::string md = crypto::Sha256(key);
  if (md.empty()) {
    return global::Errorf("kvcache: cannot digest a key of %d bytes", static_cast<std::int64_t>(key.size()));
  }
  StoredKey out{.digest_key = std::string(kDigestMarker), .digest = true};
  out.digest_key += md;
  return out;
}

// The "data" value of a digest-form entry: the whole key's length (8 bytes
// big-endian), the key, then the JSON.
std::string WrapValue(std::string_view key, std::string_view json_text) {
  std::string out = BigEndian64(key.size());
  out.reserve(8 + key.size() + json_text.size());
  out.append(key);
  out.append(json_text);
  return out;
}

// Splits a digest-form value; false when it is too short for its header.
bool UnwrapValue(std::string_view stored, std::string_view& key, std::string_view& json_text) {
  if (stored.size() < 8) return false;
  std::uint64_t n = ReadBigEndian64(stored);
  if (n > stored.size() - 8) return false;
  key = stored.substr(8, n);
  json_text = stored.substr(8 + n);
  return true;
}

// What operations answer when emptying the file left no environment behind.
constexpr int kNoEnv = MDB_PANIC;

std::size_t MapSizeOf(MDB_env* env) {
  if (env == nullptr) return 0;
  MDB_envinfo info;
  mdb_env_info(env, &info);
  return info.me_mapsize;
}

// Opens the environment and its two databases. `buckets` tells which step
// failed; on failure nothing stays open.
int OpenEnv(internal::Env& e, bool& buckets) {
  buckets = false;
  int rc = mdb_env_create(&e.env);
  if (rc == 0) rc = mdb_env_set_maxdbs(e.env, 2);
  if (rc == 0) rc = mdb_env_set_mapsize(e.env, e.map_size);
  if (rc == 0) rc = mdb_env_open(e.env, e.path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | (e.no_sync ? MDB_NOSYNC : 0), 0600);
  if (rc == 0) {
    e.max_key = static_cast<std::size_t>(mdb_env_get_maxkeysize(e.env));
    buckets = true;
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(e.env, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, "data", MDB_CREATE, &e.data);
    if (rc == 0) rc = mdb_dbi_open(txn, "ttl", MDB_CREATE, &e.ttl);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      mdb_txn_abort(txn);
    }
  }
  if (rc != 0 && e.env != nullptr) {
    mdb_env_close(e.env);
    e.env = nullptr;
  }
  return rc;
}

// A transaction that aborts unless committed.
class Txn {
 public:
  Txn() = default;
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  int Begin(MDB_env* env, bool write) {
    if (env == nullptr) return kNoEnv;
    return mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_);
  }
  int Commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

std::size_t ReaderShardOfThisThread() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % internal::Env::kReaderShards;
  return shard;
}

// A read transaction from the environment's pool (renewed), or a new one
// when the pool has none; reset and handed back when done. The caller holds
// map_mu shared for its whole life.
class PooledReader {
 public:
  explicit PooledReader(internal::Env& e) : e_(e), shard_(e.readers[ReaderShardOfThisThread()]) {}
  ~PooledReader() {
    if (txn_ == nullptr) return;
    mdb_txn_reset(txn_);
    {
      std::lock_guard lk(shard_.mu);
      if (shard_.idle.size() < internal::Env::kIdlePerShard) {
        shard_.idle.push_back(txn_);
        return;
      }
    }
    mdb_txn_abort(txn_);
  }
  PooledReader(const PooledReader&) = delete;
  PooledReader& operator=(const PooledReader&) = delete;

  int Begin() {
    if (e_.env == nullptr) return kNoEnv;
    {
      std::lock_guard lk(shard_.mu);
      if (!shard_.idle.empty()) {
        txn_ = shard_.idle.back();
        shard_.idle.pop_back();
      }
    }
    if (txn_ != nullptr) {
      if (mdb_txn_renew(txn_) == 0) return 0;
      mdb_txn_abort(txn_);
      txn_ = nullptr;
    }
    return mdb_txn_begin(e_.env, nullptr, MDB_RDONLY, &txn_);
  }
  MDB_txn* get() const { return txn_; }

 private:
  internal::Env& e_;
  internal::Env::ReaderShard& shard_;
  MDB_txn* txn_ = nullptr;
};

// Removes the stored key from both databases inside `txn`; missing keys are
// fine.
int DeleteBoth(const internal::Env& e, MDB_txn* txn, std::string_view stored_key) {
  MDB_val k = Val(stored_key);
  for (MDB_dbi dbi : {e.data, e.ttl}) {
    int rc = mdb_del(txn, dbi, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return rc;
  }
  return 0;
}

using TxnBody = std::function<int(MDB_txn*)>;

// One write transaction running `body`; `seen` receives the map size it ran
// against, so that a writer that found the map full can tell whether another
// one grew it meanwhile.
int WriteTxn(internal::Env& e, const TxnBody& body, std::size_t& seen) {
  std::shared_lock lock(e.map_mu);
  if (e.env == nullptr) return kNoEnv;
  seen = MapSizeOf(e.env);
  Txn txn;
  if (int rc = txn.Begin(e.env, true)) return rc;
  if (int rc = body(txn.get())) return rc;
  return txn.Commit();
}

// Doubles the map (up to `ceiling`) after a write found it full at size
// `seen`. True when the map is now larger than `seen`.
bool GrowMap(internal::Env& e, std::size_t seen, std::size_t ceiling) {
  std::unique_lock lock(e.map_mu);
  if (e.env == nullptr) return false;
  std::size_t current = MapSizeOf(e.env);
  if (current > seen) return true;  // another writer grew it meanwhile
  if (current >= ceiling) return false;
  std::size_t next = current > ceiling / 2 ? ceiling : current * 2;
  e.DropIdleReaders();
  if (int rc = mdb_env_set_mapsize(e.env, next)) {
    Log().Errorf("failed to grow the map to %d bytes: %v", static_cast<std::int64_t>(next), MdbError(rc));
    return false;
  }
  Log().Infof("map grown from %d to %d bytes", static_cast<std::int64_t>(current),
              static_cast<std::int64_t>(next));
  return true;
}

// Gives back what a removal borrowed above the insert limit. LMDB keeps the
// map at least as large as the pages in use, so part of the loan may stay.
void ShrinkMap(internal::Env& e) {
  {
    std::shared_lock lock(e.map_mu);
    if (e.env == nullptr || MapSizeOf(e.env) <= e.insert_limit) return;
  }
  std::unique_lock lock(e.map_mu);
  if (e.env == nullptr || MapSizeOf(e.env) <= e.insert_limit) return;
  e.DropIdleReaders();
  if (int rc = mdb_env_set_mapsize(e.env, e.insert_limit)) {
    Log().Errorf("failed to shrink the map: %v", MdbError(rc));
  }
}

// The number of entries; when it cannot be read, as many as could be.
std::size_t EntryCount(internal::Env& e) {
  std::shared_lock lock(e.map_mu);
  Txn txn;
  MDB_stat st;
  if (txn.Begin(e.env, false) != 0 || mdb_stat(txn.get(), e.data, &st) != 0) return SIZE_MAX;
  return st.ms_entries;
}

enum class WriteKind {
  kInsert,  // may grow the map up to the insert limit
  kRemove,  // may borrow the headroom above it, since LMDB copies pages even to delete
};

// Runs a write transaction, growing the map while it is full. For inserts at
// the limit, `make_room` (when given) is asked to remove entries, once per
// retry, until the write fits or nothing more can go; it receives how many
// times it was asked before.
int Write(internal::Env& e, WriteKind kind, const TxnBody& body,
          const std::function<bool(int)>& make_room = nullptr) {
  std::size_t ceiling = kind == WriteKind::kInsert ? e.insert_limit : e.max_map_size;
  int rc = 0;
  for (int rounds = 0;;) {
    std::size_t seen = 0;
    rc = WriteTxn(e, body, seen);
    if (rc != MDB_MAP_FULL) break;
    if (GrowMap(e, seen, ceiling)) continue;
    if (!make_room || !make_room(rounds++)) break;
  }
  if (kind == WriteKind::kRemove) ShrinkMap(e);
  return rc;
}

// Empties the file when even removals find no room left: a cache that can
// no longer change is worth less than an empty one.
int ResetFile(internal::Env& e) {
  std::unique_lock lock(e.map_mu);
  e.DropIdleReaders();
  if (e.env != nullptr) mdb_env_close(e.env);
  e.env = nullptr;
  if (::ftruncate(e.lock_fd, 0) != 0) return errno;
  bool buckets = false;
  return OpenEnv(e, buckets);
}

// Refills the key filter from the stored keys, inside a write transaction
// (which it aborts): no write commits meanwhile.
void RebuildKeyFilter(internal::Env& e) {
  std::shared_lock lock(e.map_mu);
  Txn txn;
  if (int rc = txn.Begin(e.env, true)) {
    Log().Warnf("failed to rebuild the key filter: %v", MdbError(rc));
    return;
  }
  MDB_cursor* cur = nullptr;
  if (int rc = mdb_cursor_open(txn.get(), e.data, &cur)) {
    Log().Warnf("failed to rebuild the key filter: %v", MdbError(rc));
    return;
  }
  std::size_t n = 0;
  e.keys->Rebuild([&](const auto& add) {
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      std::string_view key = View(k), whole_key, text;
      if (key.starts_with(kDigestMarker) && UnwrapValue(View(v), whole_key, text)) key = whole_key;
      add(key);
      ++n;
    }
  });
  mdb_cursor_close(cur);
  Log().Debugf("refilled the key filter from %d keys", static_cast<std::int64_t>(n));
}

}  // namespace

global::Result<std::unique_ptr<Cache>> Cache::New(const std::string& path, clk::Duration cleanup_interval,
                                                  const clk::Clock& clock, const Options& options) {
  if (cleanup_interval <= clk::Duration::zero()) return global::Errorf("kvcache: cleanup interval must be positive");
  auto env = std::make_unique<internal::Env>();
  env->path = path;
  env->map_size = options.map_size;
  env->no_sync = options.no_sync;
  env->max_map_size = std::max(options.max_map_size, options.map_size);
  env->keys = std::make_unique<internal::KeyFilter>(options.key_filter_bits);

  // LMDB lets several processes share a file; this cache wants it alone.
  env->lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (env->lock_fd < 0) {
    return global::Errorf("failed to open cache database: %w", global::Errorf("open %s: %s", path, std::strerror(errno)));
  }
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(env->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return global::Errorf("failed to open cache database: %w", global::Errorf("flock: %s", std::strerror(errno)));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return global::Errorf("failed to open cache database: %w", global::errs::kTimeout);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling the lock, not waiting for time
  }

  bool buckets = false;
  if (int rc = OpenEnv(*env, buckets)) {
    if (buckets) return global::Errorf("failed to create buckets: %w", MdbError(rc));
    return global::Errorf("failed to open cache database: %w", MdbError(rc));
  }
  // A file written with a larger map keeps it; the maximum never shrinks it.
  env->max_map_size = std::max(env->max_map_size, MapSizeOf(env->env));
  env->insert_limit = env->max_map_size - env->max_map_size / kHeadroomDivisor;
  ShrinkMap(*env);
  RebuildKeyFilter(*env);
  std::unique_ptr<Cache> c(new Cache(std::move(env), cleanup_interval, clock));
  if (options.executor != nullptr && &options.executor->Clock() == &clock) {
    c->tasks_ = std::make_unique<concurrency::TaskGroup>(*options.executor);
    c->tasks_->Every(cleanup_interval, [raw = c.get()] { raw->CleanupRun(); });
  } else {
    c->cleanup_ = std::jthread([raw = c.get()](std::stop_token st) { raw->CleanupLoop(st); });
  }
  return c;
}

Cache::Cache(std::unique_ptr<internal::Env> env, clk::Duration interval, const clk::Clock& clock)
    : env_(std::move(env)), interval_(interval), clock_(clock) {}

Cache::~Cache() {
  if (!closed_) Close();
}

std::int64_t Cache::NowMilli() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
}

std::size_t Cache::MapSize() const {
  std::shared_lock lock(env_->map_mu);
  return MapSizeOf(env_->env);
}

global::Error Cache::SetJSON(std::string_view key, clk::Duration ttl, std::string_view json_text) {
  return SetJSONMany({{std::string(key), std::string(json_text)}}, ttl);
}

global::Error Cache::SetJSONMany(const std::vector<std::pair<std::string, std::string>>& entries,
                                 clk::Duration ttl) {
  struct Entry {
    StoredKey stored;
    std::string wrapped;
    std::string_view value;
  };
  std::vector<Entry> prepared;
  prepared.reserve(entries.size());
  std::size_t entry_bytes = 0;
  std::string exp;
  if (ttl > clk::Duration::zero()) {
    exp = Expiry(NowMilli() + std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count());
  }
  for (const auto& [key, json_text] : entries) {
    auto stored = StoreKeyOf(*env_, key);
    if (!stored.ok()) return stored.error();
    Entry& e = prepared.emplace_back(Entry{.stored = std::move(*stored), .wrapped = {}, .value = json_text});
    if (e.stored.digest) {
      e.wrapped = WrapValue(key, json_text);
      e.value = e.wrapped;
    }
    entry_bytes += 2 * e.stored.key().size() + e.value.size() + exp.size();
  }

  // Emptying the whole cache for one entry would be a poor trade; such an
  // entry is refused before anything is evicted.
  if (entry_bytes > env_->max_map_size / 2) {
    auto err = global::Errorf("kvcache: entry of %d bytes exceeds half of the cache's %d-byte limit: %w",
                              static_cast<std::int64_t>(entry_bytes), static_cast<std::int64_t>(env_->max_map_size),
                              MdbError(MDB_MAP_FULL));
    Log().Errorf("failed to store an entry: %v", err);
    return err;
  }

  auto put = [&](MDB_txn* txn) -> int {
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      env_->keys->Add(entries[i].first);  // inside the transaction: see KeyFilter
      MDB_val k = Val(prepared[i].stored.key());
      MDB_val v = Val(prepared[i].value);
      if (int rc = mdb_put(txn, env_->data, &k, &v, 0)) return rc;
      if (!exp.empty()) {
        MDB_val e = Val(exp);
        if (int rc = mdb_put(txn, env_->ttl, &k, &e, 0)) return rc;
        continue;
      }
      int rc = mdb_del(txn, env_->ttl, &k, nullptr);
      if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    }
    return 0;
  };
  // The first room made is the expired entries; only then are live ones
  // evicted. When nothing is left to remove and the entry still does not
  // fit, the free pages are too scattered for it (LMDB wants a value's pages
  // in one run): the cache is empty by then and loses nothing by starting
  // its file afresh, once.
  bool emptied = false;
  int rc = Write(*env_, WriteKind::kInsert, put, [&](int round) {
    if (MakeRoom(round == 0)) return true;
    if (emptied || EntryCount(*env_) != 0) return false;
    emptied = true;
    return EmptyFile(0);
  });
  if (rc == 0) return {};
  auto err = MdbError(rc);
  if (rc == MDB_MAP_FULL) {
    Log().Errorf("failed to store an entry of %d bytes in a full cache: %v",
                 static_cast<std::int64_t>(entry_bytes), err);
  }
  return err;
}

Cache::Lookup Cache::Read(std::string_view key, TextVisitor visit, void* arg, int& rc) {
  rc = 0;
  if (!env_->keys->MayHold(key)) return Lookup::kMissing;
  auto stored = StoreKeyOf(*env_, key);
  if (!stored.ok()) return Lookup::kMissing;  // never stored either
  std::shared_lock lock(env_->map_mu);
  PooledReader txn(*env_);
  if ((rc = txn.Begin())) return Lookup::kFailed;
  MDB_val k = Val(stored->key());
  MDB_val v;
  rc = mdb_get(txn.get(), env_->data, &k, &v);
  if (rc == MDB_NOTFOUND) {
    rc = 0;
    return Lookup::kMissing;
  }
  if (rc != 0) return Lookup::kFailed;
  std::string_view text = View(v);
  if (stored->digest) {
    // Another key with the same digest would be a different entry.
    std::string_view whole_key;
    if (!UnwrapValue(text, whole_key, text) || whole_key != key) return Lookup::kMissing;
  }
  MDB_val e;
  rc = mdb_get(txn.get(), env_->ttl, &k, &e);
  if (rc == 0 && ReadExpiry(e) < NowMilli()) return Lookup::kExpired;
  if (rc != 0 && rc != MDB_NOTFOUND) return Lookup::kFailed;
  rc = 0;
  return visit(text, arg) ? Lookup::kFound : Lookup::kUnusable;
}

bool Cache::FindText(std::string_view key, TextVisitor visit, void* arg) {
  int rc = 0;
  Lookup l = Read(key, visit, arg, rc);
  if (l == Lookup::kFailed) Log().Warnf("failed to read an entry: %v", MdbError(rc));
  return l == Lookup::kFound;
}

global::Result<std::string> Cache::GetJSON(std::string_view key) {
  auto stored = StoreKeyOf(*env_, key);
  if (!stored.ok()) return stored.error();
  std::string out;
  int rc = 0;
  const Lookup l = Read(
      key,
      [](std::string_view text, void* p) {
        static_cast<std::string*>(p)->assign(text);
        return true;
      },
      &out, rc);
  switch (l) {
    case Lookup::kFound:
      return out;
    case Lookup::kExpired:
      return global::Errorf("key expired: %s", std::string(key));
    case Lookup::kFailed:
      return MdbError(rc);
    default:
      return global::Errorf("key not found: %s", std::string(key));
  }
}

global::Error Cache::Delete(std::string_view key) {
  auto stored = StoreKeyOf(*env_, key);
  if (!stored.ok()) return stored.error();
  auto del = [&](MDB_txn* txn) -> int {
    if (stored->digest) {
      // Only the entry of this very key goes, not one that merely shares
      // its digest.
      MDB_val k = Val(stored->key());
      MDB_val v;
      int rc = mdb_get(txn, env_->data, &k, &v);
      if (rc == MDB_NOTFOUND) return 0;
      if (rc != 0) return rc;
      std::string_view whole_key, text;
      if (UnwrapValue(View(v), whole_key, text) && whole_key != key) return 0;
    }
    return DeleteBoth(*env_, txn, stored->key());
  };
  if (int rc = Write(*env_, WriteKind::kRemove, del)) return MdbError(rc);
  return {};
}

global::Error Cache::DeleteByPrefix(std::string_view prefix) {
  std::vector<std::string> keys;
  auto del = [&](MDB_txn* txn) -> int {
    keys.clear();
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, env_->data, &cur)) return rc;
    MDB_val k, v;
    int rc = 0;
    // Keys of the plain layout sort by their bytes: seek to the prefix and
    // walk while they match. No plain key is longer than LMDB's limit, so a
    // longer prefix matches none of them.
    if (prefix.size() <= env_->max_key) {
      k = Val(prefix);
      rc = prefix.empty() ? mdb_cursor_get(cur, &k, &v, MDB_FIRST) : mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
      while (rc == 0) {
        std::string_view found = View(k);
        if (!found.starts_with(prefix)) break;
        if (!found.starts_with(kDigestMarker)) keys.emplace_back(found);  // digest-form keys: below
        rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
      }
    }
    // Digest-form entries sort together after every text key; their whole
    // keys are in their values.
    if (rc == 0 || rc == MDB_NOTFOUND) {
      k = Val(kDigestMarker);
      rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
      while (rc == 0) {
        std::string_view found = View(k);
        if (!found.starts_with(kDigestMarker)) break;
        std::string_view whole_key, text;
        if (UnwrapValue(View(v), whole_key, text) && whole_key.starts_with(prefix)) keys.emplace_back(found);
        rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
      }
    }
    mdb_cursor_close(cur);
    if (rc != 0 && rc != MDB_NOTFOUND) return rc;
    for (const auto& key : keys) {
      if (int rc = DeleteBoth(*env_, txn, key)) return rc;
    }
    return 0;
  };
  if (int rc = Write(*env_, WriteKind::kRemove, del)) return MdbError(rc);
  return {};
}

// The sweep's lines keep their fixed texts, which name the cache themselves,
// so they go to the process logger rather than under the tag a second time.
global::Result<int> Cache::CleanupExpired() {
  std::int64_t now = NowMilli();
  std::vector<std::string> expired;
  {
    std::shared_lock lock(env_->map_mu);
    Txn txn;
    int rc = txn.Begin(env_->env, false);
    if (rc != 0) {
      logging::Errorf("kvcache: failed to scan for expired keys: %v", MdbError(rc));
      return MdbError(rc);
    }
    MDB_cursor* cur = nullptr;
    rc = mdb_cursor_open(txn.get(), env_->ttl, &cur);
    MDB_val k, v;
    if (rc == 0) rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    while (rc == 0) {
      if (ReadExpiry(v) < now) expired.emplace_back(View(k));
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    if (cur != nullptr) mdb_cursor_close(cur);
    if (rc != MDB_NOTFOUND) {
      logging::Errorf("kvcache: failed to scan for expired keys: %v", MdbError(rc));
      return MdbError(rc);
    }
  }
  if (expired.empty()) return 0;
  int rc = Write(*env_, WriteKind::kRemove, [&](MDB_txn* txn) -> int {
    for (const auto& key : expired) {
      if (int rc = DeleteBoth(*env_, txn, key)) return rc;
    }
    return 0;
  });
  if (rc != 0) {
    logging::Errorf("kvcache: failed to delete expired keys: %v", MdbError(rc));
    return MdbError(rc);
  }
  logging::Debugf("kvcache: cleaned up %d expired entries", static_cast<int>(expired.size()));
  return static_cast<int>(expired.size());
}

bool Cache::MakeRoom(bool purge_expired) {
  // Expired entries go first; past them, a quarter of the entries: those
  // closest to expiry, then those without an expiry (the file keeps no write
  // times, so among those the key order decides).
  std::vector<std::string> victims;
  std::size_t entries = 0;
  std::size_t chunk = 1;
  {
    std::shared_lock lock(env_->map_mu);
    Txn txn;
    if (txn.Begin(env_->env, false) != 0) return false;
    MDB_stat st;
    if (mdb_stat(txn.get(), env_->data, &st) != 0 || st.ms_entries == 0) return false;
    entries = st.ms_entries;
    std::size_t headroom_pages = (env_->max_map_size - env_->insert_limit) / st.ms_psize;
    chunk = std::clamp<std::size_t>(headroom_pages / 4, 1, kMaxRemovalChunk);

    std::vector<std::pair<std::int64_t, std::string>> expiring;
    MDB_cursor* cur = nullptr;
    if (mdb_cursor_open(txn.get(), env_->ttl, &cur) != 0) return false;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      expiring.emplace_back(ReadExpiry(v), std::string(View(k)));
    }
    mdb_cursor_close(cur);
    std::sort(expiring.begin(), expiring.end());
    if (purge_expired) {
      std::int64_t now = NowMilli();
      for (auto& [at, key] : expiring) {
        if (at >= now) break;
        victims.push_back(std::move(key));
      }
    }
    if (victims.empty()) {
      purge_expired = false;
      std::size_t want = std::max<std::size_t>(1, entries / 4);
      for (std::size_t i = 0; i < expiring.size() && victims.size() < want; ++i) {
        victims.push_back(std::move(expiring[i].second));
      }
      if (victims.size() < want && mdb_cursor_open(txn.get(), env_->data, &cur) == 0) {
        for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0 && victims.size() < want;
             rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
          MDB_val e;
          if (mdb_get(txn.get(), env_->ttl, &k, &e) == 0) continue;  // has an expiry: taken above
          victims.emplace_back(View(k));
        }
        mdb_cursor_close(cur);
      }
    }
  }
  if (victims.empty()) return false;

  // Removal copies pages too, and the map has only its headroom left: the
  // victims go in chunks whose copies fit it, each chunk reusing the pages
  // the one before freed.
  std::size_t removed = 0;
  int rc = 0;
  for (std::size_t at = 0; at < victims.size() && rc == 0; at += chunk) {
    std::size_t end = std::min(victims.size(), at + chunk);
    rc = Write(*env_, WriteKind::kRemove, [&](MDB_txn* txn) -> int {
      for (std::size_t i = at; i < end; ++i) {
        if (int rc = DeleteBoth(*env_, txn, victims[i])) return rc;
      }
      return 0;
    });
    if (rc == 0) removed = end;
  }
  if (removed > 0) {
    Log().Warnf("cache full at %d bytes, %s %d of %d entries", static_cast<std::int64_t>(MapSize()),
                purge_expired ? "removed expired" : "evicted", static_cast<std::int64_t>(removed),
                static_cast<std::int64_t>(entries));
    return true;
  }
  if (rc != MDB_MAP_FULL) {
    Log().Errorf("failed to remove entries from a full cache: %v", MdbError(rc));
    return false;
  }
  // Not even removals find pages any more.
  return EmptyFile(entries);
}

bool Cache::EmptyFile(std::size_t entries) {
  if (int rc = ResetFile(*env_)) {
    Log().Errorf("failed to empty a full cache: %v", MdbError(rc));
    return false;
  }
  Log().Warnf("cache full at %d bytes with no room left; emptied the file and its %d entries",
              static_cast<std::int64_t>(env_->max_map_size), static_cast<std::int64_t>(entries));
  return true;
}

void Cache::CleanupLoop(std::stop_token st) {
  clk::TimePoint next = clock_.Now() + interval_;
  while (clock_.SleepUntil(next, st)) {
    CleanupRun();
    next += interval_;
  }
}

void Cache::CleanupRun() {
  CleanupExpired();
  if (env_->keys->Stale()) RebuildKeyFilter(*env_);
  {
    std::lock_guard lock(runs_mu_);
    ++runs_;
  }
  runs_cv_.notify_all();
}

bool Cache::WaitForCleanupRuns(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(runs_mu_);
  return runs_cv_.wait_for(lock, timeout, [&] { return runs_ >= n; });
}

global::Error Cache::Close() {
  if (closed_) return {};
  closed_ = true;
  if (tasks_) tasks_->Close();
  cleanup_.request_stop();
  if (cleanup_.joinable()) cleanup_.join();
  env_.reset();
  return {};
}

}  // namespace kvcache
