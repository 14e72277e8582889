#include "concurrency/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "concurrency/task.hpp"
#include "concurrency/worker_pool.hpp"
#include "support/manual_home.hpp"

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

// A sender that looks again before sleeping still waits for room, goes on
// when a receiver makes it, and fails on a close or its context.
TEST(Channel, ASenderThatSpinsStillWaitsAndWakes) {
  concurrency::Channel<int> ch(1, {.SendSpins = 1000});
  ASSERT_TRUE(ch.TrySend(1));
  auto sent = std::async(std::launch::async, [&] { return ch.Send(2, context::Background()); });
  EXPECT_EQ(sent.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(*ch.TryReceive(), 1);
  EXPECT_TRUE(sent.get().Ok());

  auto [c, cancel] = context::WithCancel(context::Background());
  auto cancelled = std::async(std::launch::async, [&, c = c] { return ch.Send(3, c); });
  EXPECT_EQ(cancelled.wait_for(20ms), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(cancelled.get().Is(errs::kCanceled));

  auto closed = std::async(std::launch::async, [&] { return ch.Send(4, context::Background()); });
  ch.Close();
  EXPECT_TRUE(closed.get().Is(errs::kClosed));
  EXPECT_EQ(*ch.TryReceive(), 2) << "only the item sent before the close is queued";
  EXPECT_FALSE(ch.TryReceive().has_value());
}

// A receiver that looks again before sleeping still sleeps, and wakes for a
// later item, a close or its context.
TEST(Channel, AReceiverThatSpinsStillWaitsAndWakes) {
  concurrency::Channel<int> ch(2, {.ReceiveSpins = 1000});
  auto got = std::async(std::launch::async, [&] { return ch.Receive(context::Background()); });
  EXPECT_EQ(got.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(ch.TrySend(7));
  EXPECT_EQ(*got.get(), 7);

  auto [c, cancel] = context::WithCancel(context::Background());
  auto cancelled = std::async(std::launch::async, [&, c = c] { return ch.Receive(c); });
  EXPECT_EQ(cancelled.wait_for(20ms), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(cancelled.get().error().Is(errs::kCanceled));

  auto closed = std::async(std::launch::async, [&] { return ch.Receive(context::Background()); });
  ch.Close();
  EXPECT_TRUE(closed.get().error().Is(errs::kClosed));
}

// A batch takes what is queued, up to its limit, oldest first, and the room
// it makes lets a waiting sender on; it waits and fails as Receive does.
TEST(Channel, ABatchTakesWhatIsQueuedUpToItsLimit) {
  concurrency::Channel<int> ch(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch.TrySend(i));
  auto sent = std::async(std::launch::async, [&] { return ch.Send(4, context::Background()); });
  std::vector<int> got{0};
  ASSERT_FALSE(ch.ReceiveBatch(context::Background(), got, 2));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2})) << "appended, oldest first, at most the limit";
  EXPECT_TRUE(sent.get().Ok());
  got.clear();
  ASSERT_FALSE(ch.ReceiveBatch(context::Background(), got, 0)) << "a limit of 0 takes one";
  EXPECT_EQ(got, std::vector<int>{3});
  ASSERT_FALSE(ch.ReceiveBatch(context::Background(), got, 10));
  EXPECT_EQ(got, (std::vector<int>{3, 4}));

  auto waiting = std::async(std::launch::async, [&] {
    std::vector<int> out;
    global::Error err = ch.ReceiveBatch(context::Background(), out, 10);
    return std::make_pair(err, out);
  });
  EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(ch.TrySend(5));
  auto [err, out] = waiting.get();
  EXPECT_TRUE(err.Ok());
  EXPECT_EQ(out, std::vector<int>{5});
  ch.Close();
  std::vector<int> none;
  EXPECT_TRUE(ch.ReceiveBatch(context::Background(), none, 10).Is(errs::kClosed));
  EXPECT_TRUE(none.empty());
}

class ChannelHandOffs : public ::testing::TestWithParam<concurrency::ChannelHandOff> {};

TEST_P(ChannelHandOffs, ManyProducersAndConsumersLoseNothing) {
  concurrency::Channel<int> ch(8, GetParam());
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

INSTANTIATE_TEST_SUITE_P(Channel, ChannelHandOffs,
                         ::testing::Values(concurrency::ChannelHandOff{},
                                           concurrency::ChannelHandOff{.SendSpins = 16, .ReceiveSpins = 16},
                                           concurrency::ChannelHandOff{.SendSpins = 200}));

// Senders in tasks on a pool of two workers park on a full channel: the
// workers go on serving other work, and every parked item arrives once.
TEST(ChannelInTask, ParkedSendersLeaveTheirWorkersFreeAndEveryItemArrivesOnce) {
  constexpr int kSenders = 40;
  concurrency::WorkerPool pool(2, 256);
  concurrency::Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(-1));
  std::vector<global::Error> results(kSenders);
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < kSenders; ++i) {
    ASSERT_TRUE(pool.Submit([&, i] {
      concurrency::StartTask(pool.PinnedToCurrentWorker(), [&, i] {
        ++started;
        results[i] = ch.SendFromTask(i, context::Background());
        ++finished;
      });
    }));
  }
  for (int i = 0; i < 1000 && started.load() < kSenders; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(started.load(), kSenders) << "senders hold the workers";
  // Other work still gets a worker while every sender waits.
  std::promise<void> served;
  ASSERT_TRUE(pool.Submit([&] { served.set_value(); }));
  EXPECT_EQ(served.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(ch.Size(), 1u);

  std::vector<int> got;
  for (int i = 0; i <= kSenders; ++i) {
    auto r = ch.Receive(context::Background());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    got.push_back(*r);
  }
  pool.Stop();
  EXPECT_EQ(finished.load(), kSenders);
  for (const auto& err : results) EXPECT_TRUE(err.Ok()) << err.Text();
  EXPECT_EQ(got.front(), -1) << "parked items queue behind what was there";
  std::vector<int> want(kSenders);
  std::iota(want.begin(), want.end(), 0);
  std::vector<int> parked(got.begin() + 1, got.end());
  std::sort(parked.begin(), parked.end());
  EXPECT_EQ(parked, want);
  EXPECT_FALSE(ch.TryReceive().has_value());
}

// A parked send that ends (its context, or the channel's close) leaves its
// item out for good; a sender parked behind it keeps its place.
TEST(ChannelInTask, AParkedSendThatEndsLeavesItsItemOut) {
  struct Case {
    const char* name;
    bool close;  // else the first sender's context is cancelled
    global::Error want;
  };
  for (const Case& tc : {Case{"cancelled", false, errs::kCanceled}, Case{"closed", true, errs::kClosed}}) {
    SCOPED_TRACE(tc.name);
    testsupport::ManualHome home;
    concurrency::Channel<int> ch(1);
    ASSERT_TRUE(ch.TrySend(0));
    auto [c, cancel] = context::WithCancel(context::Background());
    global::Error first = global::Error::New("not returned"), second = first;
    EXPECT_FALSE(concurrency::StartTask(home.Poster(), [&, c = c] { first = ch.SendFromTask(1, c); }));
    EXPECT_FALSE(concurrency::StartTask(home.Poster(), [&] { second = ch.SendFromTask(2, context::Background()); }));
    EXPECT_EQ(home.Drain(), 0u) << "both wait for room";
    if (tc.close) {
      ch.Close();
    } else {
      cancel();
    }
    home.Drain();
    EXPECT_TRUE(first.Is(tc.want)) << first.Text();
    EXPECT_EQ(*ch.TryReceive(), 0);
    home.Drain();
    if (tc.close) {
      EXPECT_TRUE(second.Is(errs::kClosed)) << second.Text();
      EXPECT_FALSE(ch.TryReceive().has_value());
    } else {
      EXPECT_TRUE(second.Ok()) << second.Text();
      EXPECT_EQ(*ch.TryReceive(), 2);
      EXPECT_FALSE(ch.TryReceive().has_value()) << "the cancelled item came in after all";
    }
  }
}

// Senders parked on one thread enter in the order they parked, each as a
// receive makes room, and no thread waits meanwhile.
TEST(ChannelInTask, ParkedSendersEnterInTheOrderTheyParked) {
  testsupport::ManualHome home;
  concurrency::Channel<int> ch(2);
  constexpr int kSenders = 6;
  int done = 0;
  for (int i = 0; i < kSenders; ++i) {
    concurrency::StartTask(home.Poster(), [&, i] {
      EXPECT_TRUE(ch.SendFromTask(i, context::Background()).Ok());
      ++done;
    });
  }
  EXPECT_EQ(done, 2) << "two fit at once";
  std::vector<int> got;
  while (auto next = ch.TryReceive()) {
    got.push_back(*next);
    home.Drain();
  }
  EXPECT_EQ(done, kSenders);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
