#pragma once
// A persistent key-value cache in one LMDB file, with an optional expiry per
// entry and a periodic task that removes expired entries (on a thread of its
// own, or on an executor the caller shares; see Options).
//
//   auto c = kvcache::Cache::New(files::AppDataDir("extapi", {"cache.db"}), 5min);
//   (*c)->Set("k", 30s, value);
//   if ((*c)->Get("k", out)) { /* miss */ }
//
// The file holds two named databases: "data" (key -> JSON of the value) and
// "ttl" (key -> expiry, signed milliseconds since the Unix epoch, 8 bytes
// big-endian). Keys without a "ttl" entry never expire; an entry expires
// when its expiry is strictly before the current millisecond.
//
// LMDB keys hold at most 511 bytes. A longer key, and a key that begins with
// "\xFFsha256:" (no UTF-8 text does), is stored under that marker followed
// by the key's 32-byte SHA-256; its "data" value carries the whole key
// (8-byte big-endian length, the key, then the JSON), which a read compares.
// Every operation treats both forms alike; short keys keep the plain layout.
//
// When the map is full a write grows it (doubling, see Options); at the
// limit it purges expired entries, then evicts the entries closest to expiry
// (then those without one) and retries. A write that still does not fit
// fails and is logged; none is reported stored when it is not.
//
// Thread-safe: reads run in parallel, writes one at a time, each operation
// one transaction committed to disk before it returns (a write that has to
// make room first commits the removals). Reads reuse reset read
// transactions, and a filter of the stored keys (Options) answers most
// reads of keys that were never written without a transaction.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "global/error.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace kvcache {

namespace internal {
struct Env;
/// JSON has no NaN or infinity: such a value cannot be encoded.
global::Error CheckEncodable(const json::Value& v);
}  // namespace internal

/// Limits of the memory map that LMDB reserves for the file (the file itself
/// only grows as entries are written), and where the cleanup runs.
struct Options {
  /// The map size at opening; a file that already holds more keeps its size.
  std::size_t map_size = std::size_t{1} << 30;
  /// The map never grows past this. New entries fill it up to 7/8 (the map
  /// doubling as needed); the rest is headroom for the removals that make
  /// room, since LMDB copies pages even to delete. At that limit a write
  /// first purges expired entries, then evicts a quarter of the entries per
  /// round; when even removals find no pages, or nothing is left to remove
  /// and the entry still does not fit, the file is started afresh. An entry
  /// larger than half of this is refused outright.
  std::size_t max_map_size = std::size_t{4} << 30;
  /// Bits of the in-memory filter of stored keys (a power of two; twice
  /// this many bits of memory). A read of a key it has never seen answers
  /// "not found" without touching the file; deleted and expired keys leave
  /// their bits until the cleanup task refills it from the file, once they
  /// have set a sixteenth of it.
  std::size_t key_filter_bits = std::size_t{1} << 21;
  /// Runs the cleanup task on this executor (the server's shared timers)
  /// when its clock is the cache's, instead of a thread of the cache's own.
  /// It must outlive the cache's Close; it may be stopped before.
  concurrency::Executor* executor = nullptr;
  /// Commits without waiting for the disk (LMDB's MDB_NOSYNC): a process
  /// that ends keeps every committed write, a machine that crashes may lose
  /// the last ones or the file. For caches whose entries are rewritten
  /// every few seconds anyway.
  bool no_sync = false;
};

class Cache {
 public:
  /// Opens or creates the file (mode 0600), waiting at most 1 second for its
  /// exclusive lock ("failed to open cache database: %w"), creates the two
  /// databases ("failed to create buckets: %w") and starts the cleanup task,
  /// which runs every `cleanup_interval` (positive) on `clock`, the first
  /// time one interval after opening.
  static global::Result<std::unique_ptr<Cache>> New(const std::string& path, clk::Duration cleanup_interval,
                                                    const clk::Clock& clock = clk::Default(),
                                                    const Options& options = {});
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  /// Stores the JSON of `value` under `key`; a positive `ttl` sets the expiry
  /// to now + ttl, otherwise any expiry is removed. An unencodable value
  /// fails with "failed to marshal data: %w" before anything is written. A
  /// full map is grown or made room in (see above); an entry that cannot be
  /// stored fails with the store's error and is logged.
  template <class T>
  global::Error Set(std::string_view key, clk::Duration ttl, const T& value) {
    std::string text;
    if constexpr (std::is_same_v<T, json::Value>) {
      if (auto err = internal::CheckEncodable(value)) return global::Errorf("failed to marshal data: %w", err);
      text = json::Dump(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!std::isfinite(value)) {
        return global::Errorf("failed to marshal data: %w",
                              global::Errorf("json: unsupported value: %v", static_cast<double>(value)));
      }
      text = rec::ToJSON(value);
    } else {
      text = rec::ToJSON(value);
    }
    return SetJSON(key, ttl, text);
  }

