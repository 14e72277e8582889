#pragma once
// The behaviour every session store owes the session manager. A store's test
// program instantiates the suite with a fixture type that has
//   static session::StorePtr Make(const clk::Clock& clock, const std::string& dir);
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(LevelDB, StoreContract, LevelDBFactory);

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "clk/clock.hpp"
#include "session/store.hpp"
#include "support/temp_dir.hpp"

namespace session_test {

template <class Factory>
class StoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Factory::Make(clock_, dir_.Path());
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    if (store_) store_->Close();
    store_.reset();
  }

  std::map<std::string, json::Value> All(std::string_view sid) {
    std::map<std::string, json::Value> out;
    EXPECT_FALSE(store_->Visit(sid, [&](std::string_view k, const json::Value& v) { out[std::string(k)] = v; }));
    return out;
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  testsupport::TempDir dir_;
  session::StorePtr store_;
};

TYPED_TEST_SUITE_P(StoreContract);

TYPED_TEST_P(StoreContract, AcquireRegistersNewSessionOnceAndThenReturnsItsExpiry) {
  auto& s = *this->store_;
  EXPECT_EQ(s.Acquire("a", std::chrono::hours(2)), clk::TimePoint{});
  EXPECT_EQ(s.Len("a"), 0);
  EXPECT_TRUE(this->All("a").empty());
  this->clock_.Advance(std::chrono::minutes(30));
  // The stored expiry comes back unchanged, not a new now + lifetime.
  EXPECT_EQ(s.Acquire("a", std::chrono::hours(5)), clk::FromUnix(1'700'000'000 + 2 * 3600));
  // Also when it has passed: the manager decides what follows.
  this->clock_.Advance(std::chrono::hours(3));
  EXPECT_EQ(s.Acquire("a", std::chrono::hours(5)), clk::FromUnix(1'700'000'000 + 2 * 3600));
}

TYPED_TEST_P(StoreContract, ExpiryReadsTheSessionWithoutCreatingIt) {
  auto& s = *this->store_;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.Expiry("a").has_value());
  // Still unknown: Acquire has to register it.
  EXPECT_EQ(s.Acquire("a", std::chrono::hours(2)), clk::TimePoint{});
  EXPECT_EQ(s.Expiry("a"), clk::FromUnix(1'700'000'000 + 2 * 3600));
  // Past expiries are reported as they are; the manager decides.
  this->clock_.Advance(std::chrono::hours(3));
  EXPECT_EQ(s.Expiry("a"), clk::FromUnix(1'700'000'000 + 2 * 3600));
  // Values alone do not make a session.
  ASSERT_FALSE(s.Set("b", "k", 1, std::chrono::hours(1), false));
  EXPECT_FALSE(s.Expiry("b").has_value());
  ASSERT_FALSE(s.Release("a"));
  EXPECT_FALSE(s.Expiry("a").has_value());
}

TYPED_TEST_P(StoreContract, LoadReadsTheExpiryAndEveryValueTogether) {
  auto& s = *this->store_;
  auto unknown = s.Load("a");
  ASSERT_TRUE(unknown.ok()) << unknown.error().Text();
  EXPECT_FALSE(unknown->has_value());

  s.Acquire("a", std::chrono::hours(2));
  ASSERT_FALSE(s.Set("a", "userId", json::Value(7), std::chrono::hours(2), true));
  ASSERT_FALSE(s.Set("a", "token", json::Value("t-1"), std::chrono::hours(2), true));
  ASSERT_FALSE(s.Set("b", "token", json::Value("t-2"), std::chrono::hours(2), true));
  auto a = s.Load("a");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ((*a)->expires, clk::FromUnix(1'700'000'000 + 2 * 3600));
  std::map<std::string, json::Value> values((*a)->values.begin(), (*a)->values.end());
  // Never the session's own bookkeeping entry, never another session's.
  EXPECT_EQ(values, (std::map<std::string, json::Value>{{"token", "t-1"}, {"userId", 7}}));
  // Values alone do not make a session.
  auto b = s.Load("b");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->has_value());
  // Loading wrote nothing.
  EXPECT_FALSE(s.Expiry("b").has_value());
}

TYPED_TEST_P(StoreContract, ValuesRoundTripAsJsonAndReplaceEarlierOnes) {
  auto& s = *this->store_;
  s.Acquire("a", std::chrono::hours(1));
  ASSERT_FALSE(s.Set("a", "userId", json::Value(9007199254740993ull), std::chrono::hours(1), true));
  ASSERT_FALSE(s.Set("a", "deviceId", json::Value("d-1"), std::chrono::hours(1), true));
  ASSERT_FALSE(s.Set("a", "2faPending", json::Value(true), std::chrono::hours(1), false));
  ASSERT_FALSE(s.Set("a", "deviceId", json::Value("d-2"), std::chrono::hours(1), true));

  EXPECT_EQ(s.Len("a"), 3);
  auto all = this->All("a");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all["deviceId"], json::Value("d-2"));
  EXPECT_EQ(all["2faPending"], json::Value(true));
  auto uid = s.Get("a", "userId");
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, json::Value(9007199254740993ull));

  json::Value out;
  EXPECT_TRUE(s.Decode("a", "missing", out).Is(session::kNoRows));
  EXPECT_FALSE(s.Get("a", "missing").has_value());
  // Sessions do not see each other's values.
  EXPECT_FALSE(s.Get("b", "deviceId").has_value());
  EXPECT_EQ(s.Len("b"), 0);
}

TYPED_TEST_P(StoreContract, DeleteClearAndReleaseRemoveWhatTheySay) {
  auto& s = *this->store_;
  s.Acquire("a", std::chrono::hours(1));
  s.Acquire("b", std::chrono::hours(1));
  s.Set("a", "k1", 1, std::chrono::hours(1), false);
  s.Set("a", "k2", 2, std::chrono::hours(1), false);
  s.Set("b", "k1", 3, std::chrono::hours(1), false);

  EXPECT_TRUE(s.Delete("a", "k1"));
  EXPECT_FALSE(s.Delete("a", "k1"));
  EXPECT_FALSE(s.Delete("a", "never"));
  EXPECT_EQ(s.Len("a"), 1);

  ASSERT_FALSE(s.Clear("a"));
  EXPECT_EQ(s.Len("a"), 0);
  // Clear keeps the session itself: it is still known with its expiry.
  EXPECT_NE(s.Acquire("a", std::chrono::hours(1)), clk::TimePoint{});

  ASSERT_FALSE(s.Release("a"));
  EXPECT_EQ(s.Acquire("a", std::chrono::hours(1)), clk::TimePoint{});
  // The other session is untouched.
  EXPECT_EQ(s.Len("b"), 1);
  EXPECT_EQ(*s.Get("b", "k1"), json::Value(3));
}

TYPED_TEST_P(StoreContract, UpdateExpirationMovesTheSessionExpiry) {
  auto& s = *this->store_;
  s.Acquire("a", std::chrono::hours(1));
  s.Set("a", "k", 1, std::chrono::hours(1), false);
  this->clock_.Advance(std::chrono::minutes(10));
  ASSERT_FALSE(s.OnUpdateExpiration("a", std::chrono::hours(4)));
  EXPECT_EQ(s.Acquire("a", std::chrono::hours(1)), clk::FromUnix(1'700'000'000 + 600 + 4 * 3600));
  EXPECT_EQ(*s.Get("a", "k"), json::Value(1));
}

TYPED_TEST_P(StoreContract, ReleaseExpiredRemovesOnlySessionsPastTheirExpiry) {
  auto& s = *this->store_;
  s.Acquire("short", std::chrono::hours(1));
  s.Set("short", "k", 1, std::chrono::hours(1), false);
  s.Acquire("long", std::chrono::hours(3));
  s.Set("long", "k", 2, std::chrono::hours(3), false);

  auto none = s.ReleaseExpired(this->clock_.Now());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);

  this->clock_.Advance(std::chrono::hours(1));  // exactly at the first expiry
  auto one = s.ReleaseExpired(this->clock_.Now());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(s.Len("short"), 0);
  EXPECT_EQ(s.Acquire("short", std::chrono::hours(1)), clk::TimePoint{});
  EXPECT_EQ(*s.Get("long", "k"), json::Value(2));
}

TYPED_TEST_P(StoreContract, ClosedStoreFailsInsteadOfPretending) {
  auto& s = *this->store_;
  s.Acquire("a", std::chrono::hours(1));
  ASSERT_FALSE(s.Close());
  EXPECT_TRUE(s.Set("a", "k", 1, std::chrono::hours(1), false));
  EXPECT_FALSE(s.Get("a", "k").has_value());
  EXPECT_FALSE(s.Delete("a", "k"));
  EXPECT_TRUE(s.Release("a"));
  EXPECT_FALSE(s.Expiry("a").has_value());
  // The purge learns that the store is closed, and can tell it from a failure.
  auto purged = s.ReleaseExpired(this->clock_.Now());
  ASSERT_FALSE(purged.ok());
  EXPECT_TRUE(purged.error().Is(session::kStoreClosed)) << purged.error().Text();
}

REGISTER_TYPED_TEST_SUITE_P(StoreContract, AcquireRegistersNewSessionOnceAndThenReturnsItsExpiry,
                            ExpiryReadsTheSessionWithoutCreatingIt, LoadReadsTheExpiryAndEveryValueTogether,
                            ValuesRoundTripAsJsonAndReplaceEarlierOnes, DeleteClearAndReleaseRemoveWhatTheySay,
                            UpdateExpirationMovesTheSessionExpiry, ReleaseExpiredRemovesOnlySessionsPastTheirExpiry,
                            ClosedStoreFailsInsteadOfPretending);

}  // namespace session_test
