#include "kvcache/cache.hpp"

#include <gtest/gtest.h>
#include <lmdb.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "concurrency/executor.hpp"
#include "global/logging.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

struct Quote {
  std::string Symbol;
  double Bid = 0;
  static void Describe(rec::Record<Quote>& r) {
    r.Field("Symbol", &Quote::Symbol).Json("symbol");
    r.Field("Bid", &Quote::Bid).Json("bid");
  }
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "cache.db";
    auto c = kvcache::Cache::New(path_, 5min, clock_);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    cache_ = std::move(c).value();
  }
  void TearDown() override {
    if (cache_) cache_->Close();
  }

  testsupport::TempDir dir_;
  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  std::string path_;
  std::unique_ptr<kvcache::Cache> cache_;
};

TEST_F(CacheTest, StoresRecordsAsJSONAndReadsThemBack) {
  ASSERT_FALSE(cache_->Set("q:1", 0s, Quote{.Symbol = "BTC", .Bid = 0.1}));
  Quote q;
  ASSERT_FALSE(cache_->Get("q:1", q));
  EXPECT_EQ(q.Symbol, "BTC");
  EXPECT_EQ(q.Bid, 0.1);
  EXPECT_EQ(*cache_->GetJSON("q:1"), R"({"symbol":"BTC","bid":0.1})");

  EXPECT_EQ(cache_->Get("nope", q).Text(), "key not found: nope");
  int wrong = 0;
  auto err = cache_->Get("q:1", wrong);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to unmarshal data: ", 0), 0u) << err.Text();
}

TEST_F(CacheTest, ExpiryIsStrictlyBeforeNowAndSetCanMakeEntriesPermanent) {
  ASSERT_FALSE(cache_->Set("a", 10s, std::string("x")));
  std::string s;
  clock_.Advance(10s);  // expiry equals now: still live
  EXPECT_FALSE(cache_->Get("a", s));
  clock_.Advance(1ms);
  EXPECT_EQ(cache_->Get("a", s).Text(), "key expired: a");

  // A Set before the cleanup revives it; a zero ttl removes the expiry.
  ASSERT_FALSE(cache_->Set("a", 0s, std::string("y")));
  clock_.Advance(24h * 365);
  ASSERT_FALSE(cache_->Get("a", s));
  EXPECT_EQ(s, "y");
}

// One transaction for several entries: every key (a long one in its digest
// form too) reads back its own text, all share the expiry, and a file
// opened without syncing keeps them across a reopening.
TEST_F(CacheTest, SetJSONManyStoresEveryEntryWithOneExpiry) {
  const std::string long_key = "orders:" + std::string(600, 'k');
  ASSERT_FALSE(cache_->SetJSONMany({{"orders:1", R"({"n":1})"}, {"orders:2", R"({"n":2})"}, {long_key, R"({"n":3})"}},
                                   10s));
  EXPECT_EQ(*cache_->GetJSON("orders:1"), R"({"n":1})");
  EXPECT_EQ(*cache_->GetJSON("orders:2"), R"({"n":2})");
  EXPECT_EQ(*cache_->GetJSON(long_key), R"({"n":3})");
  ASSERT_FALSE(cache_->SetJSONMany({}, 10s));
  cache_->Close();
  cache_.reset();

  auto reopened = kvcache::Cache::New(path_, 5min, clock_, {.no_sync = true});
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  cache_ = std::move(reopened).value();
  EXPECT_EQ(*cache_->GetJSON(long_key), R"({"n":3})");
  ASSERT_FALSE(cache_->SetJSONMany({{"orders:2", R"({"n":22})"}}, 20s));
  clock_.Advance(10s + 1ms);
  for (const std::string& k : {std::string("orders:1"), long_key}) {
    EXPECT_EQ(cache_->GetJSON(k).error().Text(), "key expired: " + k);
  }
  EXPECT_EQ(*cache_->GetJSON("orders:2"), R"({"n":22})");
}

