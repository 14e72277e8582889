#include "kvcache/cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "global/logging.hpp"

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
    dir_ = std::filesystem::temp_directory_path() /
           ("terminal-kvcache-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "cache.db").string();
    auto c = kvcache::Cache::New(path_, 5min, clock_);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    cache_ = std::move(c).value();
  }
  void TearDown() override {
    if (cache_) cache_->Close();
    std::filesystem::remove_all(dir_);
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  std::filesystem::path dir_;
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

}  // namespace