  /// Decodes the live entry of `key` into `out`. Errors: "key not found: %s",
  /// "key expired: %s" (the entry stays until the cleanup), "failed to
  /// unmarshal data: %w". Callers treat every error as a miss.
  template <class T>
  global::Error Get(std::string_view key, T& out) {
    auto text = GetJSON(key);
    if (!text.ok()) return text.error();
    if (auto err = Decode(*text, out)) return global::Errorf("failed to unmarshal data: %w", err);
    return {};
  }

  /// As Get, for callers that only want the value: true when the live entry
  /// of `key` decoded into `out` (straight from the file's pages, without a
  /// copy of its text). A missing or expired key and a value that does not
  /// decode answer false without building an error, so a miss costs one
  /// lookup; a failed read is logged.
  template <class T>
  bool Find(std::string_view key, T& out) {
    return FindText(
        key, [](std::string_view text, void* p) { return !Decode(text, *static_cast<T*>(p)); }, &out);
  }

  /// Set and Get on JSON text that the caller encoded.
  global::Error SetJSON(std::string_view key, clk::Duration ttl, std::string_view json_text);
  global::Result<std::string> GetJSON(std::string_view key);
  /// SetJSON of several entries (key, JSON text) in one transaction, all
  /// with the same `ttl`: all are stored or none is.
  global::Error SetJSONMany(const std::vector<std::pair<std::string, std::string>>& entries, clk::Duration ttl);

  /// Removes the key from both databases; a missing key is no error.
  global::Error Delete(std::string_view key);
  /// Removes every key that begins with `prefix` ("" removes everything).
  global::Error DeleteByPrefix(std::string_view prefix);

  /// One cleanup run now: removes the entries whose expiry is before the
  /// current millisecond and returns how many.
  global::Result<int> CleanupExpired();

  /// The current size of the memory map in bytes (grows when full).
  std::size_t MapSize() const;

  /// Stops the cleanup task (a run in progress finishes first; none starts
  /// after) and closes the file. Call at most once; no operation may follow.
  global::Error Close();

  /// Blocks until the cleanup task has finished at least `n` runs or
  /// `timeout` of real time passed; true when it has. For tests that move a
  /// fake clock.
  bool WaitForCleanupRuns(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  template <class T>
  static global::Error Decode(std::string_view text, T& out) {
    if constexpr (std::is_same_v<T, json::Value>) {
      auto parsed = json::Parse(text);
      if (!parsed.ok()) return parsed.error();
      out = std::move(parsed).value();
      return {};
    } else {
      return rec::FromJSON(text, out);
    }
  }
  enum class Lookup { kFound, kMissing, kExpired, kUnusable, kFailed };
  /// Handed the JSON text of a live entry, valid only during the call;
  /// false when it cannot use it.
  using TextVisitor = bool (*)(std::string_view text, void* arg);
  /// One read of `key`: kFound when `visit` took its live text; `rc` holds
  /// LMDB's code for kFailed.
  Lookup Read(std::string_view key, TextVisitor visit, void* arg, int& rc);
  bool FindText(std::string_view key, TextVisitor visit, void* arg);
  Cache(std::unique_ptr<internal::Env> env, clk::Duration interval, const clk::Clock& clock);
  void CleanupLoop(std::stop_token st);
  void CleanupRun();
  std::int64_t NowMilli() const;
  /// Makes room when the map is at its maximum: purges expired entries, or
  /// else evicts some; false when nothing could be removed.
  bool MakeRoom(bool purge_expired);
  /// Starts the file afresh, dropping its `entries` entries; false when it
  /// could not be reopened.
  bool EmptyFile(std::size_t entries);

  std::unique_ptr<internal::Env> env_;
  clk::Duration interval_;
  const clk::Clock& clock_;
  std::jthread cleanup_;                          // the cleanup's own thread, or
  std::unique_ptr<concurrency::TaskGroup> tasks_;  // its task on a shared executor
  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  int runs_ = 0;
  bool closed_ = false;
};

}  // namespace kvcache
