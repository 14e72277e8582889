#include "backpressure/handler.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The processor: records what it saw, fails for the items listed in fail_.
class Sink {
 public:
  global::Error Process(int item) {
    std::lock_guard lk(mu_);
    seen_.push_back(item);
    for (int f : fail_) {
      if (f == item) return global::Error::New("rejected");
    }
    return {};
  }
  std::vector<int> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<int> fail_;

 private:
  std::mutex mu_;
  std::vector<int> seen_;
};

class HandlerTest : public ::testing::Test {
 protected:
  std::unique_ptr<backpressure::Handler<int>> Make(std::size_t capacity, backpressure::Strategy s) {
    return backpressure::New<int>([this](const int& i) { return sink_.Process(i); }, capacity, s, 100ms, ex_);
  }
  void Drain() {
    fake_.Advance(100ms);
    ex_.WaitIdle();
  }
  static std::vector<int> Range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  clk::Fake fake_{clk::FromUnix(1'700'000'000)};
  concurrency::Executor ex_{fake_};
  Sink sink_;
};

TEST_F(HandlerTest, FullQueueDropsPerStrategy) {
  struct Case {
    const char* name;
    backpressure::Strategy strategy;
    std::vector<int> kept;
  };
  for (const Case& c : {
           Case{"drop oldest", backpressure::Strategy::kDropOldest, Range(3, 12)},
           Case{"drop newest", backpressure::Strategy::kDropNewest, Range(1, 10)},
           Case{"unknown acts as drop newest", static_cast<backpressure::Strategy>(7), Range(1, 10)},
       }) {
    SCOPED_TRACE(c.name);
    Sink fresh;
    auto h = backpressure::New<int>([&](const int& i) { return fresh.Process(i); }, 10, c.strategy, 100ms, ex_);
    for (int i = 1; i <= 12; ++i) h->Send(i);
    EXPECT_EQ(h->GetStats().Dropped, 2u);
    EXPECT_EQ(h->GetStats().Processed, 0u) << "nothing runs before the first drain";
    Drain();
    h->Close();
    EXPECT_EQ(fresh.Seen(), c.kept);
    EXPECT_EQ(h->GetStats().Processed, 10u);
    EXPECT_EQ(h->GetStats().Dropped, 2u);
  }
}

TEST_F(HandlerTest, FailedItemIsNotCountedNorRetried) {
  sink_.fail_ = {2};
  auto h = Make(10, backpressure::Strategy::kDropNewest);
  for (int i = 1; i <= 3; ++i) h->Send(i);
  Drain();
  h->Send(4);
  Drain();
  h->Close();
  EXPECT_EQ(sink_.Seen(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(h->GetStats().Processed, 3u);
  EXPECT_EQ(h->GetStats().Dropped, 0u);
}

TEST_F(HandlerTest, ItemsQueuedAtCloseAreNeverProcessed) {
  auto h = Make(10, backpressure::Strategy::kDropOldest);
  for (int i = 1; i <= 5; ++i) h->Send(i);
  h->Close();
  Drain();
  EXPECT_TRUE(sink_.Seen().empty());
  EXPECT_EQ(h->GetStats().Processed, 0u);
  h->Send(6);
  EXPECT_EQ(h->GetStats().Dropped, 1u) << "a closed handler drops what it is sent";
}

}  // namespace
