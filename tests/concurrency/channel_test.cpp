#include "concurrency/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace errs = global::errs;

const clk::TimePoint kStart = clk::FromUnix(1'700'000'000);

TEST(Channel, TrySendRefusesWhenFullAndKeepsTheItem) {
  concurrency::Channel<std::unique_ptr<int>> ch(2);
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(2)));
  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(ch.TrySend(third));
  ASSERT_NE(third, nullptr) << "a refused item stays with the caller";
  EXPECT_EQ(ch.Size(), 2u);
  EXPECT_EQ(**ch.TryReceive(), 1);
  EXPECT_EQ(**ch.TryReceive(), 2);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

TEST(Channel, BlockedSendFailsWithDeadlineWhenFakeClockPassesIt) {
  clk::Fake fake(kStart);
  concurrency::Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [c, cancel] = context::WithTimeout(context::Background(), 5s, fake);
  auto sent = std::async(std::launch::async, [&, c = c] { return ch.Send(2, c); });
  EXPECT_EQ(sent.wait_for(20ms), std::future_status::timeout) << "must wait while full";
  fake.Advance(5s);
  global::Error err = sent.get();
  EXPECT_TRUE(err.Is(errs::kDeadline)) << err.Text();
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(Channel, BlockedReceiveFailsWithCanceled) {
  concurrency::Channel<int> ch(1);
  auto [c, cancel] = context::WithCancel(context::Background());
  auto got = std::async(std::launch::async, [&, c = c] { return ch.Receive(c); });
  EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
  cancel();
  auto r = got.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errs::kCanceled));
}

TEST(Channel, SendWaitsForRoomAndCompletesWhenAReceiverTakesOne) {
  concurrency::Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto sent = std::async(std::launch::async, [&] { return ch.Send(2, context::Background()); });
  EXPECT_EQ(sent.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(*ch.TryReceive(), 1);
  EXPECT_TRUE(sent.get().Ok());
  EXPECT_EQ(*ch.Receive(context::Background()), 2);
}

TEST(Channel, CloseWakesSendersAndLetsReceiversDrain) {
  concurrency::Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  auto blocked = std::async(std::launch::async, [&] { return ch.Send(3, context::Background()); });
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  ch.Close();
  EXPECT_TRUE(blocked.get().Is(errs::kClosed));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_TRUE(ch.Send(5, context::Background()).Is(errs::kClosed));
  EXPECT_EQ(*ch.Receive(context::Background()), 1);
  EXPECT_EQ(*ch.Receive(context::Background()), 2);
  auto end = ch.Receive(context::Background());
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(errs::kClosed));
}

TEST(Channel, CloseWakesWaitingReceivers) {
  concurrency::Channel<int> ch(1);
  auto got = std::async(std::launch::async, [&] { return ch.Receive(context::Background()); });
  EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
  ch.Close();
  EXPECT_TRUE(got.get().error().Is(errs::kClosed));
}

TEST(Channel, ManyProducersAndConsumersLoseNothing) {
  concurrency::Channel<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::jthread> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.emplace_back([&] {
      while (true) {
        auto r = ch.Receive(context::Background());
        if (!r.ok()) return;
        sum += *r;
        ++count;
      }
    });
  }
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(i, context::Background()).Ok());
      });
    }
  }
  ch.Close();
  consumers.clear();
  EXPECT_EQ(count.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
