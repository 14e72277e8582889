#include "kvcache/cache.hpp"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "global/logging.hpp"

namespace kvcache {

namespace internal {

struct Env {
  MDB_env* env = nullptr;
  MDB_dbi data = 0;
  MDB_dbi ttl = 0;
  int lock_fd = -1;

  ~Env() {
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

constexpr std::size_t kMapSize = std::size_t{1} << 30;  // address space only; the file grows as needed
constexpr auto kLockWait = std::chrono::seconds(1);

global::Error MdbError(int rc) { return global::Error::New(mdb_strerror(rc)); }

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

std::string Expiry(std::int64_t ms) {
  std::string out(8, '\0');
  auto u = static_cast<std::uint64_t>(ms);
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return out;
}

// An expiry of another size than 8 bytes never comes from our own writes;
// it counts as already expired.
std::int64_t ReadExpiry(const MDB_val& v) {
  if (v.mv_size != 8) return INT64_MIN;
  auto* p = static_cast<const unsigned char*>(v.mv_data);
  std::uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<std::int64_t>(u);
}

// A transaction that aborts unless committed.
class Txn {
 public:
  Txn() = default;
  ~Txn() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  int Begin(MDB_env* env, bool write) { return mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_); }
  int Commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc;
  }
  MDB_txn* get() const { return txn_; }