TEST_F(CacheTest, DeleteByPrefixRemovesOnlyMatchingKeys) {
  for (const char* k : {"a:1", "a:22", "b:a:1", "a", "a;"}) ASSERT_FALSE(cache_->Set(k, 1h, 1));
  ASSERT_FALSE(cache_->DeleteByPrefix("a:"));
  int v = 0;
  EXPECT_TRUE(cache_->Get("a:1", v));
  EXPECT_TRUE(cache_->Get("a:22", v));
  EXPECT_FALSE(cache_->Get("b:a:1", v));
  EXPECT_FALSE(cache_->Get("a", v));
  EXPECT_FALSE(cache_->Get("a;", v));
  ASSERT_FALSE(cache_->Delete("a"));
  ASSERT_FALSE(cache_->Delete("never-there"));
  EXPECT_TRUE(cache_->Get("a", v));
  ASSERT_FALSE(cache_->DeleteByPrefix(""));
  EXPECT_TRUE(cache_->Get("b:a:1", v));
  EXPECT_TRUE(cache_->Get("a;", v));
}

// A shared executor on the cache's clock takes the cleanup task instead of
// a thread of the cache's own; one on another clock does not. Close takes
// the task off the executor, which goes on with its other work.
TEST(CacheOnSharedExecutorTest, CleanupRunsOnTheExecutorOfTheSameClock) {
  struct Case {
    const char* name;
    bool same_clock;
  };
  for (const Case& tc : {Case{"same clock", true}, Case{"other clock", false}}) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir dir;
    clk::Fake clock{clk::FromUnix(1'700'000'000)};
    clk::Fake other{clk::FromUnix(1'700'000'000)};
    concurrency::Executor ex(tc.same_clock ? static_cast<const clk::Clock&>(clock) : other);
    std::atomic<int> others{0};
    ex.Every(1min, [&] { ++others; });
    auto c = kvcache::Cache::New(dir / "cache.db", 5min, clock, {.executor = &ex});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    kvcache::Cache& cache = **c;
    EXPECT_EQ(ex.Scheduled(), tc.same_clock ? 2u : 1u);
    ASSERT_FALSE(cache.Set("short", 1min, 1));
    ASSERT_FALSE(cache.Set("long", 10min, 2));
    // The one sleeper on `clock`: the executor when it shares it, else the
    // cache's own thread.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(5min);
    if (tc.same_clock) ex.WaitIdle();
    ASSERT_TRUE(cache.WaitForCleanupRuns(1));
    int v = 0;
    EXPECT_EQ(cache.Get("short", v).Text(), "key not found: short");
    EXPECT_FALSE(cache.Get("long", v));
    ASSERT_FALSE(cache.Close());
    EXPECT_EQ(ex.Scheduled(), 1u);
    const int before = others;
    (tc.same_clock ? clock : other).Advance(10min);
    ex.WaitIdle();
    EXPECT_GT(others.load(), before);  // the executor's own task still runs
  }
}

TEST_F(CacheTest, CleanupTaskRemovesExpiredEntriesEachInterval) {
  ASSERT_FALSE(cache_->Set("short", 1min, 1));
  ASSERT_FALSE(cache_->Set("long", 10min, 2));
  ASSERT_FALSE(cache_->Set("forever", 0s, 3));
  logging::SetLevel(logging::Level::kDebug);
  logging::Capture cap;
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(5min);
  ASSERT_TRUE(cache_->WaitForCleanupRuns(1));
  logging::SetLevel(logging::Level::kInfo);
  EXPECT_TRUE(cap.Contains(logging::Level::kDebug, "kvcache: cleaned up 1 expired entries")) << cap.Text();
  int v = 0;
  EXPECT_EQ(cache_->Get("short", v).Text(), "key not found: short");  // gone, not merely expired
  EXPECT_FALSE(cache_->Get("long", v));
  clock_.Advance(1h);
  EXPECT_EQ(*cache_->CleanupExpired(), 1);
  EXPECT_FALSE(cache_->Get("forever", v));
}

TEST_F(CacheTest, UnencodableValueWritesNothing) {
  json::Value bad = json::Value::object({{"x", std::nan("")}});
  auto err = cache_->Set("k", 0s, bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to marshal data: ", 0), 0u) << err.Text();
  int v = 0;
  EXPECT_EQ(cache_->Get("k", v).Text(), "key not found: k");
}

TEST_F(CacheTest, ValuesSurviveReopeningAndASecondOpenerWaitsForTheLock) {
  ASSERT_FALSE(cache_->Set("k", 0s, std::string("kept")));
  auto second = kvcache::Cache::New(path_, 5min, clock_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Text(), "failed to open cache database: timeout");
  EXPECT_TRUE(second.error().Is(global::errs::kTimeout));

  ASSERT_FALSE(cache_->Close());
  cache_.reset();
  auto again = kvcache::Cache::New(path_, 5min, clock_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  std::string s;
  ASSERT_FALSE((*again)->Get("k", s));
  EXPECT_EQ(s, "kept");
  cache_ = std::move(again).value();
}

// ---- keys longer than LMDB's limit ----

constexpr std::string_view kDigestMarker = "\xff" "sha256:";

std::string LongKey(std::string_view head, std::size_t size, char fill = 'x') {
  std::string k(head);
  k.resize(size, fill);
  return k;
}

std::string DigestSlot(std::string_view key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(kDigestMarker) + std::string(reinterpret_cast<const char*>(md), len);
}

// An expiry as the file stores it: milliseconds since the epoch, 8 bytes
// big-endian.
std::string Expiry(clk::TimePoint t) {
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, ms >>= 8) out[i] = static_cast<char>(ms & 0xff);
  return out;
}

// The cache's file opened with LMDB directly, to look at or prepare the
// stored layout. Only while no Cache has the file open.
class RawFile {
 public:
  explicit RawFile(const std::string& path) {
    EXPECT_EQ(mdb_env_create(&env_), 0);
    mdb_env_set_maxdbs(env_, 2);
    mdb_env_set_mapsize(env_, std::size_t{16} << 20);
    EXPECT_EQ(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0600), 0);
  }
  ~RawFile() { mdb_env_close(env_); }

  void Put(const char* db, std::string_view key, std::string_view value) {
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, db, MDB_CREATE, &dbi), 0);
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }

  /// Every stored key of `db` with its value.
  std::map<std::string, std::string> All(const char* db) {
    std::map<std::string, std::string> out;
    MDB_txn* txn = nullptr;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), 0);
    MDB_dbi dbi;
    if (mdb_dbi_open(txn, db, 0, &dbi) == 0) {
      MDB_cursor* cur = nullptr;
      mdb_cursor_open(txn, dbi, &cur);
      MDB_val k, v;
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
        out[std::string(static_cast<char*>(k.mv_data), k.mv_size)] =
            std::string(static_cast<char*>(v.mv_data), v.mv_size);
      }
      mdb_cursor_close(cur);
    }
    mdb_txn_abort(txn);
    return out;
  }

 private:
  MDB_env* env_ = nullptr;
};

