#include "concurrency/decode_limits.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using concurrency::DecodeBudget;
using concurrency::DecodeSlot;

TEST(DecodeSlot, AtMostTheBoundAreTakenAndAGivenBackPlaceIsFreeAgain) {
  const int before = DecodeSlot::InUse();
  ASSERT_EQ(before, 0);
  std::vector<DecodeSlot> held;
  for (int i = 0; i < concurrency::kMaxConcurrentDecodes; ++i) {
    auto s = DecodeSlot::TryTake();
    ASSERT_TRUE(s.has_value()) << i;
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(DecodeSlot::TryTake().has_value());
  EXPECT_EQ(DecodeSlot::InUse(), concurrency::kMaxConcurrentDecodes);
  // A moved-from place gives nothing back twice.
  DecodeSlot moved = std::move(held.back());
  held.pop_back();
  EXPECT_FALSE(DecodeSlot::TryTake().has_value());
  { DecodeSlot gone = std::move(moved); }
  auto again = DecodeSlot::TryTake();
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(DecodeSlot::TryTake().has_value());
  again.reset();
  held.clear();
  EXPECT_EQ(DecodeSlot::InUse(), 0);
}

TEST(DecodeBudget, SpendsUntilAHeaderWouldPassTheLimitAndTakesNothingThen) {
  DecodeBudget b(100);
  EXPECT_TRUE(b.Spend(60));
  EXPECT_FALSE(b.Spend(41));
  EXPECT_EQ(b.Left(), 40);
  EXPECT_FALSE(b.Spend(-1));
  EXPECT_TRUE(b.Spend(40));
  EXPECT_FALSE(b.Spend(1));
  EXPECT_TRUE(b.Spend(0));
}

}  // namespace
