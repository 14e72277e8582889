// The typing throttle of the channels room: one signal per identity and
// channel in each window, and a full throttle that forgets old keys.

#include "apps/chat/channels/reads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "global/time.hpp"

namespace chat {
namespace {

TEST(ChatTyping, OneSignalPerIdentityAndChannelEveryTwoSeconds) {
  TypingThrottle t;
  const global::Time t0 = global::Time::Now();
  auto at = [&](int ms) { return t0.Add(std::chrono::milliseconds(ms)); };
  EXPECT_TRUE(t.Allow("s", "c1", "ed_a", at(0)));
  EXPECT_FALSE(t.Allow("s", "c1", "ed_a", at(1500)));
  EXPECT_TRUE(t.Allow("s", "c2", "ed_a", at(1500)));
  EXPECT_TRUE(t.Allow("s", "c1", "ed_b", at(1500)));
  EXPECT_TRUE(t.Allow("s", "c1", "ed_a", at(2000)));
  EXPECT_FALSE(t.Allow("s", "c1", "ed_a", at(3999)));
}

TEST(ChatTyping, AFullThrottleForgetsOldKeysAndDropsWhatFindsNoRoom) {
  TypingThrottle t;
  const global::Time t0 = global::Time::Now();
  for (std::size_t i = 0; i < TypingThrottle::kMaxEntries; ++i) {
    ASSERT_TRUE(t.Allow("s", "c", "ed_" + std::to_string(i), t0));
  }
  EXPECT_FALSE(t.Allow("s", "c", "ed_new", t0.Add(std::chrono::seconds(1)))) << "every key is still in its window";
  EXPECT_TRUE(t.Allow("s", "c", "ed_new", t0.Add(std::chrono::seconds(2))));
  EXPECT_TRUE(t.Allow("s", "c", "ed_0", t0.Add(std::chrono::seconds(2)))) << "old keys were forgotten";
}

}  // namespace
}  // namespace chat