TEST_F(CacheTest, LongKeysRoundTripAndStayApart) {
  std::string one = LongKey("k:", 2000);
  std::string two = one;
  two.back() = 'y';  // differs only in the last byte, far past the 511-byte limit
  std::string unset = LongKey("k:", 600);
  ASSERT_FALSE(cache_->Set(one, 0s, std::string("one")));
  ASSERT_FALSE(cache_->Set(two, 1h, std::string("two")));
  ASSERT_FALSE(cache_->Set("short", 0s, std::string("plain")));
  std::string s;
  ASSERT_FALSE(cache_->Get(one, s));
  EXPECT_EQ(s, "one");
  ASSERT_FALSE(cache_->Get(two, s));
  EXPECT_EQ(s, "two");
  EXPECT_EQ(cache_->Get(unset, s).Text(), "key not found: " + unset);

  // Short keys keep the plain layout; no stored key exceeds LMDB's limit.
  ASSERT_FALSE(cache_->Close());
  cache_.reset();
  RawFile raw(path_);
  auto data = raw.All("data");
  EXPECT_EQ(data.size(), 3u);
  EXPECT_EQ(data["short"], "\"plain\"");
  for (const auto& [k, v] : data) EXPECT_LE(k.size(), 511u);
  EXPECT_EQ(raw.All("ttl").count(DigestSlot(two)), 1u);
}