 private:
  MDB_txn* txn_ = nullptr;
};

// Removes `key` from both databases inside `txn`; missing keys are fine.
int DeleteBoth(const internal::Env& e, MDB_txn* txn, std::string_view key) {
  MDB_val k = Val(key);
  for (MDB_dbi dbi : {e.data, e.ttl}) {
    int rc = mdb_del(txn, dbi, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return rc;
  }
  return 0;
}

}  // namespace

global::Result<std::unique_ptr<Cache>> Cache::New(const std::string& path, clk::Duration cleanup_interval,
                                                  const clk::Clock& clock) {
  if (cleanup_interval <= clk::Duration::zero()) return global::Errorf("kvcache: cleanup interval must be positive");
  auto env = std::make_unique<internal::Env>();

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

  int rc = mdb_env_create(&env->env);
  if (rc == 0) rc = mdb_env_set_maxdbs(env->env, 2);
  if (rc == 0) rc = mdb_env_set_mapsize(env->env, kMapSize);
  if (rc == 0) rc = mdb_env_open(env->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) return global::Errorf("failed to open cache database: %w", MdbError(rc));

  {
    Txn txn;
    rc = txn.Begin(env->env, true);
    if (rc == 0) rc = mdb_dbi_open(txn.get(), "data", MDB_CREATE, &env->data);
    if (rc == 0) rc = mdb_dbi_open(txn.get(), "ttl", MDB_CREATE, &env->ttl);
    if (rc == 0) rc = txn.Commit();
    if (rc != 0) return global::Errorf("failed to create buckets: %w", MdbError(rc));
  }
  std::unique_ptr<Cache> c(new Cache(std::move(env), cleanup_interval, clock));
  c->cleanup_ = std::jthread([raw = c.get()](std::stop_token st) { raw->CleanupLoop(st); });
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

global::Error Cache::SetJSON(std::string_view key, clk::Duration ttl, std::string_view json_text) {
  Txn txn;
  if (int rc = txn.Begin(env_->env, true)) return MdbError(rc);
  MDB_val k = Val(key);
  MDB_val v = Val(json_text);
  if (int rc = mdb_put(txn.get(), env_->data, &k, &v, 0)) return MdbError(rc);
  if (ttl > clk::Duration::zero()) {
    std::string exp = Expiry(NowMilli() + std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count());
    MDB_val e = Val(exp);
    if (int rc = mdb_put(txn.get(), env_->ttl, &k, &e, 0)) return MdbError(rc);
  } else {
    int rc = mdb_del(txn.get(), env_->ttl, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
  }
  if (int rc = txn.Commit()) return MdbError(rc);
  return {};
}

global::Result<std::string> Cache::GetJSON(std::string_view key) {
  Txn txn;
  if (int rc = txn.Begin(env_->env, false)) return MdbError(rc);
  MDB_val k = Val(key);
  MDB_val v;
  int rc = mdb_get(txn.get(), env_->data, &k, &v);
  if (rc == MDB_NOTFOUND) return global::Errorf("key not found: %s", std::string(key));
  if (rc != 0) return MdbError(rc);
  std::string out(static_cast<const char*>(v.mv_data), v.mv_size);
  MDB_val e;
  rc = mdb_get(txn.get(), env_->ttl, &k, &e);
  if (rc == 0 && ReadExpiry(e) < NowMilli()) return global::Errorf("key expired: %s", std::string(key));
  if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
  return out;
}

global::Error Cache::Delete(std::string_view key) {
  Txn txn;
  if (int rc = txn.Begin(env_->env, true)) return MdbError(rc);
  if (int rc = DeleteBoth(*env_, txn.get(), key)) return MdbError(rc);
  if (int rc = txn.Commit()) return MdbError(rc);
  return {};
}

global::Error Cache::DeleteByPrefix(std::string_view prefix) {
  Txn txn;
  if (int rc = txn.Begin(env_->env, true)) return MdbError(rc);
  std::vector<std::string> keys;
  {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn.get(), env_->data, &cur)) return MdbError(rc);
    MDB_val k = Val(prefix);
    MDB_val v;
    int rc = prefix.empty() ? mdb_cursor_get(cur, &k, &v, MDB_FIRST) : mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    while (rc == 0) {
      std::string_view found(static_cast<const char*>(k.mv_data), k.mv_size);
      if (!found.starts_with(prefix)) break;
      keys.emplace_back(found);
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(cur);
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
  }
  for (const auto& key : keys) {
    if (int rc = DeleteBoth(*env_, txn.get(), key)) return MdbError(rc);
  }
  if (int rc = txn.Commit()) return MdbError(rc);
  return {};
}

global::Result<int> Cache::CleanupExpired() {
  std::int64_t now = NowMilli();
  std::vector<std::string> expired;
  {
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
      if (ReadExpiry(v) < now) expired.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    if (cur != nullptr) mdb_cursor_close(cur);
    if (rc != MDB_NOTFOUND) {
      logging::Errorf("kvcache: failed to scan for expired keys: %v", MdbError(rc));
      return MdbError(rc);
    }
  }
  if (expired.empty()) return 0;
  Txn txn;
  int rc = txn.Begin(env_->env, true);
  for (std::size_t i = 0; rc == 0 && i < expired.size(); ++i) rc = DeleteBoth(*env_, txn.get(), expired[i]);
  if (rc == 0) rc = txn.Commit();
  if (rc != 0) {
    logging::Errorf("kvcache: failed to delete expired keys: %v", MdbError(rc));
    return MdbError(rc);
  }
  logging::Debugf("kvcache: cleaned up %d expired entries", static_cast<int>(expired.size()));
  return static_cast<int>(expired.size());
}

void Cache::CleanupLoop(std::stop_token st) {
  clk::TimePoint next = clock_.Now() + interval_;
  while (clock_.SleepUntil(next, st)) {
    CleanupExpired();
    next += interval_;
    {
      std::lock_guard lock(runs_mu_);
      ++runs_;
    }
    runs_cv_.notify_all();
  }
}

bool Cache::WaitForCleanupRuns(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(runs_mu_);
  return runs_cv_.wait_for(lock, timeout, [&] { return runs_ >= n; });
}

global::Error Cache::Close() {
  if (closed_) return {};
  closed_ = true;
  cleanup_.request_stop();
  if (cleanup_.joinable()) cleanup_.join();
  env_.reset();
  return {};
}

}  // namespace kvcache