TEST_F(CacheTest, LongAndShortKeysExpireAndDeleteAlike) {
  struct Case {
    std::string name;
    std::string key;
  };
  std::vector<Case> cases = {
      {"short", "a:1"},
      {"long", LongKey("a:", 2000)},
      {"marker-like short key", std::string(kDigestMarker) + "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(cache_->Set(c.key, 1min, 1));
    int v = 0;
    ASSERT_FALSE(cache_->Get(c.key, v));
    clock_.Advance(1min + 1ms);
    EXPECT_EQ(cache_->Get(c.key, v).Text(), "key expired: " + c.key);
    EXPECT_EQ(*cache_->CleanupExpired(), 1);
    EXPECT_EQ(cache_->Get(c.key, v).Text(), "key not found: " + c.key);

    ASSERT_FALSE(cache_->Set(c.key, 0s, 2));
    ASSERT_FALSE(cache_->Delete(c.key));
    EXPECT_EQ(cache_->Get(c.key, v).Text(), "key not found: " + c.key);
    EXPECT_EQ(*cache_->CleanupExpired(), 0);
  }
}

TEST_F(CacheTest, DeleteByPrefixReachesLongKeys) {
  std::string a_long = LongKey("a:", 2000);
  std::string b_long = LongKey("b:a:", 2000);
  std::string a_other = LongKey("a:", 1500, 'z');
  for (const auto& k : {a_long, b_long, a_other, std::string("a:1"), std::string("b:1")}) {
    ASSERT_FALSE(cache_->Set(k, 1h, 1));
  }
  int v = 0;
  // A prefix longer than any plain key still finds the long key it starts.
  ASSERT_FALSE(cache_->DeleteByPrefix(a_long.substr(0, 900)));
  EXPECT_TRUE(cache_->Get(a_long, v));
  EXPECT_FALSE(cache_->Get(a_other, v));

  ASSERT_FALSE(cache_->DeleteByPrefix("a:"));
  EXPECT_TRUE(cache_->Get(a_other, v));
  EXPECT_TRUE(cache_->Get("a:1", v));
  EXPECT_FALSE(cache_->Get(b_long, v));
  EXPECT_FALSE(cache_->Get("b:1", v));

  // Their expiries went with them.
  ASSERT_FALSE(cache_->Close());
  cache_.reset();
  {
    RawFile raw(path_);
    auto data = raw.All("data");
    auto ttl = raw.All("ttl");
    ASSERT_EQ(data.size(), 2u);
    ASSERT_EQ(ttl.size(), 2u);
    for (const auto& [k, v] : data) EXPECT_EQ(ttl.count(k), 1u);
  }
  auto again = kvcache::Cache::New(path_, 5min, clock_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  cache_ = std::move(again).value();
  ASSERT_FALSE(cache_->DeleteByPrefix(""));
  EXPECT_TRUE(cache_->Get(b_long, v));
  EXPECT_TRUE(cache_->Get("b:1", v));
}

TEST_F(CacheTest, ADigestSlotAnswersOnlyTheKeyItHolds) {
  std::string mine = LongKey("m:", 1000);
  std::string theirs = LongKey("t:", 1000);
  ASSERT_FALSE(cache_->Set(theirs, 0s, std::string("theirs")));
  // A short key spelled like a digest slot does not read the slot.
  std::string s;
  EXPECT_EQ(cache_->Get(DigestSlot(theirs), s).Text(), "key not found: " + DigestSlot(theirs));
  ASSERT_FALSE(cache_->Set(DigestSlot(theirs), 0s, std::string("lookalike")));
  ASSERT_FALSE(cache_->Get(theirs, s));
  EXPECT_EQ(s, "theirs");

  // Were two keys to share a digest, the slot would hold the other key's
  // entry: it is a miss for this key, and deleting this key leaves it.
  ASSERT_FALSE(cache_->Close());
  cache_.reset();
  {
    RawFile raw(path_);
    raw.Put("data", DigestSlot(mine), raw.All("data")[DigestSlot(theirs)]);
  }
  auto again = kvcache::Cache::New(path_, 5min, clock_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  cache_ = std::move(again).value();
  EXPECT_EQ(cache_->Get(mine, s).Text(), "key not found: " + mine);
  ASSERT_FALSE(cache_->Delete(mine));
  ASSERT_FALSE(cache_->Close());
  cache_.reset();
  RawFile raw(path_);
  EXPECT_EQ(raw.All("data").count(DigestSlot(mine)), 1u);
}

TEST_F(CacheTest, FilesOfThePlainLayoutStayReadable) {
  ASSERT_FALSE(cache_->Close());
  cache_.reset();
  std::string expired = Expiry(clk::FromUnix(1'700'000'000) - 1ms);
  {
    RawFile raw(path_);
    raw.Put("data", "old", R"({"symbol":"ETH","bid":2})");
    raw.Put("data", "gone", "1");
    raw.Put("ttl", "gone", expired);
  }
  auto c = kvcache::Cache::New(path_, 5min, clock_);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  cache_ = std::move(c).value();
  Quote q;
  ASSERT_FALSE(cache_->Get("old", q));
  EXPECT_EQ(q.Symbol, "ETH");
  int v = 0;
  EXPECT_EQ(cache_->Get("gone", v).Text(), "key expired: gone");
}

// ---- a full map ----

class FullMapTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kKiB = 1024;

  void Open(kvcache::Options opts) {
    auto c = kvcache::Cache::New(dir_ / "cache.db", 5min, clock_, opts);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    cache_ = std::move(c).value();
  }
  bool Has(const std::string& key) {
    std::string s;
    return !cache_->Get(key, s);
  }
  static std::string Key(const char* head, int i) { return global::Sprintf("%s%03d", head, i); }

  testsupport::TempDir dir_;
  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  std::unique_ptr<kvcache::Cache> cache_;
  // Past half a page LMDB gives each value pages of its own, so every entry
  // costs about one 4 KiB page and a few hundred fill the small maps below.
  const std::string value_ = std::string(3000, 'v');
};

TEST_F(FullMapTest, GrowsTheMapAndKeepsEveryEntry) {
  Open({.map_size = 64 * kKiB, .max_map_size = 8192 * kKiB});
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(cache_->Set(Key("g:", i), 0s, value_)) << i;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Has(Key("g:", i))) << i;
  EXPECT_GT(cache_->MapSize(), 64 * kKiB);
  EXPECT_LE(cache_->MapSize(), 8192 * kKiB);
}

TEST_F(FullMapTest, WritersAndReadersCarryOnWhileTheMapGrows) {
  Open({.map_size = 64 * kKiB, .max_map_size = 8192 * kKiB});
  constexpr int kWriters = 4, kEach = 40;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kEach; ++i) {
          if (cache_->Set(Key(global::Sprintf("w%d:", w).c_str(), i), 0s, value_)) ++failures;
          std::string s;
          if (cache_->Get(Key(global::Sprintf("w%d:", w).c_str(), i / 2), s) || s != value_) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(Has(Key(global::Sprintf("w%d:", w).c_str(), i)));
  }
  EXPECT_GT(cache_->MapSize(), 256 * kKiB);
}

TEST_F(FullMapTest, AtTheLimitExpiredEntriesGoFirst) {
  // Old, kept and new entries together overflow the map; kept and new fit.
  constexpr int kOld = 40, kKeep = 30, kNew = 40;
  Open({.map_size = 64 * kKiB, .max_map_size = 512 * kKiB});
  for (int i = 0; i < kOld; ++i) ASSERT_FALSE(cache_->Set(Key("old:", i), 1min, value_)) << i;
  for (int i = 0; i < kKeep; ++i) ASSERT_FALSE(cache_->Set(Key("keep:", i), 0s, value_)) << i;
  clock_.Advance(2min);  // the old entries expire; the cleanup task is not due yet
  for (int i = 0; i < kNew; ++i) ASSERT_FALSE(cache_->Set(Key("new:", i), 0s, value_)) << i;
  for (int i = 0; i < kKeep; ++i) EXPECT_TRUE(Has(Key("keep:", i))) << i;
  for (int i = 0; i < kNew; ++i) EXPECT_TRUE(Has(Key("new:", i))) << i;
  // Removed, not merely expired: the full cache purged them.
  std::string s;
  for (int i = 0; i < kOld; ++i) EXPECT_EQ(cache_->Get(Key("old:", i), s).Text(), "key not found: " + Key("old:", i));
}

TEST_F(FullMapTest, AtTheLimitLiveEntriesClosestToExpiryAreEvicted) {
  Open({.map_size = 64 * kKiB, .max_map_size = 512 * kKiB});
  logging::Capture cap;
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(cache_->Set(Key("p:", i), 0s, value_)) << i;
  // Later entries expire later, so evictions take the earliest ones.
  constexpr int kN = 300;
  for (int i = 0; i < kN; ++i) ASSERT_FALSE(cache_->Set(Key("e:", i), std::chrono::hours(i + 1), value_)) << i;
  EXPECT_LE(cache_->MapSize(), 512 * kKiB);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Has(Key("p:", i))) << i;
  int kept = 0;
  for (int i = 0; i < kN; ++i) {
    if (!Has(Key("e:", i))) continue;
    ++kept;
    for (int j = i + 1; j < kN; ++j) EXPECT_TRUE(Has(Key("e:", j))) << "e:" << i << " kept but e:" << j << " gone";
    break;
  }
  EXPECT_GT(kept, 0);
  EXPECT_TRUE(Has(Key("e:", kN - 1)));
  EXPECT_FALSE(Has(Key("e:", 0)));
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "[kvcache] cache full at")) << cap.Text();
}

TEST_F(FullMapTest, AnEntryLargerThanTheCacheFailsAndKeepsTheRest) {
  Open({.map_size = 64 * kKiB, .max_map_size = 512 * kKiB});
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(cache_->Set(Key("s:", i), 0s, value_));
  logging::Capture cap;
  auto err = cache_->Set("huge", 0s, std::string(300 * kKiB, 'h'));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("MDB_MAP_FULL"), std::string::npos) << err.Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "[kvcache] failed to store an entry")) << cap.Text();
  EXPECT_FALSE(Has("huge"));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Has(Key("s:", i))) << i;

  // A large entry that does fit once others are evicted is stored.
  for (int i = 20; i < 200; ++i) ASSERT_FALSE(cache_->Set(Key("s:", i), 0s, value_));
  ASSERT_FALSE(cache_->Set("big", 0s, std::string(200 * kKiB, 'b')));
  std::string s;
  ASSERT_FALSE(cache_->Get("big", s));
  EXPECT_EQ(s.size(), 200 * kKiB);
}

}  // namespace

// ---- Find and the filter of stored keys ----

namespace {

TEST_F(CacheTest, FindAnswersOnlyLiveEntriesThatDecode) {
  ASSERT_FALSE(cache_->Set("q:live", 10s, Quote{.Symbol = "BTC", .Bid = 2.5}));
  ASSERT_FALSE(cache_->Set("q:old", 1s, Quote{.Symbol = "ETH"}));
  ASSERT_FALSE(cache_->SetJSON("q:text", 0s, R"("not a quote")"));
  const std::string long_key = std::string(700, 'L');
  ASSERT_FALSE(cache_->Set(long_key, 0s, Quote{.Symbol = "SOL"}));
  clock_.Advance(2s);
  struct Case {
    std::string key;
    bool found;
    std::string symbol;  // when found
  } cases[] = {{"q:live", true, "BTC"}, {"q:old", false, ""}, {"q:text", false, ""}, {"q:never", false, ""},
               {long_key, true, "SOL"}, {std::string(700, 'M'), false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.substr(0, 10));
    Quote q;
    EXPECT_EQ(cache_->Find(c.key, q), c.found);
    if (c.found) EXPECT_EQ(q.Symbol, c.symbol);
    Quote via_get;
    EXPECT_EQ(!cache_->Get(c.key, via_get), c.found) << "Find and Get disagree";
  }
  json::Value doc;
  ASSERT_TRUE(cache_->Find("q:text", doc));
  EXPECT_EQ(doc, "not a quote");
}

TEST_F(CacheTest, KeysOfTheFileAreFoundAfterReopening) {
  const std::string long_key = "k:" + std::string(900, 'z');
  ASSERT_FALSE(cache_->Set("plain", 0s, 1));
  ASSERT_FALSE(cache_->Set(long_key, 0s, 2));
  ASSERT_FALSE(cache_->Close());
  cache_.reset();
  auto again = kvcache::Cache::New(path_, 5min, clock_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  cache_ = std::move(again).value();
  int v = 0;
  ASSERT_TRUE(cache_->Find("plain", v));
  EXPECT_EQ(v, 1);
  ASSERT_TRUE(cache_->Find(long_key, v));
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(cache_->Find("k:" + std::string(900, 'y'), v));
}

// Anonymous resident memory of this process, from /proc/self/status.
std::size_t ResidentAnonKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// Opens a cache with a 16 MiB key filter (two halves of 8 MiB), writes and
// finds a few keys; exits with 0 when the filter took memory only for the
// pages those keys touched.
int LargeFilterTakesOnlyWhatItUses() {
  testsupport::TempDir dir;
  clk::Fake clock{clk::FromUnix(1'700'000'000)};
  const std::size_t before = ResidentAnonKiB();
  auto c = kvcache::Cache::New(dir / "cache.db", 1min, clock, {.key_filter_bits = std::size_t{1} << 26});
  if (!c.ok()) return 2;
  for (int i = 0; i < 20; ++i) {
    if ((*c)->Set("k:" + std::to_string(i), 0s, i)) return 2;
  }
  for (int i = 0; i < 20; ++i) {
    int v = -1;
    if (!(*c)->Find("k:" + std::to_string(i), v) || v != i) return 3;
  }
  int v = -1;
  if ((*c)->Find("k:absent", v)) return 3;
  const std::size_t after = ResidentAnonKiB();
  std::fprintf(stderr, "resident anonymous memory grew by %zu KiB\n", after > before ? after - before : 0);
  (*c)->Close();
  return after < before + 4096 ? 0 : 1;
}

// In a process of its own, so that no other case's memory moves the figure.
TEST(KeyFilterTest, ALargeFilterTakesMemoryOnlyForTheBitsSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(LargeFilterTakesOnlyWhatItUses()), ::testing::ExitedWithCode(0), "grew by");
}

// A filter of 1,024 bits: keys share bits, deleted keys make it stale within
// a few writes, and cleanup runs refill it from the file while writers go
// on. No key whose Set has returned is ever missed.
TEST(KeyFilterTest, RefillsNeverHideAStoredKey) {
  testsupport::TempDir dir;
  clk::Fake clock{clk::FromUnix(1'700'000'000)};
  auto c = kvcache::Cache::New(dir / "cache.db", 1min, clock, {.key_filter_bits = 1024});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  kvcache::Cache& cache = **c;
  logging::SetLevel(logging::Level::kDebug);
  logging::Capture cap;
  constexpr int kKeys = 150;
  std::atomic<int> written{0}, missed{0}, runs{0};
  std::atomic<bool> writing{true};
  {
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < kKeys; ++i) {
        if (cache.Set("w:" + std::to_string(i), 0s, i)) ++missed;
        // Deleted neighbours leave bits behind: the filter goes stale.
        for (int d = 0; d < 3; ++d) {
          const std::string gone = "d:" + std::to_string(i) + ":" + std::to_string(d);
          if (cache.Set(gone, 0s, i) || cache.Delete(gone)) ++missed;
        }
        written = i + 1;
        // Every ten keys, at most one cleanup run behind: refills keep
        // coming while the writes go on.
        while (i % 10 == 9 && runs.load() < i / 10) std::this_thread::yield();
      }
      writing = false;
    });
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        while (writing) {
          const int n = written.load();
          for (int i = 0; i < n; ++i) {
            int v = -1;
            if (!cache.Find("w:" + std::to_string(i), v) || v != i) ++missed;
          }
        }
      });
    }
    for (int run = 1; writing; ++run) {
      if (!clock.WaitForSleepers(1)) break;
      clock.Advance(1min);
      ASSERT_TRUE(cache.WaitForCleanupRuns(run));
      runs = run;
    }
  }
  logging::SetLevel(logging::Level::kInfo);
  EXPECT_TRUE(cap.Contains(logging::Level::kDebug, "[kvcache] refilled the key filter")) << cap.Text();
  EXPECT_EQ(missed.load(), 0);
  for (int i = 0; i < kKeys; ++i) {
    int v = -1;
    EXPECT_TRUE(cache.Find("w:" + std::to_string(i), v) && v == i) << i;
    EXPECT_FALSE(cache.Find("d:" + std::to_string(i) + ":0", v)) << i;
  }
}

}  // namespace
